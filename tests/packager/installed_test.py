"""Unit tests of the modules that run inside installations
(tools/pylaunch_packager/installed/), as modules: pylaunch_paths on fresh
copies of the runtime's own sysconfig and gettext, made and used under
empty prefixes as in an installation; pylaunch_frame_names in a child
interpreter over a small installation's bytecode; pylaunch_ssl's choice of
the system's certificates. Run with the runtime's interpreter:
python -I tests/packager/installed_test.py."""

import contextlib
import importlib.util
import os
import ssl
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "pylaunch_packager",
                                "installed"))
import pylaunch_frame_names  # noqa: E402
import pylaunch_paths  # noqa: E402

# The import replaces ssl's load_default_certs, as in an installation; the
# test's own interpreter gets its own back.
_load_default_certs = ssl.SSLContext.load_default_certs
import pylaunch_ssl  # noqa: E402
SSL_REPLACED = ssl.SSLContext.load_default_certs
ssl.SSLContext.load_default_certs = _load_default_certs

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


def bytecode(source, name):
    """Returns the .pyc image of source compiled under the file name name."""
    from importlib._bootstrap_external import _code_to_timestamp_pyc
    return bytes(_code_to_timestamp_pyc(compile(source, name, "exec"), 0, 0))


class FrameNamesTest(unittest.TestCase):
    """pylaunch_frame_names over the bytecode of an installation in a
    temporary directory, in a child interpreter whose search path is the
    installation's."""

    def test_installation_top(self):
        cases = [
            # (code's name, file it was loaded from, the installation's top)
            ("lib/pylaunch_frame_names.py", "/opt/app/lib/pylaunch_frame_names.pyc", "/opt/app"),
            ("lib/library.zip/encodings/__init__.py", "/o/lib/library.zip/encodings/__init__.pyc", "/o"),
            # Compiled from its source by an interpreter, or named by a one
            # file's importer.
            ("/usr/lib/python3/x.py", "/usr/lib/python3/x.pyc", None),
            ("lib/x.py", "/opt/app/lib/y.pyc", None),
            ("lib/x.py", "/opt/app/lib/x.py", None),
        ]
        for code_name, file_name, top in cases:
            self.assertEqual(pylaunch_frame_names.installation_top(code_name, file_name), top, (code_name, file_name))

    def test_code_named_after_its_place(self):
        child = (
            "import sys, traceback\n"
            "sys.path[:0] = sys.argv[2:]\n"
            "import pylaunch_frame_names\n"
            "import before\n"
            "pylaunch_frame_names.name_frames(sys.argv[1])\n"
            "import after, zipped, elsewhere\n"
            "for m in (before, after, zipped, elsewhere):\n"
            "    try:\n"
            "        m.fail()\n"
            "    except ZeroDivisionError as e:\n"
            "        print(m.__name__, m.fail.__code__.co_filename, traceback.extract_tb(e.__traceback__)[-1].filename)\n"
        )
        with tempfile.TemporaryDirectory() as top:
            lib = os.path.join(top, "lib")
            os.makedirs(lib)
            failing = "def fail():\n    return 1 / 0\n"
            for name in ("before", "after"):
                with open(os.path.join(lib, name + ".pyc"), "wb") as f:
                    f.write(bytecode(failing, "lib/%s.py" % name))
            with zipfile.ZipFile(os.path.join(lib, "library.zip"), "w") as z:
                z.writestr("zipped.pyc", bytecode(failing, "lib/library.zip/zipped.py"))
            # Bytecode of another installation's: it keeps its name.
            with open(os.path.join(lib, "elsewhere.pyc"), "wb") as f:
                f.write(bytecode(failing, "other/elsewhere.py"))
            places = [lib, os.path.join(lib, "library.zip"), os.path.dirname(pylaunch_frame_names.__file__)]
            run = subprocess.run([sys.executable, "-I", "-S", "-c", child, top] + places, env={},
                                 capture_output=True, text=True, timeout=60, start_new_session=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            expected = ["before %s/lib/before.py %s/lib/before.py" % (top, top),
                        "after %s/lib/after.py %s/lib/after.py" % (top, top),
                        "zipped %s/lib/library.zip/zipped.py %s/lib/library.zip/zipped.py" % (top, top),
                        "elsewhere other/elsewhere.py other/elsewhere.py"]
            self.assertEqual(run.stdout.splitlines(), expected)


class PortableSslTest(unittest.TestCase):
    """pylaunch_ssl: which certificates it adds, and when."""

    def test_privileged_start_from_the_auxiliary_vector(self):
        def vector(*pairs):
            return b"".join(struct.pack("=QQ", key, value) for key, value in pairs)
        cases = [
            ("ordinary", vector((6, 4096), (23, 0), (0, 0)), False),
            ("setuid", vector((6, 4096), (23, 1), (0, 0)), True),
            ("no AT_SECURE entry", vector((6, 4096), (0, 0)), True),
            ("unreadable", None, True),
        ]
        with tempfile.TemporaryDirectory() as d:
            for title, data, privileged in cases:
                path = os.path.join(d, title)
                if data is not None:
                    with open(path, "wb") as f:
                        f.write(data)
                self.assertEqual(pylaunch_ssl.privileged_start(path), privileged, title)
        self.assertFalse(pylaunch_ssl.privileged_start())

    def test_system_places_only_without_openssls_own(self):
        with tempfile.TemporaryDirectory() as d:
            made = os.path.join(d, "made.pem")
            open(made, "w").close()
            certs = os.path.join(d, "certs")
            os.mkdir(certs)
            missing = os.path.join(d, "missing")
            files, dirs = (missing, made), (missing, certs)
            none = ssl.DefaultVerifyPaths(None, None, "SSL_CERT_FILE", missing, "SSL_CERT_DIR", missing)
            own = ssl.DefaultVerifyPaths(made, None, "SSL_CERT_FILE", made, "SSL_CERT_DIR", missing)
            defaults_missing = ("SSL_CERT_FILE", missing, "SSL_CERT_DIR", missing)
            defaults_there = ("SSL_CERT_FILE", made, "SSL_CERT_DIR", missing)
            cases = [
                # (title, privileged, OpenSSL's places heeding the variables,
                #  its compiled-in defaults, the files and dirs looked at, found)
                ("nothing of OpenSSL's", False, none, defaults_missing, files, dirs, (made, None)),
                ("a directory only", False, none, defaults_missing, (missing,), dirs, (None, certs)),
                ("none anywhere", False, none, defaults_missing, (missing,), (missing,), (None, None)),
                ("OpenSSL's own", False, own, defaults_missing, files, dirs, (None, None)),
                # A privileged start heeds no variable, whatever they name.
                ("privileged, variables set", True, own, defaults_missing, files, dirs, (made, None)),
                ("privileged, defaults there", True, none, defaults_there, files, dirs, (None, None)),
            ]
            for title, privileged, paths, defaults, looked_files, looked_dirs, found in cases:
                with mock.patch.object(pylaunch_ssl.ssl, "get_default_verify_paths", return_value=paths), \
                        mock.patch.object(pylaunch_ssl._ssl, "get_default_verify_paths", return_value=defaults):
                    got = pylaunch_ssl.system_ca_locations(privileged, looked_files, looked_dirs)
                self.assertEqual(got, found, title)

    def test_load_default_certs_adds_the_system_places(self):
        self.assertEqual(SSL_REPLACED.__name__, "load_default_certs")
        self.assertIsNot(SSL_REPLACED, _load_default_certs)
        calls = []

        class Context:
            def load_verify_locations(self, cafile=None, capath=None):
                calls.append(("verify", cafile, capath))

        def openssls_own(context, purpose):
            calls.append(("own", purpose))
        replaced = pylaunch_ssl.with_system_certificates(openssls_own)
        for found, added in (((None, None), []), (("/etc/ca.pem", None), [("verify", "/etc/ca.pem", None)])):
            calls.clear()
            with mock.patch.object(pylaunch_ssl, "system_ca_locations", return_value=found):
                replaced(Context())
            self.assertEqual(calls, [("own", ssl.Purpose.SERVER_AUTH)] + added, found)


if __name__ == "__main__":
    unittest.main()
