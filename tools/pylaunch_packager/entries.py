"""Entries of a tree: (path, name, stat, top), name relative to the tree
with '/', and what their names say of them."""

import re


def top_level(name):
    return name.split("/", 1)[0]


SHARED_LIBRARY = re.compile(r"\.so(\.[0-9]+)*$")


def holding_extensions(files, suffixes):
    """Returns the top-level names (packages, modules, a wheel's numpy.libs)
    of files that hold an extension module or a shared library: neither can
    be loaded from an archive."""
    return {top_level(f[1]) for f in files if f[1].endswith(suffixes) or SHARED_LIBRARY.search(f[1])}
