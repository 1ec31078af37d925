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


class DirectoryDestination:
    """Files below the directory top, made with their parents as needed;
    a name that is already there refuses the run (write_file)."""

    def __init__(self, top):
        self.top = top

    def path_of(self, name):
        return os.path.join(self.top, *name.split("/"))

    def put(self, name, data, mode):
        write_file(self.path_of(name), data, mode)

    def close(self):
        pass
