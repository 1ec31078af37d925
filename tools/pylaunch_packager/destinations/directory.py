"""Writing files below a directory of the installation."""

import os


def make_dirs(path):
    """Makes path and its missing parents with mode 0755."""
    if os.path.isdir(path):
        return
    make_dirs(os.path.dirname(path))
    os.mkdir(path)
    os.chmod(path, 0o755)


def write_file(path, data, mode):
    make_dirs(os.path.dirname(path))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    try:
        os.fchmod(fd, mode)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


class DirectorySink:
    """Files below a directory, each name written once; sources maps each
    name to the file it was made from."""

    def __init__(self, top):
        self.top = top
        self.names = set()
        self.sources = {}

    def has(self, name):
        return name in self.names

    def put(self, name, data, mode=0o644, source=None):
        self.names.add(name)
        if source is not None:
            self.sources[name] = source
        write_file(os.path.join(self.top, *name.split("/")), data, mode)

    def close(self):
        pass
