"""Where the files of an installation are written: a directory, or a zip
archive, each taking a name and its bytes (put) until it is closed."""

from .archive import ArchiveDestination
from .directory import DirectoryDestination

KINDS = {"directory": DirectoryDestination, "archive": ArchiveDestination}


def opened(kind, path):
    """Returns the destination of kind at path, which the caller closes."""
    return KINDS[kind](path)
