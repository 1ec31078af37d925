"""What the runtime imports that no bytecode shows: the modules it needs
to start, and those that its extension modules import from C."""

import _imp
import os
import re
import signal
import subprocess
import sys
import sysconfig

# Run in a fresh interpreter for each extension module: the modules of the
# standard library's files (neither built in nor frozen, which every
# installation has) that importing it brings.
MEASURE = """import sys
before = set(sys.modules)
import %s
for name in sorted(set(sys.modules) - before):
    spec = getattr(sys.modules[name], "__spec__", None)
    if spec is not None and (spec.origin or "").endswith(".py") and spec.loader.__class__.__name__ != "FrozenImporter":
        print(name)
"""

# What importing each of the runtime's extension modules imports from C, as
# measured() gives it for each runtime; a build that leaves modules out
# imports fewer (Debian's 3.11 builds _elementtree and _pickle in).
FROM_C = {
    "3.11": {
        "_asyncio": ["asyncio", "asyncio.base_futures", "asyncio.base_tasks", "asyncio.coroutines",
                     "asyncio.events", "asyncio.exceptions", "inspect", "traceback", "weakref"],
        "_curses_panel": [],
        "_decimal": ["collections", "numbers"],
        "_elementtree": ["copy", "xml.etree.ElementPath"],
        "_pickle": ["_compat_pickle", "copyreg", "functools", "types"],
        "_sqlite3": ["collections", "functools", "types"],
        "_testbuffer": ["struct"],
        "_zoneinfo": ["datetime", "sysconfig", "zoneinfo", "zoneinfo._common", "zoneinfo._tzpath", "weakref"],
        "array": ["collections"],
    },
}
FROM_C["3.12"] = FROM_C["3.11"]
FROM_C["3.13"] = FROM_C["3.11"]
# Measured on Debian's builds, with what the modules above import in turn.
FROM_C["3.14"] = {
    "_asyncio": ["_colorize", "_opcode_metadata", "_py_warnings", "_weakrefset", "annotationlib",
                "ast", "asyncio", "asyncio.base_events", "asyncio.base_futures",
                "asyncio.base_subprocess", "asyncio.base_tasks", "asyncio.constants",
                "asyncio.coroutines", "asyncio.events", "asyncio.exceptions",
                "asyncio.format_helpers", "asyncio.futures", "asyncio.graph", "asyncio.locks",
                "asyncio.log", "asyncio.mixins", "asyncio.protocols", "asyncio.queues",
                "asyncio.runners", "asyncio.selector_events", "asyncio.sslproto",
                "asyncio.staggered", "asyncio.streams", "asyncio.subprocess", "asyncio.taskgroups",
                "asyncio.tasks", "asyncio.threads", "asyncio.timeouts", "asyncio.transports",
                "asyncio.trsock", "asyncio.unix_events", "base64", "collections", "concurrent",
                "concurrent.futures", "concurrent.futures._base", "contextlib", "contextvars",
                "copy", "copyreg", "dataclasses", "dis", "enum", "functools", "heapq", "importlib",
                "inspect", "keyword", "locale", "logging", "opcode", "operator", "re",
                "re._casefix", "re._compiler", "re._constants", "re._parser", "reprlib",
                "selectors", "signal", "socket", "ssl", "string", "struct", "subprocess",
                "textwrap", "threading", "token", "tokenize", "traceback", "types", "warnings",
                "weakref"],
    "_decimal": ["collections", "keyword", "numbers", "operator", "reprlib"],
    "_sqlite3": ["collections", "functools", "keyword", "operator", "reprlib", "types"],
    "_testbuffer": ["struct"],
    "_zoneinfo": ["_sysconfigdata__linux_x86_64-linux-gnu", "_weakrefset", "datetime", "importlib",
                 "struct", "sysconfig", "threading", "types", "weakref", "zoneinfo",
                 "zoneinfo._common", "zoneinfo._tzpath"],
}
# 3.15 builds _asyncio in.
FROM_C["3.15"] = {name: imported for name, imported in FROM_C["3.14"].items() if name != "_asyncio"}

# Imported from C only when a function runs, which importing does not show.
WHEN_CALLED = {"time": ["_strptime"], "_datetime": ["_strptime"], "_elementtree": ["xml.etree.ElementPath"],
               "_pickle": ["copyreg", "_compat_pickle"], "_codecs": ["encodings"], "_io": ["encodings"],
               "_warnings": ["warnings"]}


def measured(python=sys.executable):
    """Returns {extension module: [module]} of what importing each of the
    runtime's extension modules (of python) imports of the standard library's
    files, each in a fresh interpreter without site."""
    dynload = sysconfig.get_config_var("DESTSHARED")
    suffix = _imp.extension_suffixes()[0]
    found = {}
    for entry in sorted(os.listdir(dynload)):
        if not entry.endswith(suffix):
            continue
        name = entry[:-len(suffix)]
        try:
            done = subprocess.run([python, "-I", "-S", "-c", MEASURE % name], capture_output=True, text=True,
                                  timeout=60, start_new_session=True)
        except subprocess.TimeoutExpired:
            continue
        if done.returncode == 0 and done.stdout.split():
            found[name] = done.stdout.split()
    return found


# The standard library's imports by names it makes at run time: when the
# module on the left is shipped, so is what it may import that way ("*":
# every module whose name starts so).
STDLIB_DYNAMIC = {
    "encodings": ["encodings.*"],                       # codecs are looked up by name
    "sysconfig": ["_sysconfigdata*"],                   # named after the build
    "multiprocessing": ["multiprocessing.*"],           # start methods, reducers, children's modules
    "logging.config": ["logging.handlers"],             # handlers named in a configuration
    "pickle": ["copyreg", "_compat_pickle"],
    "dbm": ["dbm.gnu", "dbm.ndbm", "dbm.dumb"],         # tried in turn by name
    "xml.sax": ["xml.sax.expatreader"],                 # the default parser, by name
    "xml.dom.domreg": ["xml.dom.minidom"],
    "locale": ["encodings"],
}

# From 3.13 an uncaught exception is printed by traceback, when it imports.
PRINTING = ["traceback"] if sys.version_info >= (3, 13) else []

# Run by the interpreter without site: what the runtime imports to start.
STARTED = "import sys; print(' '.join(sys.modules))"

_measured = None


def from_c(name):
    """Returns what the runtime's extension module name imports from C: the
    table's for this runtime, or measured for one the table does not know."""
    global _measured
    version = "%d.%d" % sys.version_info[:2]
    if version in FROM_C:
        return FROM_C[version].get(name, []) + WHEN_CALLED.get(name, [])
    if _measured is None:
        _measured = measured()
    return _measured.get(name, []) + WHEN_CALLED.get(name, [])


def startup_modules():
    """Returns the modules that the runtime imports while it starts, as this
    interpreter (the runtime's own) imports them without site, and those it
    needs to report an uncaught exception."""
    done = subprocess.run([sys.executable, "-I", "-S", "-c", STARTED], capture_output=True, text=True,
                          timeout=60, start_new_session=True)
    return done.stdout.split() + PRINTING


# Run in a fresh interpreter of the runtime, with the installation's search
# path before the standard library: imports the extension modules of one
# package in turn (each one's package first, as its Python code is read),
# and tells after each the modules that creating or executing any extension
# module of the installation brought, whoever imported it: a package's own
# Python code may import its extension modules before the loop reaches them
# (charset_normalizer's __init__ imports its compiled modules, whose C code
# imports mypyc's helper). A module's own output is told apart by the mark.
IMPORTING = """import _imp, importlib, sys
sys.path[:0] = places = %r
found = set()
def recording(make):
    def recorded(what, *rest):
        before = set(sys.modules)
        try:
            return make(what, *rest)
        finally:
            origin = getattr(what, "origin", None) or getattr(getattr(what, "__spec__", None), "origin", None) or ""
            if any(origin.startswith(place.rstrip("/") + "/") for place in places):
                found.update(set(sys.modules) - before)
    return recorded
_imp.create_dynamic = recording(_imp.create_dynamic)
_imp.exec_dynamic = recording(_imp.exec_dynamic)
for name in %r:
    parent = name.rpartition(".")[0]
    try:
        if parent:
            importlib.import_module(parent)
    except BaseException:
        pass
    try:
        importlib.import_module(name)
    except BaseException:
        pass
    sys.__stdout__.write("%s " + " ".join(sorted(found)) + "\\n")
    sys.__stdout__.flush()
"""
MARK = "pylaunch-imported:"

# What imported_from_c found, by (search path, modules).
_imported = {}


def imported_from_c(names, path):
    """Returns the modules that the installation's extension modules import
    as they are made, while the extension modules names (of one package)
    are imported with path as the installation's search path: the modules
    that their C code imports (cffi's backend, mypyc's helper module, what
    Cython or pybind11 code imports as it starts), which no bytecode shows. Each set is measured once per run, in
    a child of its own session with standard input empty and a time limit,
    all of whose processes are ended; what it told before a failure or the
    limit counts."""
    key = (tuple(path), tuple(names))
    if key not in _imported:
        process = subprocess.Popen([sys.executable, "-I", "-S", "-c", IMPORTING % (list(path), list(names), MARK)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True, errors="replace", start_new_session=True)
        try:
            out, _ = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, _ = process.communicate()
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        found = set()
        for line in out.splitlines():
            if line.startswith(MARK):
                found.update(line[len(MARK):].split())
        _imported[key] = sorted(found)
    return _imported[key]


# A private name as C code spells it: a function of a module that the
# runtime calls by name (warnings._showwarnmsg, _strptime._strptime_datetime).
PRIVATE_NAME = re.compile(rb"(?<![A-Za-z0-9_])_[A-Za-z0-9_]*[A-Za-z0-9]")


def names_from_c(paths):
    """Returns the private names that the bytes of the runtime's C code hold
    (the launcher, which carries the runtime, and its extension modules):
    those that C may call by name. None when one cannot be read, as then
    any private function may be."""
    names = set()
    for path in paths:
        try:
            with open(path, "rb") as f:
                names.update(m.decode() for m in PRIVATE_NAME.findall(f.read()))
        except OSError:
            return None
    return names
