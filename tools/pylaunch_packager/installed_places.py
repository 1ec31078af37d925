"""The lines added to the standard library's sysconfig and gettext in every
installation: each hands its own namespace to pylaunch_paths (installed/),
which gives it the installation's places where the prefixes are empty; and
those added to importlib.metadata in the archive layout, which hand its
namespace to pylaunch_archive."""

import os

# The module's source (a package from 3.13 on) and the function it calls.
_CALLS = ((("sysconfig.py", "sysconfig/__init__.py"), "place_sysconfig"), (("gettext.py",), "place_gettext"))


def additions(stdlib_dir):
    """Returns {real path of a source of stdlib_dir: the text added to it}."""
    added = {}
    for names, function in _CALLS:
        for name in names:
            path = os.path.join(stdlib_dir, *name.split("/"))
            if os.path.isfile(path):
                added[os.path.realpath(path)] = (
                    "\n\n# Added by assemble.py: paths in the installation, not relative to the working directory.\n"
                    "from pylaunch_paths import %s as _pylaunch_place\n"
                    "_pylaunch_place(globals())\n"
                    "del _pylaunch_place\n" % function).encode()
                break
    return added


# importlib.metadata in the archive layout: the archive's distributions are
# found from the directory that zipimport has read.
ARCHIVE_METADATA = (
    b"\n\n# Added by assemble.py: an archive's distributions listed from zipimport's directory.\n"
    b"from pylaunch_archive import place_metadata as _pylaunch_place\n"
    b"_pylaunch_place(globals())\n"
    b"del _pylaunch_place\n")
