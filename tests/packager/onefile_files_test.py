"""Unit tests of the one file's files module
(tools/pylaunch_packager/onefile/files.py), as a module: its Files over a
payload kept in a dict, below a real file standing for the executable,
each handler called as the gate calls it, after the runtime's own
function. Run with the runtime's interpreter:
python -I tests/packager/onefile_files_test.py."""

import bisect
import errno
import fcntl
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "pylaunch_packager",
                                "onefile"))
import files  # noqa: E402

MEMBERS = {"pkg/__init__.pyc": b"\0" * 20, "pkg/data/a.txt": b"alpha\n", "pkg/data/sub/b.bin": b"\x00\x01",
           "library.dat": b"app.d", "__pylaunch__/importer.pyc": b"", "top.txt": b"top\n"}


class Payload:
    """The launcher's _pylaunch_payload over a dict of members."""

    def __init__(self, members):
        self.members = members
        self.names = sorted(members)

    def find(self, name):
        return (0, len(self.members[name])) if name in self.members else None

    def starts(self, prefix):
        at = bisect.bisect_left(self.names, prefix)
        return at < len(self.names) and self.names[at].startswith(prefix)

    def position(self, prefix):
        return bisect.bisect_left(self.names, prefix)

    def children(self, prefix):
        return list(dict.fromkeys(n[len(prefix):].partition("/")[0] for n in self.names if n.startswith(prefix)))

    def data(self, name):
        return memoryview(self.members[name])

    def sealed(self, name):
        fd = os.memfd_create("member", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
        os.write(fd, self.members[name])
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_WRITE | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SHRINK)
        reading = os.open("/proc/self/fd/%d" % fd, os.O_RDONLY | os.O_CLOEXEC)
        os.close(fd)
        return reading


def read_and_close(stream):
    with stream:
        return stream.read(), stream.name


class FilesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.top = os.path.join(self.dir.name, "tool")
        with open(self.top, "wb") as f:
            f.write(b"\x7fELF")
        self.files = files.Files(Payload(MEMBERS), self.top)

    def tearDown(self):
        self.dir.cleanup()

    def call(self, method, original, *args, **kwargs):
        return getattr(self.files, method)(original, *args, **kwargs)

    def test_members_of_paths(self):
        t = self.top
        for path, member in ((t, ""), (t + "/pkg/data/a.txt", "pkg/data/a.txt"), (t.encode() + b"/pkg", "pkg"),
                             (t + "/pkg/../top.txt", "top.txt"), (t + "//pkg/./data/", "pkg/data"),
                             (t + "/..", None), (t + "/../tool/pkg", None), (t + "x/pkg", None),
                             (self.dir.name, None), ("pkg", None), (3, None), (None, None)):
            with self.subTest(path=path):
                self.assertEqual(self.files.member(path), member)

    def test_reading(self):
        t = self.top
        cases = [
            ("open", open, (t + "/pkg/data/a.txt",), {}, read_and_close),
            ("open", open, (t + "/pkg/data/a.txt", "rb"), {"buffering": 0}, read_and_close),
            ("stat_call", os.stat, (t + "/pkg/data/a.txt",), {}, lambda s: (oct(s.st_mode), s.st_size, s.st_nlink)),
            ("stat_call", os.lstat, (t + "/pkg/data",), {}, lambda s: (oct(s.st_mode), s.st_size)),
            ("access", os.access, (t + "/pkg/data/a.txt", os.R_OK), {}, bool),
            ("access", os.access, (t + "/pkg/data/a.txt", os.W_OK), {}, bool),
            ("access", os.access, (t + "/pkg/data", os.X_OK), {}, bool),
            ("access", os.access, (t + "/pkg/none", os.F_OK), {}, bool),
            ("listdir", os.listdir, (t + "/pkg/data",), {}, sorted),
            ("listdir", os.listdir, (t.encode(),), {}, sorted),
            ("scandir", os.scandir, (t + "/pkg/data/",), {},
             lambda it: sorted((e.name, e.path[len(t):], e.is_dir(), e.is_file(), e.stat().st_size) for e in it)),
            ("readlink", os.readlink, (t + "/top.txt",), {}, None),
        ]
        expected = [
            ("alpha\n", t + "/pkg/data/a.txt"), (b"alpha\n", t + "/pkg/data/a.txt"), ("0o100444", 6, 1),
            ("0o40555", 0), True, False, True, False, ["a.txt", "sub"], [b"library.dat", b"pkg", b"top.txt"],
            [("a.txt", "/pkg/data/a.txt", False, True, 6), ("sub", "/pkg/data/sub", True, False, 0)],
            OSError(errno.EINVAL, "Invalid argument"),
        ]
        for (method, original, args, kwargs, shown), want in zip(cases, expected):
            with self.subTest(method=method, args=args):
                try:
                    got = shown(self.call(method, original, *args, **kwargs))
                except OSError as e:
                    got = e
                if isinstance(want, OSError):
                    self.assertIsInstance(got, OSError)
                    self.assertEqual(got.errno, want.errno)
                else:
                    self.assertEqual(got, want)

    def test_descriptors_are_read_only_copies(self):
        fd = self.call("os_open", os.open, self.top + "/pkg/data/sub/b.bin", os.O_RDONLY)
        try:
            self.assertEqual(os.read(fd, 10), b"\x00\x01")
            self.assertEqual(os.get_inheritable(fd), False)
            with self.assertRaises(OSError) as caught:
                os.write(fd, b"x")
            self.assertEqual(caught.exception.errno, errno.EBADF)
        finally:
            os.close(fd)
        # Distinct members have distinct numbers, as files in a directory.
        inodes = {self.call("stat_call", os.stat, self.top + "/" + name).st_ino for name in ("pkg", "pkg/data", "top.txt", "pkg/data/a.txt")}
        self.assertEqual(len(inodes), 4)

    def test_changes_fail_as_on_a_read_only_file_system(self):
        t = self.top
        cases = [
            ("open", open, (t + "/pkg/data/new.txt", "w"), errno.EROFS),
            ("open", open, (t + "/pkg/data/a.txt", "a"), errno.EROFS),
            ("open", open, (t + "/pkg/data/a.txt", "r+"), errno.EROFS),
            ("open", open, (t + "/pkg/data/a.txt", "x"), errno.EEXIST),
            ("open", open, (t + "/pkg/nodir/new.txt", "w"), errno.ENOENT),
            ("open", open, (t + "/pkg/data",), errno.EISDIR),
            ("open", open, (t + "/pkg/missing.txt",), errno.ENOENT),
            ("os_open", os.open, (t + "/pkg/data/a.txt", os.O_WRONLY), errno.EROFS),
            ("os_open", os.open, (t + "/pkg/data/new", os.O_WRONLY | os.O_CREAT), errno.EROFS),
            ("os_open", os.open, (t + "/pkg/data/a.txt", os.O_WRONLY | os.O_CREAT | os.O_EXCL), errno.EEXIST),
            ("os_open", os.open, (t + "/pkg/data/a.txt", os.O_RDONLY | os.O_DIRECTORY), errno.ENOTDIR),
            ("creating", os.mkdir, (t + "/pkg/new",), errno.EROFS),
            ("creating", os.mkdir, (t + "/pkg/data",), errno.EEXIST),
            ("symlink", os.symlink, ("/etc/passwd", t + "/pkg/link"), errno.EROFS),
            ("changing", os.remove, (t + "/pkg/data/a.txt",), errno.EROFS),
            ("changing", os.unlink, (t + "/pkg/data",), errno.EISDIR),
            ("changing", os.rmdir, (t + "/pkg/data",), errno.EROFS),
            ("changing", os.rmdir, (t + "/pkg/data/a.txt",), errno.ENOTDIR),
            ("changing", os.chmod, (t + "/pkg/data/a.txt", 0o777), errno.EROFS),
            ("changing", os.utime, (t + "/pkg/data/a.txt",), errno.EROFS),
            ("changing", os.truncate, (t + "/pkg/none", 0), errno.ENOENT),
            ("moving", os.rename, (t + "/pkg/data/a.txt", t + "/pkg/data/b.txt"), errno.EROFS),
            ("moving", os.replace, (t + "/pkg/data/a.txt", self.dir.name + "/out"), errno.EXDEV),
            ("moving", os.rename, (t + "/pkg/none", t + "/pkg/b"), errno.ENOENT),
            ("listdir", os.listdir, (t + "/top.txt",), errno.ENOTDIR),
            ("stat_call", os.stat, (t + "/pkg/none",), errno.ENOENT),
        ]
        for method, original, args, code in cases:
            with self.subTest(original=original.__name__, args=args):
                with self.assertRaises(OSError) as caught:
                    self.call(method, original, *args)
                path = args[1] if original is os.symlink else args[0]
                self.assertEqual((caught.exception.errno, caught.exception.filename), (code, path))
        self.assertEqual(os.listdir(self.dir.name), ["tool"])

    def test_other_paths_and_the_executable_itself_go_to_the_runtime(self):
        # The executable is a file (it may be stat'ed, replaced, removed);
        # below it is a directory.
        self.assertEqual(self.call("stat_call", os.stat, self.top).st_size, 4)
        self.assertEqual(sorted(self.call("listdir", os.listdir, self.top)), ["library.dat", "pkg", "top.txt"])
        outside = os.path.join(self.dir.name, "other")
        with self.call("open", open, outside, "w") as f:
            f.write("x")
        self.assertEqual(self.call("stat_call", os.stat, outside).st_size, 1)
        self.call("moving", os.rename, outside, outside + "2")
        self.call("changing", os.remove, outside + "2")
        self.call("changing", os.remove, self.top)
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_paths_for_c_code(self):
        fd, path = self.files.readable_path(self.top + "/pkg/data/a.txt")
        try:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"alpha\n")
        finally:
            os.close(fd)
        self.assertEqual(self.files.readable_path("/etc/hostname"), (None, "/etc/hostname"))
        self.assertEqual(self.files.certificates(self.top + "/pkg/data/sub"), "\x00\x01")


if __name__ == "__main__":
    unittest.main()
