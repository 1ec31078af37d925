"""The runtime's own extension modules (its lib-dynload)."""

import os
import sysconfig


# Extension modules that only the runtime's own tests use.
TEST_EXTENSIONS = ("_test", "xxlimited", "_xxtestfuzz", "_ctypes_test")


# Extension modules of the packages left out above (and their X11 libraries).
SKIPPED_EXTENSIONS = ("_tkinter",)


def stdlib_extension_files(with_tests, suffix):
    dynload = sysconfig.get_config_var("DESTSHARED")
    files = []
    for entry in sorted(os.listdir(dynload)):
        if not entry.endswith(suffix) or entry.startswith(SKIPPED_EXTENSIONS) \
                or (not with_tests and entry.startswith(TEST_EXTENSIONS)):
            continue
        path = os.path.realpath(os.path.join(dynload, entry))
        files.append((path, entry, os.stat(path), None))
    return files


def files(with_tests, suffix):
    """Returns the entries of the runtime's extension modules with suffix."""
    return stdlib_extension_files(with_tests, suffix)
