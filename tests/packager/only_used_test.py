"""Unit tests of --only-used (tools/pylaunch_packager/reachable.py and
imports.py): which modules of a tiny application, of a tiny site and of the
standard library the walk from the startup keeps, what the summary says of
the rest, the runtime's imports from C, and --check. Run with the
runtime's interpreter: python -I tests/packager/only_used_test.py."""

import _imp
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from pylaunch_packager import checking, command, left_out, plan as planned  # noqa: E402
from pylaunch_packager import reachable, runtime_imports, summary  # noqa: E402
from pylaunch_packager.refusal import Refusal  # noqa: E402

SUFFIXES = tuple(_imp.extension_suffixes())
EXT = SUFFIXES[0]

APP = {
    "__startup__.py": "import importlib\n"
                      "def init(): pass\n"
                      "def run():\n"
                      "    import lazy_mod\n"
                      "    from pkg import sub\n"
                      "    importlib.import_module('viaconst')\n"
                      "    import usesdist\n"
                      "    import platformish\n"
                      "if __name__ == '__main__':\n"
                      "    import neverused\n",
    "lazy_mod.py": "import os, decimal, shutil\nDATA = os.path.join(os.path.dirname(__file__), 'data.txt')\n", "viaconst.py": "", "neverused.py": "", "data.txt": "kept",
    "pkg/__init__.py": "", "pkg/sub.py": "from . import sibling\nfrom .inner import deep\n",
    "pkg/sibling.py": "", "pkg/unused.py": "", "pkg/inner/__init__.py": "", "pkg/inner/deep.py": "from .. import sibling\n",
    "usesdist.py": "import alpha\nimport dyn\ntry:\n    import beta\nexcept ImportError:\n    beta = None\n"
                   "def later():\n    import nowhere_mod\n"
                   "def rarely():\n    try:\n        import zeta\n    except ImportError:\n        pass\n",
    "dyn/__init__.py": "import importlib\ndef load(n):\n    return importlib.import_module('dyn.' + n)\n",
    "dyn/a.py": "",
    "platformish.py": "import os, sys\nif sys.platform == 'win32':\n    import winonly\nelse:\n    import posixonly\n"
                      "def f():\n    if os.name == 'nt':\n        import winonly\n",
    "winonly.py": "", "posixonly.py": "",
    "usesarchive.py": "import shutil\ndef unpack(name, to):\n    shutil.unpack_archive(name, to)\n",
    "usespopen.py": "import os\ndef listing():\n    return os.popen('ls').read()\n",
}


def dist(name, files, extra=None):
    """Returns the files of an installed distribution name: its modules and
    its metadata, with a RECORD listing them."""
    info = "%s-1.dist-info/" % name
    files = dict(files)
    files[info + "METADATA"] = "Name: %s\nVersion: 1\n" % name
    files.update(extra or {})
    record = sorted(files) + [info + "RECORD"]
    files[info + "RECORD"] = "".join("%s,,\n" % f for f in record)
    return files


SITE = {}
SITE.update(dist("alpha", {"alpha/__init__.py": "from alpha import core\n",
                           "alpha/core.py": "import gamma._speed\nGROUP = 'alpha.plugins'\n",
                           "alpha/extra.py": "", "alpha/tests/__init__.py": "", "alpha/tests/test_x.py": "",
                           "alpha/tests/data/case.txt": ""},
                 {"alpha-1.dist-info/entry_points.txt": "[alpha.plugins]\nx = epsilon.plug:thing\n"
                                                        "[console_scripts]\na = delta:main\n"}))
SITE.update(dist("beta", {"beta/__init__.py": ""}))
SITE.update(dist("zeta", {"zeta/__init__.py": ""}))
SITE.update(dist("gamma", {"gamma/__init__.py": "if __name__ == '__main__':\n    print(__file__)\n", "gamma/_speed" + EXT: "",
                           "gamma/helpers.py": "import pathlib\nHERE = pathlib.Path(__file__).parent\n",
                           "gamma/data.json": "{}", "gamma/__init__.pyi": "", "gamma/include/gamma.h": "", "gamma/build.py": "import eta\n",
                           "gamma/needs_missing.py": "import nowhere_top\n"}))
SITE.update(dist("eta", {"eta/__init__.py": ""}))
SITE.update(dist("delta", {"delta.py": "def main(): pass\n"}))
SITE.update(dist("epsilon", {"epsilon/__init__.py": "", "epsilon/plug.py": "thing = 1\n"}))


def make_tree(top, files):
    for name, text in files.items():
        path = os.path.join(top, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class Fixture:
    """The application and the site above in a temporary directory, and
    the plans that --only-used with some options leaves of them."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        make_tree(self.dir.name + "/app", APP)
        make_tree(self.dir.name + "/site", SITE)
        # The runtime's C code, as far as the walk reads it: the private
        # names that it may call (warnings._warn_unawaited_coroutine imports
        # traceback), and none.
        for name, text in (("launcher", b"\0_warn_unawaited_coroutine\0"), ("launcher-naming-none", b"")):
            with open(os.path.join(self.dir.name, name), "wb") as f:
                f.write(text)
        self.plans = {}

    def pruned(self, *args, launcher="launcher"):
        """Returns the plan pruned for the extra options args (made once)."""
        if (args, launcher) not in self.plans:
            options = command.parse(["assemble.py", "--only-used", *args, "--site-packages", self.dir.name + "/site",
                                     os.path.join(self.dir.name, launcher), self.dir.name + "/app",
                                     self.dir.name + "/dest"])
            plan = planned.plan_installation(options, "tool", 1, SUFFIXES)
            self.plans[args, launcher] = reachable.prune(plan, options, SUFFIXES)
        return self.plans[args, launcher]


FIXTURE = None


def setUpModule():
    global FIXTURE
    FIXTURE = Fixture()


def tearDownModule():
    FIXTURE.dir.cleanup()


def names(plan):
    return {(p.destination, p.name) for p in plan.placements}


class ReachedTest(unittest.TestCase):
    """What the walk from the startup keeps, for each way of importing."""

    CASES = [
        # (why, destination, name, shipped)
        ("a lazy import inside a function", "app", "lazy_mod.pyc", True),
        ("from pkg import submodule", "app", "pkg/sub.pyc", True),
        ("a relative import (from . import)", "app", "pkg/sibling.pyc", True),
        ("a relative import of a subpackage's module", "app", "pkg/inner/deep.pyc", True),
        ("a package's __init__ for its submodule", "app", "pkg/inner/__init__.pyc", True),
        ("importlib.import_module with a constant", "app", "viaconst.pyc", True),
        ("a module nobody imports", "app", "pkg/unused.pyc", False),
        ("an import only under if __name__ == '__main__'", "app", "neverused.pyc", False),
        ("the application's data files", "app", "data.txt", True),
        ("an import for another platform (sys.platform == 'win32', os.name == 'nt')", "app", "winonly.pyc", False),
        ("the else of a test of the platform", "app", "posixonly.pyc", True),
        ("a package importing by computed names, whole", "app", "dyn/a.pyc", True),
        ("a distribution found from its module", "app", "alpha/core.pyc", True),
        ("its metadata", "app", "alpha-1.dist-info/METADATA", True),
        ("a module of it nobody imports", "app", "alpha/extra.pyc", False),
        ("its tests", "app", "alpha/tests/test_x.pyc", False),
        ("its tests' data", "app", "alpha/tests/data/case.txt", False),
        ("an optional import of another distribution", "app", "beta/__init__.pyc", True),
        ("that distribution's metadata", "app", "beta-1.dist-info/METADATA", True),
        ("an optional import of another distribution in a function", "app", "zeta/__init__.pyc", False),
        ("a package with an extension module, whole", "lib", "gamma/helpers.pyc", True),
        ("its data", "lib", "gamma/data.json", True),
        ("its type stubs and C headers", "lib", "gamma/include/gamma.h", False),
        ("another distribution, imported only by a module that came with its package", "app", "eta/__init__.pyc",
         False),
        ("a module that came with its package and imports what nothing provides", "lib", "gamma/needs_missing.pyc",
         False),
        ("a distribution nobody imports", "app", "delta.pyc", False),
        ("a console script is no plugin", "app", "delta-1.dist-info/METADATA", False),
        ("a plugin of a group that shipped code names", "app", "epsilon/plug.pyc", True),
        ("the encodings package whole", "lib", "encodings/cp1252.pyc", True),
        ("the launcher's own module, imported by the startup", "lib", "pylaunch_multiprocessing.pyc", False),
        ("a module of the standard library nobody imports", "lib", "xmlrpc/client.pyc", False),
        ("what a function of the standard library imports when nothing names it (os.popen)", "lib",
         "subprocess.pyc", False),
        ("the list that the hint at run time reads", "lib", "pylaunch_left_out.txt", False),
        ("what a private function of the standard library imports, named only by data that nothing uses"
         " (shutil's _UNPACK_FORMATS, _unpack_tarfile)", "lib", "tarfile.pyc", False),
        ("the standard library's fallback of an accelerator that is there (decimal's _pydecimal)", "lib",
         "_pydecimal.pyc", False),
    ]

    def test_cases(self):
        plan = FIXTURE.pruned()
        placed = names(plan)
        for why, destination, name, shipped in self.CASES:
            with self.subTest(why):
                self.assertEqual((destination, name) in placed, shipped,
                                 "%s: %s/%s expected %s" % (why, destination, name,
                                                            "shipped" if shipped else "left out"))

    def test_options(self):
        cases = [
            (("--with-tests",), "app", "alpha/tests/test_x.pyc", True),
            (("--with-tests",), "app", "alpha/tests/data/case.txt", True),
            (("--include", "xmlrpc"), "lib", "xmlrpc/client.pyc", True),
            (("--include", "usespopen"), "lib", "subprocess.pyc", True),
            (("--include", "usesarchive"), "lib", "tarfile.pyc", True),
            (("--exclude", "beta"), "app", "beta-1.dist-info/METADATA", False),
            (("--exclude", "pkg.inner"), "app", "pkg/inner/deep.pyc", False),
            (("--distribution", "delta"), "app", "delta.pyc", True),
            (("--include", "gamma.build"), "app", "eta/__init__.pyc", True),
            (("--include", "gamma"), "lib", "gamma/__init__.pyi", True),
            (("--exclude", "_decimal"), "lib", "_pydecimal.pyc", True),
        ]
        for args, destination, name, shipped in cases:
            with self.subTest(args=args):
                self.assertEqual((destination, name) in names(FIXTURE.pruned(*args)), shipped,
                                 "--only-used %s: %s/%s expected %s" % (" ".join(args), destination, name,
                                                                       "shipped" if shipped else "left out"))

    def test_a_private_function_that_c_code_names_is_followed(self):
        # From 3.13 traceback comes anyway: it prints uncaught exceptions.
        for launcher, shipped in (("launcher", True), ("launcher-naming-none", sys.version_info >= (3, 13))):
            with self.subTest(launcher):
                self.assertEqual(("lib", "traceback.pyc") in names(FIXTURE.pruned(launcher=launcher)), shipped,
                                 "the C code of %s: traceback expected %s" % (launcher,
                                                                             "shipped" if shipped else "left out"))

    def test_a_generated_startup_brings_the_module_it_runs_with(self):
        # What the launcher's module imports to print a traceback from the
        # script's lines before 3.13 (traceback, and linecache through it).
        options = command.parse(["assemble.py", "--only-used", "--site-packages", FIXTURE.dir.name + "/site",
                                 "--entry-point", "a", os.path.join(FIXTURE.dir.name, "launcher"), "-",
                                 FIXTURE.dir.name + "/dest-entry-point"])
        placed = names(reachable.prune(planned.plan_installation(options, "a", 1, SUFFIXES), options, SUFFIXES))
        for name in ("pylaunch_console_script.pyc", "pylaunch_multiprocessing.pyc", "traceback.pyc", "linecache.pyc"):
            self.assertIn(("lib", name), placed)
        self.assertIn(("app", "delta.pyc"), placed)

    def test_a_name_that_names_nothing_refuses(self):
        for option in ("--include", "--exclude"):
            with self.subTest(option), self.assertRaisesRegex(Refusal, "%s nosuch names no module" % option):
                FIXTURE.pruned(option, "nosuch")

    def test_summary(self):
        plan = FIXTURE.pruned()
        trimmed = plan.trimmed
        self.assertIn(("dyn", 3), trimmed["unresolved"])
        self.assertIn(("nowhere_mod", ("usesdist", 8)), trimmed["missing"])
        self.assertNotIn("beta", [name for name, _ in trimmed["missing"]], "a guarded import is no loss")
        self.assertIn("beta", dict(trimmed["shipped_optional"]))
        self.assertIn("zeta", dict(trimmed["optional"]))
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            summary.print_trimmed(trimmed)
        text = out.getvalue()
        shipped, available = trimmed["modules"]
        for expected in ["shipped %d of %d modules" % (shipped, available), "dyn, line 3",
                         "imported but found nowhere: nowhere_mod (by usesdist, line 8)",
                         "optional, shipped: beta (by usesdist, line 4",
                         "optional, not shipped: zeta (by usesdist, line 11",
                         "fallback, not shipped: _pydecimal (by decimal, line ",
                         "checking its types (.pyi, .pxd, .pxi, .h, .hpp, .a): 2 files, 0 bytes",
                         "not shipped: eta (by gamma.build, line 1, a module that came only with its package;"
                         " --include eta brings it)",
                         "came only with their package and import what nothing provides:\n"
                         "    gamma.needs_missing (nowhere_top, line 1)\n"]:
            self.assertIn(expected, text)
        self.assertLess(shipped, available)

    def test_the_code_that_uses_file_is_named_for_one_file(self):
        beside_file = FIXTURE.pruned().trimmed["beside_file"]
        self.assertEqual(beside_file, [("", ["lazy_mod"]), ("gamma 1", ["gamma.helpers"])])
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            summary.print_beside_file(beside_file)
        self.assertRegex(out.getvalue(), r"uses __file__.*\n    the application: lazy_mod\n    gamma 1: gamma.helpers\n$")


class LeftOutTest(unittest.TestCase):
    def test_the_hint_lists_a_package_left_out_for_its_modules(self):
        # The hook matches every package of a missing name: "xml" covers
        # xml.dom, never xmlrpc.
        self.assertEqual(left_out.outermost(["xml", "xml.dom", "xml.dom.minidom", "xmlrpc", "zoneinfo._common"]),
                         ["xml", "xmlrpc", "zoneinfo._common"])


class FromCTest(unittest.TestCase):
    """The table of what the runtime's extension modules import from C."""

    def test_the_walk_ships_what_each_extension_module_imports(self):
        plan = FIXTURE.pruned()
        options = command.parse(["assemble.py", "launcher", FIXTURE.dir.name + "/app", FIXTURE.dir.name + "/d"])
        whole = planned.plan_installation(options, "tool", 1, SUFFIXES)
        modules, packages = reachable.index(whole, SUFFIXES, False)
        self.assertTrue(plan.trimmed)
        for extension, imported in sorted(runtime_imports.measured().items()):
            if extension not in modules:
                continue
            reached = reachable.Walk(modules, packages, SUFFIXES).run([extension]).reached
            lost = [m for m in imported if m not in reached]
            with self.subTest(extension):
                self.assertEqual(lost, [], "import %s in a fresh interpreter imports %s, which the table for "
                                           "%d.%d does not bring" % (extension, ", ".join(lost), *sys.version_info[:2]))


class CheckTest(unittest.TestCase):
    """--check runs the installation and refuses an import error."""

    def script(self, text):
        path = os.path.join(FIXTURE.dir.name, "run-%d" % len(os.listdir(FIXTURE.dir.name)))
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + text)
        os.chmod(path, 0o755)
        return path

    def test_cases(self):
        missing = "echo \"ModuleNotFoundError: No module named 'xmlrpc'\" >&2; exit 1\n"
        cases = [
            (missing, {"xmlrpc"}, "--check -v: the run ended with ModuleNotFoundError: No module named 'xmlrpc'; "
                                  "--include xmlrpc would bring it"),
            (missing, set(), "--check -v: the run ended with ModuleNotFoundError: No module named 'xmlrpc'$"),
            ("echo 'ValueError: no' >&2; exit 1\n", set(), None),
            ("exit 0\n", set(), None),
            ("sleep 30\n", set(), "--check -v: the run did not end within 1 seconds"),
        ]
        limit = checking.TIME_LIMIT
        checking.TIME_LIMIT = 1
        self.addCleanup(setattr, checking, "TIME_LIMIT", limit)
        for text, left_out, expected in cases:
            with self.subTest(text):
                exe = self.script(text)
                if expected is None:
                    checking.check_run(exe, "-v", left_out)
                else:
                    with self.assertRaisesRegex(Refusal, expected):
                        checking.check_run(exe, "-v", left_out)


if __name__ == "__main__":
    unittest.main()
