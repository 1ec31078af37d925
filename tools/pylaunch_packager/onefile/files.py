# The installation's files as a one file shows them: below the executable's
# own path, the members of its payload read as a read-only directory tree,
# as the default layout holds them in lib/. The importer gates the runtime's
# functions that take paths (posix's, _io.open, and those of ssl, ctypes
# and cffi that hand a path to C code); a call given a path below the
# executable comes here (the importer's serve calls the Files method that
# it names), any other goes on untouched and never loads this module.
# Only built-in modules are at hand when it loads.

import posix

S_IFDIR, S_IFREG = 0o040000, 0o100000
ENOENT, EEXIST, ENOTDIR, EISDIR, EINVAL, EROFS, EXDEV = 2, 17, 20, 21, 22, 30, 18
O_ACCMODE = 3
WRITING = posix.O_CREAT | posix.O_TRUNC | posix.O_APPEND
# The member that is the launcher's own, which lib/ does not hold.
OWN = "__pylaunch__"
FILE, DIRECTORY = "file", "directory"


def error(code, path, other=None):
    """Returns the OSError (its subclass for code) that the system's call
    raises for path (and other, the second path of a rename)."""
    if other is None:
        return OSError(code, posix.strerror(code), path)
    return OSError(code, posix.strerror(code), path, None, other)


def argument(args, kwargs, at, keyword, default=None):
    """Returns the argument at position at, or given as keyword."""
    return args[at] if len(args) > at else kwargs.get(keyword, default)


class Files:
    """The tree of one payload below top (the executable's path)."""

    def __init__(self, payload, top, load_object=None):
        # payload is the launcher's _pylaunch_payload (or its stand-in);
        # load_object(member, opener), the importer's, loads a shared
        # library from memory for ctypes and cffi.
        self.payload, self.top, self.load_object = payload, top, load_object
        self.base = None

    def member(self, path):
        """Returns the member name ('' for the executable itself) that path
        names below the executable, or None for a path elsewhere (one that
        leaves it through '..' included)."""
        if isinstance(path, (int, type(None))):
            return None
        try:
            path = posix.fspath(path)
        except TypeError:
            return None
        if isinstance(path, bytes):
            path = path.decode("utf-8", "surrogateescape")
        top = self.top
        if path != top and not path.startswith(top + "/"):
            return None
        parts = []
        for part in path[len(top):].split("/"):
            if part == "..":
                if not parts:
                    return None
                parts.pop()
            elif part and part != ".":
                parts.append(part)
        return "/".join(parts)

    def kind(self, member):
        """Returns FILE, DIRECTORY or None (nothing there) for member."""
        if member == "":
            return DIRECTORY
        if self.payload.find(member) is not None:
            return FILE
        if self.payload.starts(member + "/"):
            return DIRECTORY
        return None

    def parent_is_directory(self, member):
        # Whether a file could be made at member, were it writable.
        return self.kind(member.rpartition("/")[0]) == DIRECTORY

    def stat(self, member, kind):
        """Returns the stat_result of a member: the executable's owner, device
        and times, read-only, numbered by its place in the index."""
        if self.base is None:
            self.base = posix.stat(self.top).__reduce__()[1]
        fields, extra = list(self.base[0]), dict(self.base[1])
        if kind == FILE:
            size = self.payload.find(member)[1]
            fields[0], fields[1], fields[3] = S_IFREG | 0o444, 1 + self.payload.position(member), 1
        else:
            size = 0
            fields[0], fields[3] = S_IFDIR | 0o555, 2
            fields[1] = (1 << 32) + self.payload.position(member + "/" if member else "")
        fields[6] = size
        if "st_blocks" in extra:
            extra["st_blocks"] = (size + 511) // 512
        return posix.stat_result(fields, extra)

    def children(self, member):
        # The names in the directory member; the launcher's own are not
        # among lib/'s.
        names = self.payload.children(member + "/" if member else "")
        return [name for name in names if member or name != OWN]

    def served(self, path, member):
        """Returns a read-only descriptor holding the file member, or raises
        as opening path would."""
        kind = self.kind(member)
        if kind is None:
            raise error(ENOENT, path)
        if kind == DIRECTORY:
            raise error(EISDIR, path)
        return self.payload.sealed(member)

    def refused(self, path, member, creates=False):
        """Returns the error of changing path on a read-only file system."""
        kind = self.kind(member)
        if kind is None:
            return error(EROFS if creates and self.parent_is_directory(member) else ENOENT, path)
        return error(EEXIST if creates else EROFS, path)

    # The handlers, each called as the function it stands for, after the
    # original, once a path names a place below the executable.

    def open(self, original, *args, **kwargs):
        # _io.open: a file object over a sealed copy, named by the path.
        file, mode = argument(args, kwargs, 0, "file"), argument(args, kwargs, 1, "mode", "r")
        member = self.member(file)
        if member in (None, "") or not isinstance(mode, str):
            return original(*args, **kwargs)
        if set(mode) & set("wax+"):
            kind = self.kind(member)
            if kind == DIRECTORY:
                raise error(EISDIR, file)
            raise self.refused(file, member, creates="x" in mode or (kind is None and set(mode) & set("wa")))
        if not argument(args, kwargs, 6, "closefd", True):
            raise ValueError("Cannot use closefd=False with file name")
        opener = argument(args, kwargs, 7, "opener")
        fd = opener(file, posix.O_RDONLY | posix.O_CLOEXEC) if opener is not None else self.served(file, member)
        try:
            stream = original(fd, mode, *(argument(args, kwargs, at, keyword, default) for at, keyword, default in
                                          ((2, "buffering", -1), (3, "encoding", None), (4, "errors", None),
                                           (5, "newline", None))))
        except BaseException:
            posix.close(fd)
            raise
        raw = stream
        for layer in ("buffer", "raw"):
            raw = getattr(raw, layer, raw)
        raw.name = file
        return stream

    def os_open(self, original, *args, **kwargs):
        # posix.open: a read-only descriptor, or the error of writing.
        path, flags = argument(args, kwargs, 0, "path"), argument(args, kwargs, 1, "flags")
        member = self.member(path)
        if member in (None, "") or not isinstance(flags, int):
            return original(*args, **kwargs)
        tmpfile = getattr(posix, "O_TMPFILE", 0)
        kind = self.kind(member)
        if flags & O_ACCMODE != posix.O_RDONLY or flags & WRITING or (tmpfile and flags & tmpfile == tmpfile):
            if kind is None:
                creates = flags & posix.O_CREAT and self.parent_is_directory(member)
                raise error(EROFS if creates else ENOENT, path)
            if flags & posix.O_CREAT and flags & posix.O_EXCL:
                raise error(EEXIST, path)
            raise error(EISDIR if kind == DIRECTORY else EROFS, path)
        if kind == FILE and flags & posix.O_DIRECTORY:
            raise error(ENOTDIR, path)
        return self.served(path, member)

    def stat_call(self, original, *args, **kwargs):
        # posix.stat and lstat: nothing below the executable is a link.
        path = argument(args, kwargs, 0, "path")
        member = self.member(path)
        if member in (None, ""):
            return original(*args, **kwargs)
        kind = self.kind(member)
        if kind is None:
            raise error(ENOENT, path)
        return self.stat(member, kind)

    def access(self, original, *args, **kwargs):
        # posix.access: readable, never writable, directories searchable.
        path, mode = argument(args, kwargs, 0, "path"), argument(args, kwargs, 1, "mode")
        member = self.member(path)
        if member in (None, "") or not isinstance(mode, int):
            return original(*args, **kwargs)
        kind = self.kind(member)
        if kind is None or mode & posix.W_OK:
            return False
        return not (mode & posix.X_OK and kind == FILE)

    def listing(self, path, member):
        # The names in the directory member, or the error of listing path.
        kind = self.kind(member)
        if kind is None:
            raise error(ENOENT, path)
        if kind == FILE:
            raise error(ENOTDIR, path)
        return self.children(member)

    def listdir(self, original, *args, **kwargs):
        # posix.listdir: names of the type of the path given.
        path = argument(args, kwargs, 0, "path")
        member = self.member(path)
        if member is None:
            return original(*args, **kwargs)
        names = self.listing(path, member)
        if isinstance(posix.fspath(path), bytes):
            return [name.encode("utf-8", "surrogateescape") for name in names]
        return names

    def scandir(self, original, *args, **kwargs):
        # posix.scandir: entries whose paths join the path as given.
        path = argument(args, kwargs, 0, "path")
        member = self.member(path)
        if member is None:
            return original(*args, **kwargs)
        names = self.listing(path, member)
        given = posix.fspath(path)
        if isinstance(given, bytes):
            base = given if given.endswith(b"/") else given + b"/"
            return Scan([Entry(self, name.encode("utf-8", "surrogateescape"), base + name.encode("utf-8", "surrogateescape"),
                               (member + "/" if member else "") + name) for name in names])
        base = given if given.endswith("/") else given + "/"
        return Scan([Entry(self, name, base + name, (member + "/" if member else "") + name) for name in names])

    def readlink(self, original, *args, **kwargs):
        # posix.readlink: what is there is no link.
        path = argument(args, kwargs, 0, "path")
        member = self.member(path)
        if member in (None, ""):
            return original(*args, **kwargs)
        raise error(ENOENT if self.kind(member) is None else EINVAL, path)

    def creating(self, original, *args, **kwargs):
        # mkdir, mkfifo, mknod: what is there exists, nothing can be made.
        path = argument(args, kwargs, 0, "path")
        member = self.member(path)
        if member in (None, ""):
            return original(*args, **kwargs)
        raise self.refused(path, member, creates=True)

    def symlink(self, original, *args, **kwargs):
        # posix.symlink: the link's own place is its second argument.
        path = argument(args, kwargs, 1, "dst")
        member = self.member(path)
        if member in (None, ""):
            return original(*args, **kwargs)
        raise self.refused(path, member, creates=True)

    def changing(self, original, *args, **kwargs):
        # rmdir, unlink, remove, chmod, chown, lchown, utime, truncate.
        path = argument(args, kwargs, 0, "path")
        member = self.member(path)
        if member in (None, ""):
            return original(*args, **kwargs)
        name = getattr(original, "__name__", "")
        kind = self.kind(member)
        if kind == FILE and name == "rmdir":
            raise error(ENOTDIR, path)
        if kind == DIRECTORY and name in ("unlink", "remove"):
            raise error(EISDIR, path)
        raise self.refused(path, member)

    def moving(self, original, *args, **kwargs):
        # rename, replace, link: within the file read-only, across to it
        # another file system.
        src, dst = argument(args, kwargs, 0, "src"), argument(args, kwargs, 1, "dst")
        source, target = self.member(src), self.member(dst)
        if source in (None, "") and target in (None, ""):
            return original(*args, **kwargs)
        if source not in (None, "") and self.kind(source) is None:
            raise error(ENOENT, src, dst)
        raise error(EROFS if source not in (None, "") and target not in (None, "") else EXDEV, src, dst)

    # What C code opens by path: a library the dynamic loader maps, a file
    # that OpenSSL reads.

    def library(self, original, *args, **kwargs):
        # ctypes' dlopen(name, mode) and cffi's load_library(name, flags).
        path = argument(args, kwargs, 0, "name", argument(args, kwargs, 0, "filename"))
        member = self.member(path)
        if member in (None, "") or self.load_object is None:
            return original(*args, **kwargs)
        if self.kind(member) != FILE:
            raise OSError("%s: cannot open shared object file: No such file or directory" % posix.fspath(path))
        return self.load_object(member, lambda real: original(real, *args[1:], **kwargs))

    def readable_path(self, path):
        """Returns (descriptor, /proc/self/fd path) of a sealed copy of the
        file path names, for C code that opens it; the caller closes the
        descriptor after the call. Returns (None, path) for other paths."""
        member = self.member(path)
        if member in (None, ""):
            return None, path
        fd = self.served(path, member)
        return fd, "/proc/self/fd/%d" % fd

    def certificates(self, path):
        """Returns the text of the certificates of the directory path, for
        OpenSSL's capath, which it would read file by file."""
        member = self.member(path)
        texts = []
        for name in sorted(self.listing(path, member)):
            if self.kind(member + "/" + name) == FILE:
                texts.append(bytes(self.payload.data(member + "/" + name)).decode("ascii", "replace"))
        return "\n".join(texts)

    def ssl_call(self, original, self_, *args, **kwargs):
        # SSLContext's load_verify_locations, load_cert_chain, load_dh_params.
        name = original.__name__
        keywords = {"load_verify_locations": ("cafile", "capath", "cadata"),
                    "load_cert_chain": ("certfile", "keyfile", "password"),
                    "load_dh_params": ("path",)}[name]
        values = dict(zip(keywords, args))
        values.update(kwargs)
        opened = []
        try:
            if name == "load_verify_locations" and self.member(values.get("capath")) not in (None, ""):
                text = self.certificates(values.pop("capath"))
                if text:
                    original(self_, cadata=text)
                if values.get("cafile") is None and values.get("cadata") is None:
                    return None
            for keyword in keywords:
                if keyword in values and keyword not in ("cadata", "password"):
                    fd, values[keyword] = self.readable_path(values[keyword])
                    if fd is not None:
                        opened.append(fd)
            return original(self_, *(values.get(keyword) for keyword in keywords))
        finally:
            for fd in opened:
                posix.close(fd)


class Entry:
    """A directory entry below the executable, as os.scandir yields them."""

    __slots__ = ("_files", "name", "path", "_member")

    def __init__(self, files, name, path, member):
        # An entry named name, at path, for the member of files.
        self._files, self.name, self.path, self._member = files, name, path, member

    def __fspath__(self):
        return self.path

    def __repr__(self):
        return "<DirEntry %r>" % (self.name,)

    def is_dir(self, *, follow_symlinks=True):
        return self._files.kind(self._member) == DIRECTORY

    def is_file(self, *, follow_symlinks=True):
        return self._files.kind(self._member) == FILE

    def is_symlink(self):
        return False

    def is_junction(self):
        return False

    def stat(self, *, follow_symlinks=True):
        return self._files.stat(self._member, self._files.kind(self._member))

    def inode(self):
        return self.stat().st_ino


class Scan:
    """The iterator that os.scandir returns, over entries listed already."""

    def __init__(self, entries):
        # Over the list entries, which close() ends.
        self._entries = iter(entries)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._entries)

    def close(self):
        self._entries = iter(())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
