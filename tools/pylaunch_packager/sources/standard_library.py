"""The interpreter's standard library, its modules and data files."""

import os
import stat
import sysconfig

from .application import APP_SKIPPED_SUFFIXES


# Parts of the standard library that an application started this way cannot
# use or does not ship.
STDLIB_SKIPPED_DIRS = {"site-packages", "dist-packages", "lib-dynload", "__pycache__",
                       "idlelib", "tkinter", "turtledemo", "ensurepip"}


# The standard library's tests, and the test data of its frozen modules.
STDLIB_TEST_DIRS = {"test", "tests", "idle_test", "__phello__"}


STDLIB_TEST_FILES = {"__hello__.py", "__hello_only__.py"}


def stdlib_skips(with_tests):
    def skip_dir(name, root):
        return (name in STDLIB_SKIPPED_DIRS or name.startswith("config-")
                or (not with_tests and name in STDLIB_TEST_DIRS))

    def skip_file(name, root):
        return (name.endswith(APP_SKIPPED_SUFFIXES)
                or (not with_tests and root == "." and name in STDLIB_TEST_FILES))
    return skip_dir, skip_file


def stdlib_files(top, skip_dir, skip_file):
    """Returns [(path, name, stat, None)] for the standard library's files below
    top. The runtime's own tree is trusted: links are followed wherever they
    lead (Debian links sitecustomize.py to /etc), but only regular files are
    taken."""
    files = []
    for root, dirs, names in os.walk(top):
        relative_root = os.path.relpath(root, top)
        dirs[:] = sorted(d for d in dirs if not skip_dir(d, relative_root))
        for name in sorted(names):
            if skip_file(name, relative_root):
                continue
            path = os.path.join(root, name)
            try:
                st = os.stat(path)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode):
                files.append((os.path.realpath(path), os.path.relpath(path, top).replace(os.sep, "/"), st, None))
    return files


def files(with_tests):
    """Returns the entries of the interpreter's standard library (with its
    tests when with_tests)."""
    skip_dir, skip_file = stdlib_skips(with_tests)
    return stdlib_files(sysconfig.get_paths()["stdlib"], skip_dir, skip_file)
