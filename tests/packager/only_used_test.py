"""Unit tests of --only-used (tools/pylaunch_packager/reachable.py and
imports.py): which modules of a tiny application, of a tiny site and of the
standard library the walk from the startup keeps, what the summary says of
the rest, the runtime's imports from C, and --check. Run with the
runtime's interpreter: python -I tests/packager/only_used_test.py."""

import _imp
import contextlib
import io
import os
import pickle
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from pylaunch_packager import checking, command, left_out, load_check, plan as planned  # noqa: E402
from pylaunch_packager import imports, reachable, runtime_imports, summary  # noqa: E402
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
                      "    import groups\n"
                      "    import kappa.cipher\n"
                      "    import mu._native\n"
                      "    import finds, plugs, plugs2, nsx, xi, versions, sigma, usesmoves, appdist, rho, pickler, plugs3, tabled\n"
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
    "popenbydefault.py": "import os\ndef listing(how='popen'):\n    return getattr(os, how)('ls').read()\n",
    # Entry-point groups named only inside constants that are no string:
    # a default argument, a frozenset, a set literal.
    "finds.py": "import importlib.util, pkgutil\n"
                "HTML = importlib.util.find_spec('html.parser').loader\n"
                "def load(name):\n"
                "    return pkgutil.get_loader('found_by_loader'), importlib.util.find_spec(name)\n",
    "found_by_loader.py": "",
    # Branches that a test of the runtime's version or of TYPE_CHECKING
    # never takes.
    "versions.py": "import sys\nfrom typing import TYPE_CHECKING\n"
                   "import typing as t\n"
                   "if sys.version_info >= (3, 0):\n    try:\n        import v_new\n    except ImportError:\n"
                   "        v_new = None\nelse:\n    import v_old\n"
                   "if sys.version_info[:2] < (3, 0):\n    import v_py2\n"
                   "if TYPE_CHECKING:\n    import v_typing\n"
                   "if t.TYPE_CHECKING:\n    import v_typing_too\n"
                   "HAS_FAST = False\n"
                   "if t.TYPE_CHECKING or not HAS_FAST:\n    import v_either\nelse:\n    import v_fast\n"
                   "if not TYPE_CHECKING or HAS_FAST:\n    import v_either_too\n"
                   "def f():\n    if sys.version_info[0] == 2:\n        import v_py2_too\n",
    "usesmoves.py": "from sigma_moves.moves import colorsys\n",
    "v_new.py": "", "v_old.py": "", "v_py2.py": "", "v_typing.py": "", "v_py2_too.py": "", "v_typing_too.py": "",
    "v_either.py": "", "v_fast.py": "", "v_either_too.py": "",
    "groups.py": "import iota\n"
                 "def formatters(group='iota.formatters', other='x'):\n"
                 "    return group, other\n"
                 "CHECKS = frozenset(('iota.checks', 'iota.more'))\n"
                 "def reporters(group):\n"
                 "    return group in {'iota.reporters', 'a', 'b'}\n",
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
                           "gamma/_speed.cpython-399-x86_64-linux-gnu.so": "\x7fELF",
                           "gamma/helpers.py": "import pathlib\nHERE = pathlib.Path(__file__).parent\n",
                           "gamma/data.json": "{}", "gamma/__init__.pyi": "",
                           "gamma/shed/stdlib/os.pyi": "", "gamma/include/gamma.h": "", "gamma/build.py": "import eta\n",
                           "gamma/needs_missing.py": "import nowhere_top\n"}))
SITE.update(dist("eta", {"eta/__init__.py": ""}))
SITE.update(dist("delta", {"delta.py": "def main(): pass\n"}))
SITE.update(dist("iota", {"iota/__init__.py": "", "iota/formatter.py": "", "iota/check.py": "", "iota/reporter.py": ""},
                 {"iota-1.dist-info/entry_points.txt": "[iota.formatters]\nf = iota.formatter:F\n"
                                                       "[iota.checks]\nc = iota.check\n"
                                                       "[iota.reporters]\nr = iota.reporter:R\n"}))
# Native libraries that the package loads by path, not by import.
SITE.update(dist("kappa", {"kappa/__init__.py": "", "kappa/cipher/__init__.py": "",
                           "kappa/cipher/_raw_aes" + EXT: "\x7fELF", "kappa/util/__init__.py": "",
                           "kappa/util/_raw_cpuid" + EXT: "\x7fELF"}))
# An extension module whose C code imports a module of another
# distribution (cffi's backend) and a top-level module of its own (mypyc's
# helper); compiled by Fixture.
SITE.update(dist("mu", {"mu/__init__.py": "", "mu/_native" + EXT: "", "mu_helper__mypyc.py": ""}))
SITE.update(dist("nu", {"_nu_backend.py": ""}))
# The same, but its package imports it as it is imported (charset_normalizer's
# compiled modules), and its source lies beside it, importing in a function.
SITE.update(dist("rho", {"rho/__init__.py": "from . import _native2\n", "rho/_native2" + EXT: "",
                         "rho/_native2.py": "def connect():\n    import sqlite3\n", "rho_helper__mypyc.py": "",
                         "rho_helper__mypyc.cpython-399-x86_64-linux-gnu.so": "\x7fELF"}))
NATIVE = """#include <Python.h>
static PyObject *made(PyModuleDef *definition, const char *one, const char *other) {
    const char *names[] = {one, other};
    for (int i = 0; i < 2 && names[i]; i++) {
        PyObject *module = PyImport_ImportModule(names[i]);
        if (module == NULL)
            return NULL;
        Py_DECREF(module);
    }
    return PyModule_Create(definition);
}
static struct PyModuleDef native = {PyModuleDef_HEAD_INIT, "_native", NULL, -1, NULL};
PyMODINIT_FUNC PyInit__native(void) { return made(&native, "_nu_backend", "mu_helper__mypyc"); }
static struct PyModuleDef native2 = {PyModuleDef_HEAD_INIT, "_native2", NULL, -1, NULL};
PyMODINIT_FUNC PyInit__native2(void) { return made(&native2, "rho_helper__mypyc", NULL); }
"""
# Packages that list their own directory to import what is there, and one
# that only extends its path.
SITE.update(dist("plugs", {"plugs/__init__.py": "def load(linter):\n    register(linter, __path__[0])\n",
                           "plugs/one.py": "",
                           "plugs2/__init__.py": "import os\ndef names():\n"
                                                 "    return os.listdir(os.path.dirname(__file__))\n",
                           "plugs2/two.py": "",
                           "plugs3/__init__.py": "import os\ndef names():\n    here = os.path.dirname(__file__)\n"
                                                 "    return [f[:-3] for f in os.listdir(here) if f.endswith('.py')]\n",
                           "plugs3/three.py": "",
                           "nsx/__init__.py": "from pkgutil import extend_path\n__path__ = extend_path(__path__, __name__)\n",
                           "nsx/other.py": ""}))
# A table of the modules that a package imports when asked, by name.
SITE.update(dist("xi", {"xi/__init__.py": "EXPORTS = {'local': '._impl.local:Local', 'cmp': 'xi.sql.comparator',\n"
                                          "           'other': 'alpha.extra'}\n"
                                          "EXTENSIONS = ['xi.ext.Thing', 'stigma.plug.Extension', 'taulib.load', 'stigma.txt',\n"
                                          "              'wsgiref.headers', 'pydoc.render_doc']\n",
                        "xi/ext.py": "import pion\nclass Thing: pass\n",
                        "xi/_impl/__init__.py": "", "xi/_impl/local.py": "", "xi/sql/__init__.py": "",
                        "xi/sql/comparator.py": "import sys\nif sys.version_info < (3,):\n    import __builtin__\n",
                        "xi/sql/unnamed.py": ""}))
SITE.update(dist("pion", {"pion/__init__.py": ""}))
# A default theme named by its bare module name, which the naming
# distribution requires; a plugin's name joined to its package's at run time.
SITE.update(dist("tabled", {"tabled/__init__.py": "from . import config\n", "tabled/config/__init__.py": "BUILTIN = ('tabled.core', 'chi_theme', 'psi_other', 'extras_only')\n"
                                          "PLUGINS = ('runner', 'nosuchplugin')\n"
                                          "def load(name):\n    return __import__('tabled.plugins.' + name)\n",
                         "tabled/core.py": "", "tabled/plugins/__init__.py": "", "tabled/plugins/runner.py": "",
                         "tabled/plugins/other.py": ""},
                 {"tabled-1.dist-info/METADATA": "Name: tabled\nVersion: 1\nRequires-Dist: chi-theme (>=1)\n"
                                              "Requires-Dist: extras_only ; extra == 'docs'\n"}))
SITE.update(dist("chi_theme", {"chi_theme/__init__.py": ""}))
SITE.update(dist("psi_other", {"psi_other/__init__.py": ""}))
SITE.update(dist("extras_only", {"extras_only/__init__.py": ""}))
SITE.update(dist("stigma", {"stigma/__init__.py": "", "stigma/plug.py": "class Extension: pass\n", "stigma/txt.py": ""}))
SITE.update(dist("taulib", {"taulib.py": "def load(): pass\n"}))


def pickled(module, name, protocol):
    """Returns a pickle of an instance of module.name, a class made here."""
    made = type(sys)(module)
    made.__dict__[name] = type(name, (), {"__module__": module})
    package = type(sys)(module.split(".")[0])
    setattr(package, module.split(".")[1], made)
    sys.modules.update({package.__name__: package, module: made})
    try:
        return pickle.dumps(made.__dict__[name](), protocol)
    finally:
        del sys.modules[module], sys.modules[package.__name__]


# Data that unpickling imports the modules of (protocol 2's GLOBAL, 4's
# STACK_GLOBAL), and data that only looks like a pickle's.
SITE.update(dist("pickler", {"pickler/__init__.py": "", "pickler/data/en.dat": pickled("pickler.dates", "Pattern", 4),
                             "pickler/data/old.dat": pickled("pickler.plural", "Rule", 2),
                             "pickler/data/text.txt": "cpickler.unnamed\nThing\n",
                             "pickler/dates.py": "", "pickler/plural.py": "", "pickler/unnamed.py": ""}))
# A distribution whose name is none of its modules', that nothing imports.
SITE.update(dist("omicron", {"omicron_cli.py": ""}))
# A plugin that its own distribution declares for a group that shipped code
# names (flake8's mccabe), and one of a group that nothing names.
SITE.update(dist("pi", {"pi_plug.py": "P = 1\n"}, {"pi-1.dist-info/entry_points.txt": "[iota.checks]\np = pi_plug:P\n"}))
SITE.update(dist("chi", {"chi_mod.py": ""}, {"chi-1.dist-info/entry_points.txt": "[chi.unnamed]\nc = chi_mod\n"}))
# A fallback of a module of the runtime, and imports in functions of a
# distribution that the importer's requires and of one it does not.
SITE.update(dist("sigma", {"sigma/__init__.py": "try:\n    import tomllib\nexcept ImportError:\n    import tau\n"
                                                "try:\n    import omega\nexcept ImportError:\n    omega = None\n"
                                                "def a():\n    import phi\n"
                                                "def b():\n    import tau\n"
                                                "try:\n    import upsilon\nexcept ImportError:\n    pass\n"
                                                "try:\n    from alpha import extra\nexcept ImportError:\n    pass\n"
                                                "for name in ('sigma_a', 'sigma_b'):\n    __import__(name)\n"
                                                "import nolib\n",
                            "sigma_a.py": "", "sigma_b.py": "",
                            # A module that makes modules below it at run time,
                            # naming the runtime's (six.moves).
                            "sigma_moves.py": "MOVES = [('colorsys', 'colorsys')]\n"},
                 {"sigma-1.dist-info/METADATA": "Name: sigma\nVersion: 1\nRequires-Dist: phi\n"
                                                "Requires-Dist: tau; extra == 'toml'\n"
                                                "Requires-Dist: omega; python_version < '3'\n"
                                                "Requires-Dist: upsilon; extra == 'fast'\n"}))
SITE.update(dist("upsilon", {"upsilon.py": ""}))
# Distributions that require nothing, whose functions import others: a
# library's metadata says what it needs, the application's own may have
# been stripped.
SITE.update(dist("nolib", {"nolib.py": "def f():\n    import zed\n"}))
SITE.update(dist("appdist", {"appdist.py": "def f():\n    import zed2\n"}))
SITE.update(dist("zed", {"zed.py": ""}))
SITE.update(dist("zed2", {"zed2.py": ""}))
SITE.update(dist("phi", {"phi.py": ""}))
SITE.update(dist("tau", {"tau.py": ""}))
SITE.update(dist("omega", {"omega.py": ""}))
SITE.update(dist("epsilon", {"epsilon/__init__.py": "", "epsilon/plug.py": "thing = 1\n"}))


def make_tree(top, files):
    for name, text in files.items():
        path = os.path.join(top, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(text, bytes) else "w") as f:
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
        compiled = subprocess.run([sysconfig.get_config_var("CC").split()[0], "-shared", "-fPIC",
                                   "-I" + sysconfig.get_paths()["include"], "-x", "c", "-", "-o",
                                   os.path.join(self.dir.name, "site", "mu", "_native" + EXT)],
                                  input=NATIVE.encode(), capture_output=True, timeout=60, start_new_session=True)
        if compiled.returncode:
            raise RuntimeError("compiling an extension module failed: " + compiled.stderr.decode(errors="replace"))
        shutil.copy(os.path.join(self.dir.name, "site", "mu", "_native" + EXT),
                    os.path.join(self.dir.name, "site", "rho", "_native2" + EXT))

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
        ("its type stubs", "lib", "gamma/__init__.pyi", False),
        ("stubs beside no module, which a type checker reads", "lib", "gamma/shed/stdlib/os.pyi", True),
        ("another distribution, imported only by a module that came with its package", "app", "eta/__init__.pyc",
         False),
        ("a module that came with its package and imports what nothing provides", "lib", "gamma/needs_missing.pyc",
         False),
        ("a distribution nobody imports", "app", "delta.pyc", False),
        ("a console script is no plugin", "app", "delta-1.dist-info/METADATA", False),
        ("a plugin of a group that shipped code names", "app", "epsilon/plug.pyc", True),
        ("a plugin of a group named by a default argument", "app", "iota/formatter.pyc", True),
        ("a plugin of a group named in a frozenset", "app", "iota/check.pyc", True),
        ("a plugin of a group named in a set literal", "app", "iota/reporter.pyc", True),
        ("a plugin that its own distribution declares for a group that shipped code names", "app", "pi_plug.pyc",
         True),
        ("that plugin's metadata", "app", "pi-1.dist-info/entry_points.txt", True),
        ("a plugin of a group that nothing names", "app", "chi_mod.pyc", False),
        ("the branch of a test of the runtime's version that holds", "app", "v_new.pyc", True),
        ("the else of a test of the runtime's version that holds", "app", "v_old.pyc", False),
        ("a test of a slice of the runtime's version that fails", "app", "v_py2.pyc", False),
        ("a test of an item of the runtime's version in a function", "app", "v_py2_too.pyc", False),
        ("an import under if TYPE_CHECKING", "app", "v_typing.pyc", False),
        ("an import under if typing.TYPE_CHECKING, typing by another name", "app", "v_typing_too.pyc", False),
        ("an import under if TYPE_CHECKING or a test of the run", "app", "v_either.pyc", True),
        ("the else of that, which the test of the run may take", "app", "v_fast.pyc", True),
        ("an import under if not TYPE_CHECKING or a test of the run", "app", "v_either_too.pyc", True),
        ("a distribution's fallback of a module of the runtime", "app", "tau.pyc", False),
        ("an import in a function of a distribution that the importer's requires", "app", "phi.pyc", True),
        ("an optional import at the top of a distribution that the importer's does not require here", "app",
         "omega.pyc", False),
        ("an optional import at the top of a distribution that the importer's extras name", "app", "upsilon.pyc",
         True),
        ("an optional import of a module that nothing else imports, of a distribution shipped that the"
         " importer's does not require", "app", "alpha/extra.pyc", False),
        ("__import__ of the names of a for loop over a constant tuple", "app", "sigma_b.pyc", True),
        ("an import in a function of a library that requires nothing", "app", "zed.pyc", False),
        ("an import in a function of the application's own distribution that requires nothing", "app", "zed2.pyc",
         True),
        ("a module of the runtime that a module making its submodules at run time names", "lib", "colorsys.pyc",
         True),
        ("a native library of a package, loaded by path", "lib", "kappa/cipher/_raw_aes" + EXT, True),
        ("a native library of another package of its distribution", "lib", "kappa/util/_raw_cpuid" + EXT, True),
        ("a module of another distribution that an extension module imports from C", "app", "_nu_backend.pyc",
         True),
        ("its distribution's metadata", "app", "nu-1.dist-info/METADATA", True),
        ("a module of the standard library found with importlib.util.find_spec", "lib", "html/parser.pyc", True),
        ("a module found with pkgutil.get_loader", "app", "found_by_loader.pyc", True),
        ("a module of a package that lists __path__", "app", "plugs/one.pyc", True),
        ("a module of a package that lists the directory of __file__", "app", "plugs2/two.pyc", True),
        ("a module of a package that only extends __path__", "app", "nsx/other.pyc", False),
        ("a module of a package that lists its directory for sources, as its source", "app", "plugs3/three.py",
         True),
        ("its package's __init__, as its source", "app", "plugs3/__init__.py", True),
        ("a package that lists its directory for any module keeps bytecode only", "app", "plugs2/two.py", False),
        ("a module named relative to its package in a table", "app", "xi/_impl/local.pyc", True),
        ("a module of its own distribution named in full in a table", "app", "xi/sql/comparator.pyc", True),
        ("a module of that package that no string names", "app", "xi/sql/unnamed.pyc", False),
        ("a module of its own distribution named with an attribute ('xi.ext.Thing')", "app", "xi/ext.pyc", True),
        ("another distribution that it imports", "app", "pion/__init__.pyc", True),
        ("a module of another distribution named with an attribute ('stigma.plug.Extension')", "app",
         "stigma/plug.pyc", True),
        ("a module of another distribution named as a file's name ('stigma.txt')", "app", "stigma/txt.pyc", False),
        ("a top-level module of another distribution with a lowercase name after it ('taulib.load')", "app",
         "taulib.pyc", False),
        ("a module whose class a pickle of its package's data names (protocol 4)", "app", "pickler/dates.pyc", True),
        ("a module whose class a pickle of its package's data names (protocol 2)", "app", "pickler/plural.pyc",
         True),
        ("a module named by text that looks like a pickle's", "app", "pickler/unnamed.pyc", False),
        ("a top-level module of a distribution that its own requires, named alone", "app", "chi_theme/__init__.pyc",
         True),
        ("one of a distribution that it does not require", "app", "psi_other/__init__.pyc", False),
        ("one of a distribution that it requires only for an extra", "app", "extras_only/__init__.pyc", False),
        ("a module named by its package's name and its own, joined at run time", "app", "tabled/plugins/runner.pyc",
         True),
        ("a module of that package that no string names", "app", "tabled/plugins/other.pyc", False),
        ("a submodule of the standard library named in full", "lib", "wsgiref/headers.pyc", True),
        ("a module of the standard library with an attribute ('pydoc.render_doc')", "lib", "pydoc.pyc", False),
        ("a top-level module of its own distribution that it imports from C", "lib", "mu_helper__mypyc.pyc", True),
        ("the same, when its package's own code imports it first", "lib", "rho_helper__mypyc.pyc", True),
        ("what the source beside an extension module imports in a function", "lib", "sqlite3/__init__.pyc", True),
        ("the source beside an extension module, which the import never loads", "lib", "rho/_native2.pyc", False),
        ("an extension module of a shipped package built for another runtime", "lib",
         "gamma/_speed.cpython-399-x86_64-linux-gnu.so", False),
        ("a top-level one of a shipped distribution", "lib", "rho_helper__mypyc.cpython-399-x86_64-linux-gnu.so",
         False),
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
            # A package that lists its directory for sources: as one file, its
            # modules' bytecode, and their sources as files beside it.
            (("--layout", "onefile"), "app", "plugs3/three.pyc", True),
            (("--layout", "onefile"), "app", "plugs3/three.py", True),
            (("--include", "usespopen"), "lib", "subprocess.pyc", True),
            (("--include", "usesarchive"), "lib", "tarfile.pyc", True),
            (("--include", "popenbydefault"), "lib", "subprocess.pyc", True),
            (("--exclude", "beta"), "app", "beta-1.dist-info/METADATA", False),
            (("--exclude", "pkg.inner"), "app", "pkg/inner/deep.pyc", False),
            (("--distribution", "delta"), "app", "delta.pyc", True),
            (("--include", "gamma.build"), "app", "eta/__init__.pyc", True),
            (("--include", "gamma"), "lib", "gamma/__init__.pyi", True),
            (("--exclude", "_decimal"), "lib", "_pydecimal.pyc", True),
            (("--exclude", "pi_plug"), "app", "pi-1.dist-info/METADATA", False),
            (("--include", "tau"), "app", "tau.pyc", True),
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

    def test_a_console_script_of_a_distribution_without_a_record(self):
        # Debian removes RECORD: the walk then finds no module of the
        # distribution and drops it from the plan's distributions, and the
        # load check takes the entry point as the plan resolved it.
        top = tempfile.mkdtemp(dir=FIXTURE.dir.name)
        make_tree(top + "/site", {"rhopkg/__init__.py": "", "rhopkg/cli.py": "def main(): pass\n",
                                  "rho_tool-1.dist-info/METADATA": "Name: rho-tool\nVersion: 1\n",
                                  "rho_tool-1.dist-info/entry_points.txt": "[console_scripts]\nrho = rhopkg.cli:main\n"})
        options = command.parse(["assemble.py", "--only-used", "--site-packages", top + "/site", "--entry-point", "rho",
                                 os.path.join(FIXTURE.dir.name, "launcher"), "-", top + "/dest"])
        plan = reachable.prune(planned.plan_installation(options, "rho", 1, SUFFIXES), options, SUFFIXES)
        load_check.check_provided(plan, options, SUFFIXES)
        module, attrs, _ = load_check.target_of(options, plan)
        self.assertEqual((module, list(attrs)), ("rhopkg.cli", ["main"]))
        self.assertIn(("app", "rhopkg/cli.pyc"), names(plan))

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
                         "extension modules built for another runtime: 2 files, 8 bytes",
                         "not shipped: eta (by gamma.build, line 1, a module that came only with its package;"
                         " --include eta brings it)",
                         "plugin, shipped: pi_plug of pi 1 (group iota.checks, 6 bytes; --exclude pi_plug leaves it"
                         " out)",
                         "not shipped: tau (by sigma, line 12, in a function, of a distribution that the importer's"
                         " does not require; --include tau brings it)",
                         "fallback, not shipped: tau (by sigma, line 4, under except ImportError of what is shipped",
                         "came only with their package and import what nothing provides:\n"
                         "    gamma.needs_missing (nowhere_top, line 1)\n"]:
            self.assertIn(expected, text)
        self.assertLess(shipped, available)

    def test_the_code_that_uses_file_is_named_for_one_file(self):
        beside_file = FIXTURE.pruned().trimmed["beside_file"]
        self.assertEqual(beside_file, [("", ["lazy_mod"]), ("gamma 1", ["gamma.helpers"]),
                                       ("plugs 1", ["plugs2", "plugs3"])])
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            summary.print_beside_file(beside_file)
        self.assertRegex(out.getvalue(), r"uses __file__.*\n    the application: lazy_mod\n    gamma 1: gamma.helpers\n"
                                         r"    plugs 1: plugs2, plugs3\n$")


class WhyTest(unittest.TestCase):
    """--why NAME: the chain that brought a module or a distribution in, or
    the rule that left it out."""

    CASES = [
        # (what, extra options, name, the summary's line after "why NAME: ")
        ("through two steps", (), "pkg.inner.deep", "__startup__ line 5 -> pkg.sub line 2 -> pkg.inner.deep"),
        ("through a rule of a package that imports by names it makes", (), "dyn.a",
         "__startup__ line 7 -> usesdist line 2 -> dyn line 3 (an import by a name made at run time: its package"
         " comes whole) -> dyn.a"),
        ("through a string constant", (), "xi.sql.comparator",
         "__startup__ line 12 -> xi (a string constant of it names it) -> xi.sql.comparator"),
        ("a plugin", (), "iota.check",
         "iota.check (a plugin that iota's entry points name in group iota.checks, which shipped code names)"),
        ("a plugin that its own distribution declares", (), "pi",
         "distribution pi 1 ships for pi_plug: pi_plug (a plugin that pi's entry points name in group iota.checks,"
         " which shipped code names)"),
        ("in a function, of a distribution not required", (), "tau",
         "not shipped: sigma line 12 imports it in a function, of a distribution that the importer's does not"
         " require; --include tau brings it"),
        ("through an extension module's package", (), "gamma.helpers",
         "__startup__ line 7 -> usesdist line 1 -> alpha line 1 -> alpha.core line 1 -> gamma._speed (an"
         " extension module, whose package comes whole) -> gamma.helpers"),
        ("brought by --include", ("--include", "gamma.build"), "eta", "gamma.build (--include gamma.build) -> eta"),
        ("left out by --exclude", ("--exclude", "beta"), "beta", "left out by --exclude beta"),
        ("a submodule of what --exclude leaves out", ("--exclude", "pkg.inner"), "pkg.inner.deep",
         "left out by --exclude pkg.inner"),
        ("a fallback not followed", (), "_pydecimal",
         "not shipped: decimal line %d imports it as the fallback, under except ImportError, of what is shipped;"
         " --include _pydecimal brings it"),
        ("an optional import of another distribution", (), "zeta",
         "not shipped: usesdist line 11 imports it under except ImportError, an optional import of another"
         " distribution; --include zeta brings it"),
        ("imported by a module that came only with its package", (), "eta",
         "not shipped: gamma.build line 1 imports it, a module that came only with its package; --include eta"
         " brings it"),
        ("code for another platform", (), "winonly",
         "not shipped: platformish line 3 imports it in code that never runs here (for another platform, or under"
         " if __name__ == '__main__'); --include winonly brings it"),
        ("a test module", (), "alpha.tests.test_x",
         "left out: a test module of its distribution; --with-tests ships it"),
        ("in a function of the standard library that nothing uses", (), "subprocess",
         "not shipped: os line %d imports it in popen(), which no code shipped uses; --include subprocess brings it"),
        ("a module that imports what nothing provides", (), "gamma.needs_missing",
         "left out: it came only with its package and imports nowhere_top (line 1), which nothing provides"),
        ("a module nothing imports", (), "pkg.unused", "not shipped: no module shipped imports it; --include"
                                                       " pkg.unused brings it"),
        ("a distribution shipped, by its name in any case", (), "NU",
         "distribution nu 1 ships for _nu_backend: __startup__ line 11 -> mu._native (importing its package's"
         " extension modules imports it) -> _nu_backend"),
        ("a distribution left out", (), "omicron",
         "distribution omicron 1 not shipped: its module omicron_cli: no module shipped imports it; --include"
         " omicron_cli brings it"),
        ("an unknown name", (), "nosuch", "no module or distribution of that name is in the plan"),
    ]

    def test_cases(self):
        by_options = {}
        for _, extra, name, _ in self.CASES:
            by_options.setdefault(extra, []).append(name)
        lines = {}
        for extra, whys in by_options.items():
            args = [a for name in whys for a in ("--why", name)]
            lines[extra] = FIXTURE.pruned(*extra, *args).trimmed["why"]
            self.assertEqual(len(lines[extra]), len(whys), lines[extra])
        for what, extra, name, expected in self.CASES:
            with self.subTest(what):
                got = lines[extra][by_options[extra].index(name)]
                if "%d" in expected:
                    self.assertRegex(got, "^" + re.escape("why %s: %s" % (name, expected)).replace("%d", r"\d+") + "$")
                else:
                    self.assertEqual(got, "why %s: %s" % (name, expected), "--only-used %s --why %s" % (
                        " ".join(extra), name))

    def test_the_summary_ends_with_them(self):
        plan = FIXTURE.pruned("--why", "nosuch")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            summary.print_summary("dest", plan, None)
        self.assertTrue(out.getvalue().endswith(
            "  why nosuch: no module or distribution of that name is in the plan\n"), out.getvalue()[-300:])

    def test_refused_without_only_used(self):
        err = io.StringIO()
        with contextlib.redirect_stderr(err), self.assertRaises(SystemExit):
            command.parse(["assemble.py", "--why", "yaml", "launcher", "app", "dest"])
        self.assertIn("--why tells what --only-used shipped or left out", err.getvalue())


class StringsTest(unittest.TestCase):
    """The strings that the bytecode holds, as this runtime compiles them:
    each runtime keeps some only inside tuple or frozenset constants."""

    FORMS = [
        # (form, source, string)
        ("a default argument", "def f(a='one', b='two'): pass\n", "two"),
        ("a default argument of a method", "class C:\n    def f(self, a='one'): pass\n", "one"),
        ("a keyword-only default", "def f(*, k='kw'): pass\n", "kw"),
        ("a lambda's default", "f = lambda a='lam': a\n", "lam"),
        ("a frozenset of a tuple", "S = frozenset(('fs1', 'fs2'))\n", "fs2"),
        ("a set literal", "S = {'s1', 's2', 's3'}\n", "s3"),
        ("a test against a set literal", "def f(x):\n    return x in {'in1', 'in2'}\n", "in2"),
        ("a tuple of names", "def f(o):\n    return [getattr(o, n) for n in ('t1', 't2')]\n", "t1"),
        ("nested tuples", "T = (('n1', 1), ('n2', 2))\n", "n2"),
        ("__all__", "__all__ = ['a1', 'a2', 'a3']\n", "a3"),
        ("a call's keyword default", "def f(g=dict(k=('deep',))): pass\n", "deep"),
    ]

    def test_forms(self):
        for form, source, string in self.FORMS:
            with self.subTest(form):
                code = compile(source, "m", "exec", dont_inherit=True)
                self.assertIn(string, reachable.strings_of(code), "%s: %r holds %r" % (form, source, string))
                _, _, used = imports.imports_of(code)
                self.assertIn(string, set().union(*used.values()), "%s: %r names %r" % (form, source, string))


class LeftOutTest(unittest.TestCase):
    def test_the_hint_lists_a_package_left_out_for_its_modules(self):
        # The hook matches every package of a missing name: "xml" covers
        # xml.dom, never xmlrpc.
        self.assertEqual(left_out.outermost(["xml", "xml.dom", "xml.dom.minidom", "xmlrpc", "zoneinfo._common"]),
                         ["xml", "xmlrpc", "zoneinfo._common"])

    def test_the_hint_names_a_module_left_out(self):
        # The hook under this interpreter, with the list of what was left
        # out beside a package that was shipped without one of its modules.
        top = tempfile.mkdtemp(dir=FIXTURE.dir.name)
        make_tree(top, {"pkg/__init__.py": "", left_out.LIST_NAME: "gone\npkg.sub\n"})
        hint = ": the packager left out the module %s (--only-used); --include %s brings it\n"
        cases = [
            ("import gone", "gone"),
            ("import gone.deeper", "gone"),
            # An import from a package that did not find a module of it.
            ("from pkg import sub", "pkg.sub"),
            ("from pkg import other", None),
            ("try:\n    import gone\nexcept ImportError as e:\n    raise RuntimeError('needs gone') from e", "gone"),
            ("raise ValueError('x')", None),
        ]
        for code, named in cases:
            with self.subTest(code):
                # The hook reads its list through the loader of the module
                # it was added to, as encodings' loader reads it in a one file.
                program = ("import importlib.machinery\n__loader__ = importlib.machinery.SourceFileLoader("
                           "'encodings', %r)\n%s\nimport sys\nsys._stdlib_dir = sys.path[0] = %r\n%s\n") % (
                    top + "/pkg/__init__.py", left_out.HINT.decode(), top, code)
                done = subprocess.run([sys.executable, "-I", "-S", "-c", program], stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("Traceback (most recent call last):", done.stderr)
                if named:
                    self.assertTrue(done.stderr.endswith("\n-c" + hint % (named, named)), done.stderr)
                else:
                    self.assertNotIn("the packager left out", done.stderr)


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
    """--check runs a copy of the installation and refuses a run that ends
    with a traceback, showing it, with the --include of what --only-used
    left out."""

    def staging(self, errors, status, script):
        """Returns a staging directory whose launcher, tool, writes errors
        to standard error, HERE in them standing for its directory, and
        ends with status, or runs script instead when given."""
        staging = tempfile.mkdtemp(dir=FIXTURE.dir.name)
        with open(os.path.join(staging, "errors"), "w") as f:
            f.write(errors)
        with open(os.path.join(staging, "tool"), "w") as f:
            f.write("#!/bin/sh\n" + (script or 'here=$(dirname "$0")\nsed "s|HERE|$here|" "$here/errors" >&2\n'
                                                'exit %d\n' % status))
        os.chmod(os.path.join(staging, "tool"), 0o755)
        return staging

    def test_cases(self):
        frame = 'Traceback (most recent call last):\n  File "HERE/lib/app/m.py", line 1, in <module>\n'
        shown = ':\n  Traceback \\(most recent call last\\):\n    File "/dest/lib/app/m.py", line 1, in <module>\n  '
        missing = (frame + "ModuleNotFoundError: No module named 'xmlrpc'\n"
                   "tool: the packager left out the module xmlrpc (--only-used); --include xmlrpc brings it\n")
        cannot = frame + "ImportError: cannot import name 'client' from 'xmlrpc' (HERE/lib/xmlrpc/__init__.pyc)\n"
        chained = (frame + "KeyError: 'k'\n\nDuring handling of the above exception, another exception occurred:\n\n"
                   'Traceback (most recent call last):\n  File "x", line 2, in f\nRuntimeError: no\nsecond line\n')
        group = ('  + Exception Group Traceback (most recent call last):\n  |   File "x", line 1\n'
                 '  | ExceptionGroup: two (2 sub-exceptions)\n  +-+---- 1 ----\n    | ValueError: a\n')
        cases = [
            # (standard error, status, or a script instead, what --only-used
            # left out, the refusal expected or None)
            (missing, 1, None, {"xmlrpc"},
             "^--check -v: the run ended with ModuleNotFoundError: No module named 'xmlrpc'; --include xmlrpc "
             "would bring it \\(status 1\\)" + shown + "ModuleNotFoundError: No module named 'xmlrpc'$"),
            (missing, 1, None, set(), "^--check -v: the run ended with ModuleNotFoundError: No module named "
                                      "'xmlrpc' \\(status 1\\)" + shown),
            # A name that an import from a package did not find: a module
            # of it that was left out.
            (cannot, 255, None, {"xmlrpc.client"},
             "^--check -v: the run ended with ImportError: cannot import name 'client' from 'xmlrpc' "
             "\\(/dest/lib/xmlrpc/__init__.pyc\\); --include xmlrpc.client would bring it \\(status 255\\)" + shown),
            # A traceback of any exception, chained or in a group.
            (frame + "ValueError: no\n", 255, None, set(), "^--check -v: the run ended with ValueError: no "
                                                           "\\(status 255\\)" + shown + "ValueError: no$"),
            (chained, 255, None, set(), "^--check -v: the run ended with RuntimeError: no \\(status 255\\):\n"
                                        "  Traceback.*\n    File \"x\", line 2, in f\n  RuntimeError: no\n  second line$"),
            (group, 255, None, set(), "^--check -v: the run ended with ExceptionGroup: two \\(2 sub-exceptions\\) "
                                      "\\(status 255\\):\n    \\+ Exception Group"),
            ("Fatal Python error: init_fs_encoding: failed\n", 1, None, set(),
             "^--check -v: the run ended with Fatal Python error: init_fs_encoding: failed \\(status 1\\)"),
            ("", 0, "kill -SEGV $$\n", set(), "^--check -v: the run was killed by SIGSEGV$"),
            ("", 0, "sleep 30\n", set(), "^--check -v: the run did not end within 1 seconds$"),
            # A failure without a traceback is the application's answer, and
            # a traceback that it printed and went on from is no failure.
            ("ValueError: no\n", 1, None, set(), None),
            (frame + "ValueError: no\n", 0, None, set(), None),
            ("", 0, None, set(), None),
        ]
        limit = checking.TIME_LIMIT
        checking.TIME_LIMIT = 1
        self.addCleanup(setattr, checking, "TIME_LIMIT", limit)
        for errors, status, script, dropped, expected in cases:
            with self.subTest(errors=errors, status=status, script=script):
                staging = self.staging(errors, status, script)
                before = sorted(os.listdir(FIXTURE.dir.name))
                try:
                    checking.check_runs(staging, "tool", [("-v", ["-v"])], dropped, "/dest")
                    got = None
                except Refusal as e:
                    got = str(e)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertRegex(got or "", expected)
                # The copy that it ran is gone.
                self.assertEqual(sorted(os.listdir(FIXTURE.dir.name)), before)


if __name__ == "__main__":
    unittest.main()
