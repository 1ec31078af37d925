"""Reading trees that someone else owns: only regular files and
directories are taken, and symbolic links that stay inside the tree, so
that a link cannot bring in a file of the machine (/etc/shadow read as
root) or a device, and a FIFO cannot hang the run."""

import errno
import os
import stat

from .refusal import Refusal, shown


def checked_name(path):
    """Refuses a name that is not UTF-8: it could not be imported, and would
    be stored under another name in the archive."""
    try:
        os.path.basename(path).encode("utf-8")
    except UnicodeEncodeError:
        raise Refusal("%s: a name that is not UTF-8" % shown(path))


def inside(real, real_top):
    return real == real_top or real.startswith(real_top.rstrip("/") + "/")


def resolved(path, real_top):
    """Returns (real path, stat) of path, a file or directory of the tree
    whose real path is real_top, following a symbolic link only when it
    leads to a place inside it; refuses anything else."""
    try:
        st = os.lstat(path)
    except OSError as e:
        raise Refusal("%s: %s" % (shown(path), e.strerror))
    real = path
    if stat.S_ISLNK(st.st_mode):
        target = "?"
        try:
            target = os.readlink(path)
            st = os.stat(path)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise Refusal("%s: a symbolic link that loops (to %s)" % (shown(path), shown(target)))
            raise Refusal("%s: a symbolic link to %s, which does not exist" % (shown(path), shown(target)))
        real = os.path.realpath(path)
        if not inside(real, real_top):
            raise Refusal("%s: a symbolic link to %s, outside %s" % (shown(path), shown(real), shown(real_top)))
    if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
        kind = ("a FIFO" if stat.S_ISFIFO(st.st_mode) else "a socket" if stat.S_ISSOCK(st.st_mode)
                else "a device" if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode) else "not a regular file")
        raise Refusal("%s: %s, not a regular file or directory" % (shown(path), kind))
    return real, st


def tree_files(top, start="", skip_dir=None, skip_file=None, outside=None):
    """Returns [(path, name, stat, real path of top)] for every regular file
    at or below top/start (name relative to top, with '/'), in a fixed order, leaving out
    what skip_dir(name) and skip_file(name) name; refuses what the tree may
    not hold, and a directory link that leads back to where it is (a loop).
    A symbolic link that leads outside top is left out when outside is given,
    after outside(path, name, real path it leads to), which may refuse it or
    return the files to take in its place (as this returns them)."""
    real_top = os.path.realpath(top)
    files = []

    def visit(path, name, ancestors):
        checked_name(path)
        if outside is not None and os.path.islink(path) and not inside(os.path.realpath(path), real_top):
            files.extend(outside(path, name, os.path.realpath(path)) or ())
            return
        real, st = resolved(path, real_top)
        if stat.S_ISREG(st.st_mode):
            files.append((real, name, st, real_top))
            return
        here = (st.st_dev, st.st_ino)
        if here in ancestors:
            raise Refusal("%s: a symbolic link that loops (to %s)" % (shown(path), shown(real)))
        try:
            entries = sorted(os.listdir(path))
        except OSError as e:
            raise Refusal("%s: %s" % (shown(path), e.strerror))
        subdirs = []
        for entry in entries:
            child = os.path.join(path, entry)
            child_name = entry if not name else name + "/" + entry
            # Checked before anything else, so that a FIFO under .git does not matter.
            if skip_dir and skip_dir(entry) and os.path.isdir(child) or skip_file and skip_file(entry):
                continue
            checked_name(child)
            if os.path.isdir(child):
                subdirs.append((child, child_name))
            else:
                visit(child, child_name, ancestors)
        for child, child_name in subdirs:
            visit(child, child_name, ancestors | {here})

    visit(os.path.join(top, start) if start else top, start, frozenset())
    return files


def read_checked(path, st, top=None):
    """Returns the bytes of the regular file path, refusing when it is no
    longer the file that was checked (st) or, for a file of the tree whose
    real path is top, when what was opened is outside it: a directory of the
    tree replaced by a link while the tree was read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise Refusal("%s: %s" % (shown(path), e.strerror))
    try:
        now = os.fstat(fd)
        if not stat.S_ISREG(now.st_mode) or (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
            raise Refusal("%s changed while the installation was made" % shown(path))
        if top is not None:
            try:
                opened = os.readlink("/proc/self/fd/%d" % fd)
            except OSError:
                opened = None  # no /proc: the inode check above has to do
            if opened is not None and not inside(opened, top):
                raise Refusal("%s: leads to %s, outside %s" % (shown(path), shown(opened), shown(top)))
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def file_mode(st):
    """0755 for a file with any execute bit, else 0644: never setuid,
    setgid or writable by others, whatever the source was."""
    return 0o755 if st.st_mode & 0o111 else 0o644
