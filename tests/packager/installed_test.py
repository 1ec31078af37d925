"""Unit tests of the modules that run inside installations
(tools/pylaunch_packager/installed/), as modules: pylaunch_paths on fresh
copies of the runtime's own sysconfig and gettext, made and used under
empty prefixes as in an installation. Run with the runtime's interpreter:
python -I tests/packager/installed_test.py."""

import contextlib
import importlib.util
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "pylaunch_packager",
                                "installed"))
import pylaunch_paths  # noqa: E402

PREFIXES = ("prefix", "exec_prefix", "base_prefix", "base_exec_prefix")


@contextlib.contextmanager
def empty_prefixes():
    """Runs the body with the launcher's empty prefixes."""
    saved = [getattr(sys, name) for name in PREFIXES]
    for name in PREFIXES:
        setattr(sys, name, "")
    try:
        yield
    finally:
        for name, value in zip(PREFIXES, saved):
            setattr(sys, name, value)


def fresh(name):
    """Returns a new copy of the standard library's module name, run under
    the current prefixes and kept out of sys.modules."""
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def mo_file(path, messages):
    """Writes a GNU message catalogue of {message: translation} to path."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    keys = sorted(messages)
    ids, strs = b"", b""
    offsets = []
    for key in keys:
        offsets.append((len(ids), len(key.encode()), len(strs), len(messages[key].encode())))
        ids += key.encode() + b"\0"
        strs += messages[key].encode() + b"\0"
    start = 7 * 4 + 16 * len(keys)
    table = b"".join(struct.pack("<II", length, start + at) for at, length, _, _ in offsets)
    table += b"".join(struct.pack("<II", length, start + len(ids) + at) for _, _, at, length in offsets)
    with open(path, "wb") as f:
        f.write(struct.pack("<7I", 0x950412de, 0, len(keys), 28, 28 + 8 * len(keys), 0, 0) + table + ids + strs)


class SysconfigTest(unittest.TestCase):
    """sysconfig's scheme paths under empty prefixes, before and after."""

    def test_scheme_paths_in_the_installation(self):
        with empty_prefixes():
            plain = fresh("sysconfig")
            placed = fresh("sysconfig")
            pylaunch_paths.sysconfig_paths(vars(placed), "/opt/app", "/opt/app/lib")
            # What the interpreter gives another base, which callers such as
            # venv ask with vars of their own.
            elsewhere = {base: "/venv" for base in ("base", "platbase", "installed_base", "installed_platbase")}
            cases = [
                # (what, without the module, with it)
                ("the standard library", plain.get_path("stdlib"), placed.get_path("stdlib"), "/opt/app/lib"),
                ("its platform part", plain.get_path("platstdlib"), placed.get_paths()["platstdlib"], "/opt/app/lib"),
                ("the Makefile's place", plain.get_makefile_filename(), placed.get_makefile_filename(),
                 "/opt/app/lib/" + os.path.basename(os.path.dirname(plain.get_makefile_filename())) + "/Makefile"),
                # The others, where the prefixes' would be relative.
                ("purelib", plain.get_path("purelib"), placed.get_path("purelib"),
                 os.path.normpath("/opt/app/" + plain.get_path("purelib"))),
                ("data", plain.get_path("data"), placed.get_path("data"),
                 os.path.normpath("/opt/app/" + plain.get_path("data"))),
            ]
            for what, before, after, expected in cases:
                self.assertFalse(before.startswith("/"), what)
                self.assertEqual(after, expected, what)
            for name, path in placed.get_paths().items():
                self.assertTrue(path == "/opt/app" or path.startswith("/opt/app/"), (name, path))
            for scheme in placed.get_scheme_names():
                self.assertEqual(placed.get_paths(scheme, dict(elsewhere)), plain.get_paths(scheme, dict(elsewhere)),
                                 scheme)
                self.assertEqual(placed.get_paths(scheme, expand=False), plain.get_paths(scheme, expand=False), scheme)
            # The user's scheme is not made from the prefixes.
            user = plain.get_preferred_scheme("user")
            self.assertEqual(placed.get_paths(user), plain.get_paths(user))
            # The configuration variables stay the prefixes' own.
            self.assertEqual(placed.get_config_var("prefix"), plain.get_config_var("prefix"))
            self.assertEqual(placed.get_paths.__name__, "get_paths")

    def test_nothing_changes_outside_an_installation(self):
        self.assertIsNone(pylaunch_paths.installation())
        module = fresh("sysconfig")
        get_paths = module.get_paths
        pylaunch_paths.place_sysconfig(vars(module))
        self.assertIs(module.get_paths, get_paths)
        with empty_prefixes():
            saved = getattr(sys, "_stdlib_dir", None)
            sys._stdlib_dir = "/opt/app/lib"
            try:
                self.assertEqual(pylaunch_paths.installation(), ("/opt/app", "/opt/app/lib"))
            finally:
                sys._stdlib_dir = saved


class GettextTest(unittest.TestCase):
    """gettext's default directory under empty prefixes, run from a working
    directory that holds share/locale, before and after."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        top = self.dir.name
        self.own, self.system = top + "/app/share/locale", top + "/system"
        mo_file(self.own + "/de/LC_MESSAGES/both.mo", {"hello": "Hallo (own)"})
        mo_file(self.system + "/de/LC_MESSAGES/both.mo", {"hello": "Hallo (system)", "bye": "Tschuess"})
        mo_file(self.system + "/fr/LC_MESSAGES/system.mo", {"hello": "Bonjour"})
        mo_file(top + "/cwd/share/locale/de/LC_MESSAGES/decoy.mo", {"hello": "decoy"})
        mo_file(top + "/cwd/share/locale/de/LC_MESSAGES/both.mo", {"hello": "decoy"})
        cwd = os.getcwd()
        os.chdir(top + "/cwd")
        self.addCleanup(os.chdir, cwd)

    def test_own_then_the_system_never_the_working_directory(self):
        with empty_prefixes():
            plain = fresh("gettext")
            placed = fresh("gettext")
        pylaunch_paths.gettext_places(vars(placed), [self.own, self.system])
        self.assertEqual(plain.find("decoy", languages=["de"]), "share/locale/de/LC_MESSAGES/decoy.mo")
        own, system = self.own + "/de/LC_MESSAGES/both.mo", self.system + "/de/LC_MESSAGES/both.mo"
        cases = [
            # (domain, languages, all, what find gives)
            ("both", ["de"], False, own),
            ("both", ["de"], True, [own, system]),
            ("system", ["fr", "de"], False, self.system + "/fr/LC_MESSAGES/system.mo"),
            ("decoy", ["de"], False, None),
            ("decoy", ["de"], True, []),
        ]
        for domain, languages, every, expected in cases:
            self.assertEqual(placed.find(domain, languages=languages, all=every), expected, (domain, languages, every))
        # A directory given is taken as it is.
        self.assertEqual(placed.find("decoy", "share/locale", ["de"]), "share/locale/de/LC_MESSAGES/decoy.mo")
        # Translations chain in that order, the system's after the own.
        chained = placed.translation("both", languages=["de"])
        self.assertEqual((chained.gettext("hello"), chained.gettext("bye")), ("Hallo (own)", "Tschuess"))
        self.assertEqual(placed.dgettext("system", "hello"), "hello")  # LANGUAGE is not fr here
        self.assertEqual(placed.bindtextdomain("anything"), self.system)
        with self.assertRaises(FileNotFoundError):
            placed.translation("decoy", languages=["de"])

    def test_installation_directories(self):
        placed = fresh("gettext")
        with empty_prefixes():
            saved = getattr(sys, "_stdlib_dir", None)
            sys._stdlib_dir = "/opt/app/tool"
            try:
                pylaunch_paths.place_gettext(vars(placed))
            finally:
                sys._stdlib_dir = saved
        self.assertEqual(placed._default_localedir, "/usr/share/locale")
        self.assertIsNone(placed.find("decoy", languages=["de"]))


if __name__ == "__main__":
    unittest.main()
