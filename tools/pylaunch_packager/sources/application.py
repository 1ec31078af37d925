"""The application's tree (APP_DIR, with its __startup__.py)."""

import os

from ..entries import top_level
from ..refusal import Refusal, shown
from ..trees import tree_files
from .runtime_modules import NEEDED_AT_START, PRIVATE_PREFIX, is_module_file, module_name


# Never part of an application's tree or of a distribution.
APP_SKIPPED_DIRS = {"__pycache__", ".git", ".hg", ".svn"}


APP_SKIPPED_SUFFIXES = (".pyc", ".pyo")


def app_skip_dir(name, _root=None):
    return name in APP_SKIPPED_DIRS


def app_skip_file(name, _root=None):
    return name.endswith(APP_SKIPPED_SUFFIXES)


def files(app_dir):
    """Returns the entries of the application's tree. Its modules shadow
    everything else, the standard library's too, but not what the runtime
    imports while it starts nor its private build description: those it
    refuses, naming the file."""
    return checked(app_dir, tree_files(app_dir, "", app_skip_dir, app_skip_file))


def checked(app_dir, entries):
    """Returns the entries of app_dir, refusing a module that replaces one
    that the runtime needs (files)."""
    # A directory of data files of that name replaces nothing.
    for top in sorted({top_level(f[1]) for f in entries if is_module_file(f[1])}):
        name = module_name(top)
        if name in NEEDED_AT_START or name.startswith(PRIVATE_PREFIX):
            raise Refusal("%s: the runtime's own %s cannot be replaced (%s); rename the application's"
                          % (shown(os.path.join(app_dir, top)), name,
                             "it imports it while it starts" if name in NEEDED_AT_START
                             else "sysconfig reads the runtime's build from it"))
    return entries
