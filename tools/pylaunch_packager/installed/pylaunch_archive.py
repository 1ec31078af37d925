"""Finds the distributions of an archive on the search path from the
directory that zipimport has already read.

The assembler puts this module into an installation of the archive layout
and ends its importlib.metadata with a call of place_metadata on that
module's namespace. importlib.metadata lists a zip on the search path
through zipfile, which reads the archive's whole central directory once
more, member by member, in Python code, and gives each distribution a
zipfile.Path whose name ends in a slash, so that the distribution's name
is then parsed from its METADATA rather than taken from the directory's
name. An installation's archive holds its whole application and standard
library (thousands of members), and an application that looks up its
entry points at every start (HTTPie) pays for all of it at every start.

place_metadata has an archive of the installation (below the executable's
directory) that zipimport has read listed from the names zipimport holds (only the top-level directories of distributions'
metadata, which are all that importlib.metadata looks for), its files read
through zipimport's own reader, as ArchivePath objects: what
importlib.metadata reads of a distribution (read_text, joinpath, parent,
name) is what zipfile.Path gives, the name without the trailing slash, as
a directory's path has it, so that a distribution's name comes from its
directory's, as in the other layouts. Any other zip is listed as before.
"""

import posixpath
import zipimport


class ArchivePath:
    """A file or directory at (a name relative to the archive's top, without
    a trailing slash) in the zip archive archive, read through zipimport."""

    def __init__(self, archive, at=""):
        self.archive, self.at = archive, at.strip("/")

    def __str__(self):
        return posixpath.join(self.archive, self.at) if self.at else self.archive

    __fspath__ = __str__

    def __repr__(self):
        return "ArchivePath(%r, %r)" % (self.archive, self.at)

    def __eq__(self, other):
        return type(other) is ArchivePath and (self.archive, self.at) == (other.archive, other.at)

    def __hash__(self):
        return hash((self.archive, self.at))

    def joinpath(self, *other):
        return ArchivePath(self.archive, posixpath.join(self.at, *other))

    __truediv__ = joinpath

    @property
    def name(self):
        return posixpath.basename(self.at) or posixpath.basename(self.archive)

    @property
    def parent(self):
        return ArchivePath(self.archive, posixpath.dirname(self.at)) if self.at else ArchivePath(
            posixpath.dirname(self.archive))

    def _files(self):
        # zipimport's directory of the archive: {name: entry}.
        files = zipimport._zip_directory_cache.get(self.archive)
        return {} if files is None else files

    def is_file(self):
        return self.at in self._files()

    def is_dir(self):
        prefix = self.at + "/" if self.at else ""
        return not self.at or any(name.startswith(prefix) for name in self._files())

    def exists(self):
        return self.is_file() or self.is_dir()

    def read_bytes(self):
        """Returns the member's data; raises FileNotFoundError for a name
        that no member of the archive has."""
        if not self.is_file():
            raise FileNotFoundError(2, "No such file in the archive", str(self))
        return zipimport.zipimporter(self.archive).get_data(str(self))

    def read_text(self, encoding=None, errors=None, newline=None):
        import io
        return io.TextIOWrapper(io.BytesIO(self.read_bytes()), encoding, errors, newline).read()

    def open(self, mode="r", *args, **kwargs):
        import io
        if mode not in ("r", "rb"):
            raise ValueError("an archive of the installation is opened for reading only, not %r" % mode)
        data = io.BytesIO(self.read_bytes())
        return data if mode == "rb" else io.TextIOWrapper(data, *args, **kwargs)

    def iterdir(self):
        prefix = self.at + "/" if self.at else ""
        seen = dict.fromkeys(name[len(prefix):].split("/", 1)[0] for name in self._files() if name.startswith(prefix))
        return (self.joinpath(name) for name in seen if name)


# The suffixes of the directories that importlib.metadata looks for.
METADATA = (".dist-info", ".egg-info")


def listed(root, top):
    """Returns the top-level names of the distributions' metadata in the
    archive root below the directory top that zipimport has read, or None
    for any other path."""
    files = zipimport._zip_directory_cache.get(root) if root.startswith(top) else None
    if files is None:
        return None
    found = {}
    for name in files:
        top, slash, _ = name.partition("/")
        if slash and top.lower().endswith(METADATA):
            found[top] = None
    return found


def place_metadata(namespace, top=None):
    """Has importlib.metadata's FastPath, in namespace, list an archive
    below the directory top (by default the installation's, where the
    executable is) that zipimport has read from zipimport's directory."""
    import os
    import sys
    top = (top or os.path.dirname(sys.executable)).rstrip("/") + "/"
    fast_path = namespace["FastPath"]
    zip_children = fast_path.zip_children

    def archive_children(self):
        children = listed(self.root, top)
        if children is None:
            return zip_children(self)
        root = self.root
        self.joinpath = lambda child: ArchivePath(root, child)
        return children

    archive_children.__name__ = archive_children.__qualname__ = zip_children.__name__
    fast_path.zip_children = archive_children
