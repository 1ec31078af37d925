"""Unit tests of the modules that run inside installations
(tools/pylaunch_packager/installed/), as modules: pylaunch_paths on fresh
copies of the runtime's own sysconfig and gettext, made and used under
empty prefixes as in an installation; pylaunch_frame_names in a child
interpreter over a small installation's bytecode; pylaunch_ssl's choice of
the system's certificates; pylaunch_archive on a fresh copy of
importlib.metadata and an archive on the search path; pylaunch_collector
in fresh interpreters, whose collector and exit it changes. Run with the runtime's interpreter:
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
import zipimport
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "pylaunch_packager",
                                "installed"))
import pylaunch_archive  # noqa: E402
import pylaunch_frame_names  # noqa: E402
import pylaunch_paths  # noqa: E402

INSTALLED = os.path.dirname(pylaunch_paths.__file__)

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


class ArchiveMetadataTest(unittest.TestCase):
    """pylaunch_archive: importlib.metadata finds the distributions of an
    installation's archive that zipimport has read as it finds them through
    zipfile, and any other zip as before."""

    def test_distributions_as_through_zipfile(self):
        top = tempfile.TemporaryDirectory()
        self.addCleanup(top.cleanup)
        os.makedirs(top.name + "/inst/lib")
        archive, other = top.name + "/inst/lib/library.zip", top.name + "/other.zip"
        members = {"alpha/__init__.pyc": b"",
                   "alpha-1.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: Alpha\nVersion: 1.0\n",
                   "alpha-1.0.dist-info/entry_points.txt": b"[console_scripts]\nalpha = alpha:main\n",
                   "alpha-1.0.dist-info/RECORD": b"alpha/__init__.py,,\nalpha-1.0.dist-info/METADATA,,\n",
                   "Beta_Two-2.egg-info/PKG-INFO": b"Metadata-Version: 1.1\nName: beta-two\nVersion: 2\n",
                   "data/readme.txt": b"not a distribution\n"}
        for path in (archive, other):
            with zipfile.ZipFile(path, "w") as z:
                for name, data in members.items():
                    z.writestr(name if path == archive else name.replace("lpha", "lt"), data)
        saved = sys.path[:]
        self.addCleanup(sys.path.__setitem__, slice(None), saved)
        for path in (archive, other):
            self.addCleanup(zipimport._zip_directory_cache.pop, path, None)
        for path in (archive, other):
            zipimport.zipimporter(path)  # as the import of a module from it reads it
        sys.path[:0] = [archive, other]
        # The runtime's finder imports importlib.metadata itself: its own
        # module is placed, and put back afterwards.
        import importlib.metadata as metadata
        self.addCleanup(setattr, metadata.FastPath, "zip_children", metadata.FastPath.zip_children)
        self.addCleanup(metadata.FastPath.__new__.cache_clear)

        def seen():
            # Paths are listed once, as long as the archive's time is the same.
            metadata.FastPath.__new__.cache_clear()
            found = {}
            for dist in metadata.distributions(path=[archive, other]):
                found[(dist.metadata["Name"], str(dist._path).rstrip("/"))] = (
                    dist.version, dist._normalized_name, sorted((e.name, e.value) for e in dist.entry_points),
                    [str(f) for f in dist.files or ()], dist.read_text("nonexistent"))
            return found
        expected = seen()
        self.assertEqual(len(expected), 4)
        pylaunch_archive.place_metadata(vars(metadata), top.name + "/inst")
        self.assertEqual(seen(), expected)
        dist = metadata.distribution("alpha")
        self.assertIsInstance(dist._path, pylaunch_archive.ArchivePath)
        self.assertEqual((str(dist._path), dist._path.name), (archive + "/alpha-1.0.dist-info", "alpha-1.0.dist-info"))
        self.assertEqual(dist.locate_file("alpha/__init__.pyc").read_bytes(), b"")
        # The zip outside the installation: zipfile lists it, its name
        # parsed from its metadata.
        self.assertNotIsInstance(metadata.distribution("alt")._path, pylaunch_archive.ArchivePath)


class CollectorTest(unittest.TestCase):
    """pylaunch_collector.started, in a fresh interpreter each: what a
    program sees of the collector during and after the start, and of
    reference cycles then and at exit."""

    # Prints what the start leaves, then what the run shows; a Cycle's
    # __del__ prints its name when the cycle is finalised.
    PROGRAM = (
        "import atexit, gc, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import pylaunch_collector\n"
        "frozen = gc.get_freeze_count()\n"
        "class Cycle:\n"
        "    def __init__(self, name):\n"
        "        self.name, self.me = name, self\n"
        "    def __del__(self):\n"
        "        print('finalised', self.name, flush=True)\n"
        "def start():\n"
        "    print('during', gc.isenabled())\n"
        "    Cycle('garbage of the start')\n"
        "    global kept\n"
        "    kept = Cycle('kept from the start')\n"
        "    return 'result'\n"
        "if sys.argv[2] == 'off':\n"
        "    gc.disable()\n"
        "if sys.argv[3] == 'raise':\n"
        "    try:\n"
        "        pylaunch_collector.started(int, 'x')\n"
        "    except ValueError:\n"
        "        print('raised', gc.isenabled(), gc.get_freeze_count() - frozen)\n"
        "    sys.exit()\n"
        "if sys.argv[3] == 'plain':\n"
        "    print(start(), gc.isenabled())\n"
        "else:\n"
        "    print(pylaunch_collector.started(start), gc.isenabled(), gc.get_count(), gc.get_freeze_count() - frozen > 1000)\n"
        "atexit.register(print, 'atexit', flush=True)\n"
        "kept = None\n"
        "gc.collect()\n"
        "Cycle('garbage of the run')\n"
        "alive = Cycle('alive at exit')\n"
        "if sys.argv[3] == 'unfreeze':\n"
        "    gc.unfreeze()\n"
        "    gc.collect()\n"
        "print('end', flush=True)\n")

    def test_what_a_program_observes(self):
        # (collector before, what the run does, what it prints)
        during = "during False\nresult %s (0, 0, 0) True\n"
        at_exit = "".join("finalised %s\n" % n for n in ("garbage of the start", "kept from the start",
                                                         "garbage of the run", "alive at exit"))
        cases = [
            # The interpreter's run: the collection frees the start's cycles,
            # finalisation the rest.
            ("on", "plain", "during True\nresult True\nfinalised garbage of the start\nfinalised kept from the start\n"
                            "end\natexit\nfinalised garbage of the run\nfinalised alive at exit\n"),
            # The start's garbage and what it kept stay frozen during the
            # run; at exit the atexit handlers run, then every cycle is
            # finalised, as under the interpreter.
            ("on", "", during % True + "end\natexit\n" + at_exit),
            ("off", "", during % False + "end\natexit\n" + at_exit),
            # Unfrozen, a full collection finalises the cycles of the start,
            # and those of the run; finalisation the one alive at exit.
            ("on", "unfreeze", during % True + at_exit.replace("finalised alive at exit\n", "")
             + "end\natexit\nfinalised alive at exit\n"),
            ("on", "raise", "raised True 0\n"),
            ("off", "raise", "raised False 0\n"),
        ]
        for before, action, expected in cases:
            argv = [sys.executable, "-I", "-c", self.PROGRAM, INSTALLED, before, action]
            got = subprocess.run(argv, capture_output=True, text=True, timeout=60, start_new_session=True)
            self.assertEqual((got.returncode, got.stdout, got.stderr), (0, expected, ""), (before, action))



class HelperRefusalTest(unittest.TestCase):
    """pylaunch_multiprocessing's refusal of a resource tracker's command
    line that a process other than this executable started (here a shell,
    whose own child the interpreter is): in one line while its pipe can be
    written to, without a word once nobody can write to it, as when the run
    that started it ended first."""

    CHILD = ("import sys\n"
             "sys.path.insert(0, sys.argv[1])\n"
             "sys.argv[1:] = ['-c', 'from multiprocessing.resource_tracker import main;main(%s)' % sys.argv[2]]\n"
             "import pylaunch_multiprocessing\n"
             "pylaunch_multiprocessing.handle()\n"
             "print('not refused')\n")

    def test_refusals(self):
        for writers_left in (True, False):
            read, write = os.pipe()
            try:
                command = '"$@"; echo "status $?"'
                argv = ["/bin/sh", "-c", command, "sh", sys.executable, "-I", "-c", self.CHILD, INSTALLED, str(read)]
                if not writers_left:
                    os.close(write)
                got = subprocess.run(argv, pass_fds=(read,), capture_output=True, text=True, timeout=60,
                                     start_new_session=True)
            finally:
                os.close(read)
                if writers_left:
                    os.close(write)
            # The child's sys.argv[0] is the interpreter's -c.
            said = "-c: refusing to run a multiprocessing helper that this application did not start\n"
            self.assertEqual((got.stdout, got.stderr), ("status 1\n", said if writers_left else ""), writers_left)


if __name__ == "__main__":
    unittest.main()
