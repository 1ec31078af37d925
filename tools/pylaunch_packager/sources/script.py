"""A script given as the application (APP a file): the script itself, as
the module __script__ that the startup runs as __main__, and the modules
beside it that its imports reach, as the interpreter finds them in the
script's directory, first on its search path."""

import os

from ..entries import top_level
from ..imports import imports_of
from ..refusal import Refusal, shown
from ..trees import read_checked, tree_files
from .application import app_skip_dir, app_skip_file
from .runtime_modules import NEEDED_AT_START, PRIVATE_PREFIX

# The module that the script becomes; the startup names it.
SCRIPT_MODULE = "__script__"
# The startup put beside it (installed/startups/script.py).
STARTUP = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "installed", "startups",
                       "script.py")


def default_name(path):
    """Returns the installation's NAME for the script path: its file's name
    without .py."""
    name = os.path.basename(path)
    return name[:-3] if name.endswith(".py") and len(name) > 3 else name


def imported_tops(entry, as_main):
    """Returns the top-level names that the module of entry imports
    absolutely, its if __name__ == "__main__": block included when as_main;
    none when it does not compile (the plan refuses it then)."""
    path, _, st, top = entry
    try:
        code = compile(read_checked(path, st, top), path, "exec", dont_inherit=True)
    except (SyntaxError, ValueError):
        return set()
    found = imports_of(code, main=as_main)[0]
    return {i.name.split(".")[0] for i in found if not i.level and i.name}


def sibling(directory, top, suffixes):
    """Returns the entries of the module or package top in directory, as
    the interpreter's finder takes it there (a package, then an extension
    module, then a source, then a directory as a namespace package), or
    None."""
    package = os.path.join(directory, top)
    names = [top] if os.path.isfile(os.path.join(package, "__init__.py")) else []
    names += [top + s for s in list(suffixes) + [".py"]] + [top]
    for name in names:
        path = os.path.join(directory, name)
        if os.path.isdir(path) if name == top else os.path.isfile(path):
            return tree_files(directory, name, app_skip_dir, app_skip_file)
    return None


def files(path, suffixes):
    """Returns the entries of the script path (named __script__.py) and of
    the modules and packages beside it that its imports reach, and theirs,
    with names relative to its directory (that of the file a link leads
    to, as the interpreter takes it); refuses a name that the runtime
    imports while it starts."""
    real = os.path.realpath(path)
    directory = os.path.dirname(real)
    script = tree_files(directory, os.path.basename(real))
    entries = [(script[0][0], SCRIPT_MODULE + ".py") + script[0][2:]]
    pending, seen = sorted(imported_tops(entries[0], True)), set()
    while pending:
        top = pending.pop(0)
        if top in seen or top == "__main__":
            continue
        seen.add(top)
        found = sibling(directory, top, suffixes)
        if not found:
            continue
        if top in NEEDED_AT_START or top.startswith(PRIVATE_PREFIX):
            raise Refusal("%s: the runtime's own %s cannot be replaced; rename the script's module"
                          % (shown(os.path.join(directory, top_level(found[0][1]))), top))
        entries += found
        for entry in found:
            if entry[1].endswith(".py"):
                pending += sorted(imported_tops(entry, False) - seen)
    return entries
