"""The top-level names of the runtime's own modules, which the
distributions of a site do not replace, and those that the application may
not replace either."""

import importlib.machinery
import os
import sys
import sysconfig

from . import support


# The build description that sysconfig imports by a name of its own making
# (_sysconfigdata_{abiflags}_{platform}_{multiarch}): never a site's.
PRIVATE_PREFIX = "_sysconfigdata"


# What the runtime imports from the search path while it initialises,
# before the application's startup runs (the rest it has built in or frozen).
NEEDED_AT_START = {"encodings"}


def module_name(entry):
    """Returns the module that a top-level entry of a tree is (its name
    without .py or an extension suffix), or the entry itself."""
    for suffix in [".py"] + importlib.machinery.EXTENSION_SUFFIXES:
        if entry.endswith(suffix):
            return entry[:-len(suffix)]
    return entry


def is_module_file(name):
    """Returns whether the import system takes the file name for a module's."""
    return module_name(name) != name


def runtime_modules():
    """Returns {top-level name: what holds it} of the runtime's modules:
    its built-ins, the standard library's modules and packages and its
    extension modules, whether the installation takes them or not (an
    interpreter finds them before a site's), and the launcher's own."""
    names = set(sys.builtin_module_names) | set(sys.stdlib_module_names)
    for top in (sysconfig.get_paths()["stdlib"], sysconfig.get_config_var("DESTSHARED")):
        try:
            entries = os.listdir(top)
        except (OSError, TypeError):
            continue
        names |= {module_name(e) for e in entries if module_name(e).isidentifier()}
    held = {name: "the standard library" for name in names}
    held.update((module_name(f[1]), "the launcher") for f in support.files())
    return held


def held_by_runtime(name, held):
    """Returns what of the runtime holds the module name (held as
    runtime_modules returns), or None."""
    if name.startswith(PRIVATE_PREFIX):
        return "the standard library"
    return held.get(name)
