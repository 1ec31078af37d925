"""Compiled modules kept between runs of the packager: the standard library
and a site's distributions change seldom, and compiling them is most of an
assembly's time.

An entry is named by a digest of the runtime that compiled it, the name its
code carries and the source's bytes, and holds the marshalled code behind a
digest of its own, so that a damaged entry is compiled again, never used.
The cache is an optimisation only: one that cannot be read or written is
passed by without a word."""

import hashlib
import importlib.util
import marshal
import os
import sys
import tempfile

# What makes two compilations of the same source differ: the runtime itself
# (its build, not only its version) and the optimisation level it runs with.
_RUNTIME = "\0".join((sys.version, sys.implementation.cache_tag, importlib.util.MAGIC_NUMBER.hex(),
                      str(sys.flags.optimize), os.path.realpath(sys.executable))).encode("utf-8", "surrogateescape")


def directory(environ=None):
    """Returns the cache's directory: PYLAUNCH_CACHE_DIR where it is set (set
    empty, no cache), else pylaunch/bytecode in the user's cache directory
    ($XDG_CACHE_HOME, or ~/.cache); None where there is none."""
    environ = os.environ if environ is None else environ
    if "PYLAUNCH_CACHE_DIR" in environ:
        return environ["PYLAUNCH_CACHE_DIR"] or None
    base = environ.get("XDG_CACHE_HOME") or ""
    if not os.path.isabs(base):
        home = environ.get("HOME") or ""
        if not os.path.isabs(home):
            return None
        base = os.path.join(home, ".cache")
    return os.path.join(base, "pylaunch", "bytecode")


def marshalled(source, filename, cache=None):
    """Returns the marshalled code of source (bytes) compiled as the runtime
    compiles a module named filename: from cache (a directory, or None for
    none) where it holds it, else compiled and stored there. The bytes are
    those of a compilation, never of a code object loaded again, whose
    references would be marshalled otherwise. Raises SyntaxError or
    ValueError when the source does not compile, which is never stored."""
    if cache is None:
        return marshal.dumps(compile(source, filename, "exec", dont_inherit=True))
    key = hashlib.sha256(b"\0".join((_RUNTIME, filename.encode("utf-8", "surrogateescape"), source))).hexdigest()
    path = os.path.join(cache, key[:2], key[2:])
    image = _read(path)
    if image is None:
        image = marshal.dumps(compile(source, filename, "exec", dont_inherit=True))
        _store(path, image)
    return image


def _read(path):
    """Returns the marshalled code stored at path, or None when there is none
    or it is damaged."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    digest, image = data[:32], data[32:]
    if len(digest) != 32 or hashlib.sha256(image).digest() != digest:
        return None
    return image


def _store(path, image):
    """Writes image under path whole or not at all: a reader in another
    process sees the old entry, none, or the new one."""
    folder = os.path.dirname(path)
    try:
        os.makedirs(folder, exist_ok=True)
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=".new-")
    except OSError:
        return
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(hashlib.sha256(image).digest() + image)
        os.replace(temporary, path)
    except OSError:
        try:
            os.unlink(temporary)
        except OSError:
            pass
