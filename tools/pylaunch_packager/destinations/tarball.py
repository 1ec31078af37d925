"""The whole installation as one compressed tar archive (--archive), made
the same from the same inputs: members sorted by name under one top
directory, every one with the same time, owned by 0:0 with empty names, at
the mode it has in the installation, and no time or file name in the
compression's header."""

import gzip
import io
import lzma
import os
import stat
import tarfile

from ..refusal import Refusal, shown

# gzip keeps a time and a file name in its header, xz neither.
SUFFIXES = (".tar.gz", ".tar.xz")

# The members' time when SOURCE_DATE_EPOCH is not set: 1980-01-01 00:00:00
# UTC, the date that the members of lib/library.zip carry.
DEFAULT_TIME = 315532800


def member_time(environ):
    """Returns the members' time: SOURCE_DATE_EPOCH (whole seconds since
    1970) when set, else DEFAULT_TIME; refuses a value that is not one."""
    value = environ.get("SOURCE_DATE_EPOCH")
    if value is None:
        return DEFAULT_TIME
    if not value.isascii() or not value.isdigit() or int(value) >= 8 ** 11:
        raise Refusal("SOURCE_DATE_EPOCH=%s is not a number of seconds since 1970" % shown(value))
    return int(value)


def check_suffix(path):
    """Refuses an archive name whose suffix says no compression made here."""
    if not path.endswith(SUFFIXES) or os.path.basename(path) in SUFFIXES:
        raise Refusal("%s: an archive is named NAME.tar.gz or NAME.tar.xz" % shown(path))


class TarballDestination:
    """Members of a compressed tar archive written to path on close, below
    the directory top, at time mtime. Files are put by name with their bytes
    and mode; directories (with their mode) come with directory()."""

    def __init__(self, path, top, mtime):
        check_suffix(path)
        self.path, self.top, self.mtime = path, top, mtime
        self.members = {}

    def put(self, name, data, mode):
        self.members[name] = (tarfile.REGTYPE, data, mode)

    def directory(self, name, mode):
        self.members[name] = (tarfile.DIRTYPE, b"", mode)

    def link(self, name, target):
        self.members[name] = (tarfile.SYMTYPE, target, 0o777)

    def close(self):
        with open(self.path, "wb") as raw:
            if self.path.endswith(".tar.gz"):
                # No file name, time 0, gzip's own default level.
                compressed = gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=6, mtime=0)
            else:
                compressed = lzma.LZMAFile(raw, "wb", format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=6)
            with compressed:
                with tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT, encoding="utf-8") as tar:
                    tar.addfile(self.info(self.top, tarfile.DIRTYPE, b"", 0o755))
                    for name in sorted(self.members):
                        kind, data, mode = self.members[name]
                        info = self.info(self.top + "/" + name, kind, data, mode)
                        tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)

    def info(self, name, kind, data, mode):
        info = tarfile.TarInfo(name)
        info.type, info.mode, info.mtime = kind, mode, self.mtime
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        if kind == tarfile.REGTYPE:
            info.size = len(data)
        elif kind == tarfile.SYMTYPE:
            info.linkname = data
        return info


def archive_installation(staging, path, top, mtime):
    """Writes the installation in staging, as it is on disk, into the
    archive path below the directory top."""
    destination = TarballDestination(path, top, mtime)
    for root, dirs, files in os.walk(staging):
        dirs.sort()
        for entry in sorted(dirs + files):
            full = os.path.join(root, entry)
            name = os.path.relpath(full, staging).replace(os.sep, "/")
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                destination.link(name, os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                destination.directory(name, stat.S_IMODE(st.st_mode))
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    destination.put(name, f.read(), stat.S_IMODE(st.st_mode))
            else:
                raise Refusal("%s is not a regular file, directory or link" % shown(full))
    destination.close()
