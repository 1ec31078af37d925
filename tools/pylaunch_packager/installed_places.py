"""The lines added to the standard library's modules in an installation,
each an import of a module of the launcher's own (installed/): sysconfig and
gettext hand their namespace to pylaunch_paths, which gives them the
installation's places where the prefixes are empty; encodings, which the
runtime imports first, imports pylaunch_frame_names, which names the
installation's code after its place; with --portable, ssl imports
pylaunch_ssl, which adds the running system's certificates; in the archive
layout importlib.metadata hands its namespace to pylaunch_archive."""

import os

# The module's source (a package from 3.13 on) and the function it calls.
_CALLS = ((("sysconfig.py", "sysconfig/__init__.py"), "place_sysconfig"), (("gettext.py",), "place_gettext"))
FRAME_NAMES = (b"\n\n# Added by assemble.py: the installation's code named after its place.\n"
               b"import pylaunch_frame_names\n")
PORTABLE_SSL = (b"\n\n# Added by assemble.py --portable: the running system's certificates too.\n"
                b"import pylaunch_ssl\n")
# importlib.metadata in the archive layout: the archive's distributions are
# found from the directory that zipimport has read.
ARCHIVE_METADATA = (
    b"\n\n# Added by assemble.py: an archive's distributions listed from zipimport's directory.\n"
    b"from pylaunch_archive import place_metadata as _pylaunch_place\n"
    b"_pylaunch_place(globals())\n"
    b"del _pylaunch_place\n")


def additions(stdlib_dir, portable=False, onefile=False, archive=False):
    """Returns {real path of a source of stdlib_dir: the text added to it}
    for an installation made with --portable or not, as one file or not, in
    the archive layout or not: a one file's importer names its modules
    itself, and its encodings imports nothing more."""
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
    if not onefile:
        added[os.path.realpath(os.path.join(stdlib_dir, "encodings", "__init__.py"))] = FRAME_NAMES
    if portable:
        added[os.path.realpath(os.path.join(stdlib_dir, "ssl.py"))] = PORTABLE_SSL
    if archive:
        added[os.path.realpath(os.path.join(stdlib_dir, "importlib", "metadata", "__init__.py"))] = ARCHIVE_METADATA
    return added
