"""Assembles an installation for trying the launcher out.

    python3.X tools/assemble.py [options] LAUNCHER APP_DIR DEST [NAME]

Run it with the interpreter whose runtime the launcher was built with; it
checks that first. DEST must not exist or be empty. It writes:

    DEST/NAME              a copy of LAUNCHER (NAME defaults to APP_DIR's name)
    DEST/lib/library.dat   "app", without a newline
    DEST/lib/app/          APP_DIR: its modules compiled to bytecode without
                           their sources, every other file (package data)
                           as it is, and the pure Python distributions of
                           --site-packages with their metadata
    DEST/lib/              the interpreter's standard library compiled to
                           bytecode with its data files, its extension
                           modules, and every package that holds an
                           extension module (of APP_DIR or a distribution),
                           compiled, as a directory

options:
  --site-packages DIR  the distributions installed in DIR (a virtual
                    environment's site-packages, a system dist-packages), with
                    their metadata; repeatable, the first DIR holding a name
                    wins
  --distribution NAME  only the distribution NAME (NAME[extra,...] with those
                    extras) of the --site-packages DIRs and, transitively,
                    what it requires; repeatable
  --bundle-libraries  copies the shared libraries that the extension modules
                    need from the system (outside the glibc baseline), and
                    what they need in turn, into DEST/lib
  --layout archive  what goes into DEST/lib/app and the standard library go
                    into DEST/lib/library.zip (library.dat names it): one
                    archive, but every member of it costs start-up time, and
                    the runtime's zipimport builds each module's code twice
  --keep-sources    APP_DIR goes into DEST/lib/app (library.dat names it) as
                    sources with their bytecode, so that tracebacks show the
                    lines of the application; distributions go into DEST/lib
  --with-tests      also the standard library's test packages and the
                    runtime's test-only extension modules
  --force           replace DEST when it exists and is not empty
  --portable        the installation runs wherever the launcher runs: the
                    shared libraries are bundled (--bundle-libraries), and
                    every ELF object in DEST/lib is retargeted for the
                    launcher's glibc floor (tools/retarget.py); a module of
                    the runtime's own that cannot be made safe for it is left
                    out, with the reason in the summary, and any other
                    (of APP_DIR or a distribution) refuses the run, naming
                    it and the symbol; where the bundled OpenSSL's
                    own certificate places do not exist, the ssl module
                    looks for the running system's CA certificates where
                    Debian, Ubuntu, RHEL, Fedora, SUSE and Alpine keep them

Extension modules cannot be loaded from an archive: whatever holds one (a
top-level package, with every distribution it belongs to) goes into DEST/lib
in every layout. Of APP_DIR and the DIRs only regular files and directories
are taken, and symbolic links that stay inside them; anything else refuses
the run, except that a link out of a DIR in a distribution is left out, with
a line in the summary, when no module of the distribution lives below it
(numpy's headers in a system dist-packages). Files are written with mode
0644, or 0755 when the source had an execute bit. Without --keep-sources,
tracebacks name each module by its place in the installation, such as
lib/app/pkg/mod.py (lib/library.zip/pkg/mod.py with --layout archive), as
they name the standard library's. This is a convenience for trying pylaunch,
not a packaging tool.
"""

import argparse
import ast
import csv
import email.parser
import errno
import importlib.machinery
import importlib.util
import marshal
import os
import platform
import re
import shutil
import signal
import stat
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

import _imp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shared_libraries  # noqa: E402  (beside this file)
import retarget  # noqa: E402

# Parts of the standard library that an application started this way cannot
# use or does not ship.
STDLIB_SKIPPED_DIRS = {"site-packages", "dist-packages", "lib-dynload", "__pycache__",
                       "idlelib", "tkinter", "turtledemo", "ensurepip"}
# The standard library's tests, and the test data of its frozen modules.
STDLIB_TEST_DIRS = {"test", "tests", "idle_test", "__phello__"}
STDLIB_TEST_FILES = {"__hello__.py", "__hello_only__.py"}
# Extension modules that only the runtime's own tests use.
TEST_EXTENSIONS = ("_test", "xxlimited", "_xxtestfuzz", "_ctypes_test")
# Extension modules of the packages left out above (and their X11 libraries).
SKIPPED_EXTENSIONS = ("_tkinter",)
# Never part of an application's tree or of a distribution.
APP_SKIPPED_DIRS = {"__pycache__", ".git", ".hg", ".svn"}
APP_SKIPPED_SUFFIXES = (".pyc", ".pyo")
METADATA_SUFFIXES = (".dist-info", ".egg-info")
# Every member gets the same date, so that the same input gives the same archive.
MEMBER_DATE = (1980, 1, 1, 0, 0, 0)

# Run by the launcher itself: what its runtime is.
PROBE = """import sys, _imp
def init(): pass
def run():
    print(repr((sys.hexversion, sys.abiflags, _imp.extension_suffixes())))
"""


class Refusal(Exception):
    """Ends the assembler with its message and status 1; nothing is left behind."""


class Interrupted(BaseException):
    """Raised by the handler of SIGINT, SIGTERM and SIGHUP, so that the
    staging directory is removed before the assembler ends by the signal."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def shown(path):
    """Returns path printable on one line: undecodable bytes and control
    characters as escapes."""
    text = os.fsencode(path).decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)


def describe(hexversion, abiflags, suffixes):
    v = "%d.%d.%d" % (hexversion >> 24, (hexversion >> 16) & 255, (hexversion >> 8) & 255)
    level = {0xA: "a", 0xB: "b", 0xC: "rc"}.get((hexversion >> 4) & 15)
    if level:
        v += "%s%d" % (level, hexversion & 15)
    return "Python %s%s (extension modules %s)" % (v, abiflags, suffixes[0] if suffixes else "none")


def check_runtime(launcher, exe, lib):
    """Returns the extension-module suffixes of the launcher's runtime.
    Refuses unless the launcher copied to exe, started with this
    interpreter's encodings package, reports this interpreter's version, ABI
    flags and extension-module suffixes: bytecode and extension modules made
    for another runtime fail only when the application runs."""
    with open(os.path.join(lib, "__startup__.py"), "w") as f:
        f.write(PROBE)
    os.symlink(os.path.join(sysconfig.get_paths()["stdlib"], "encodings"), os.path.join(lib, "encodings"))
    try:
        done = subprocess.run([exe], env={}, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Refusal("%s could not be run here: %s" % (launcher, e))
    finally:
        os.remove(os.path.join(lib, "__startup__.py"))
        os.remove(os.path.join(lib, "encodings"))
        shutil.rmtree(os.path.join(lib, "__pycache__"), ignore_errors=True)
    ours = (sys.hexversion, sys.abiflags, _imp.extension_suffixes())
    try:
        theirs = ast.literal_eval(done.stdout.strip()) if done.returncode == 0 else None
    except (ValueError, SyntaxError):
        theirs = None
    if theirs is None:
        last = (done.stderr.strip().splitlines() or ["no message"])[-1]
        raise Refusal("%s does not start with the standard library of %s, %s (status %d: %s); "
                      "run the assembler with the interpreter whose runtime the launcher carries"
                      % (launcher, sys.executable, describe(*ours), done.returncode, last))
    if tuple(theirs) != ours:
        raise Refusal("%s carries %s, but %s is %s; run the assembler with the interpreter whose "
                      "runtime the launcher carries" % (launcher, describe(*theirs), sys.executable, describe(*ours)))
    return tuple(theirs[2])


def compiled(source, shown_name):
    """Returns the .pyc image of one module's source bytes, its tracebacks
    naming it shown_name; raises SyntaxError or ValueError when it does not
    compile."""
    code = compile(source, shown_name, "exec", dont_inherit=True)
    # A timestamp header of zeros: no source is looked for beside it.
    return importlib.util.MAGIC_NUMBER + bytes(12) + marshal.dumps(code)


# Reading trees that someone else owns: only regular files and directories
# are taken, and symbolic links that stay inside the tree, so that a link
# cannot bring in a file of the machine (/etc/shadow read as root) or a
# device, and a FIFO cannot hang the run.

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
    after outside(path, name, real path it leads to), which may refuse it."""
    real_top = os.path.realpath(top)
    files = []

    def visit(path, name, ancestors):
        checked_name(path)
        if outside is not None and os.path.islink(path) and not inside(os.path.realpath(path), real_top):
            outside(path, name, os.path.realpath(path))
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


class Tally:
    """What went to one place of the installation, for the summary."""

    def __init__(self, place, what, counted=True):
        self.place, self.what, self.counted = place, what, counted
        self.modules = self.extensions = self.files = self.size = 0

    def add(self, size, kind):
        if kind == "module":
            self.modules += 1
        elif kind == "extension":
            self.extensions += 1
        else:
            self.files += 1
        self.size += size


class ArchiveSink:
    """Members of library.zip, stored, each name written once."""

    def __init__(self, path):
        self.archive = zipfile.ZipFile(path, "w")
        self.names = set()

    def has(self, name):
        return name in self.names

    def put(self, name, data, mode=0o644):
        self.names.add(name)
        info = zipfile.ZipInfo(name, MEMBER_DATE)
        info.compress_type = zipfile.ZIP_STORED
        info.external_attr = mode << 16
        self.archive.writestr(info, data)

    def close(self):
        self.archive.close()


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


# Text added to the source of a standard module, by its path (--portable).
SOURCE_ADDITIONS = {}

# The bundled OpenSSL looks for certificates where the build machine keeps
# them; where the running system has none there, its ssl module tries the
# usual places of the major distributions.
PORTABLE_SSL = b"""

# Added by assemble.py --portable.
_SYSTEM_CA_FILES = (
    "/etc/ssl/certs/ca-certificates.crt",                 # Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   # RHEL, Fedora, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  # RHEL, Fedora
    "/etc/ssl/ca-bundle.pem",                             # SUSE
    "/var/lib/ca-certificates/ca-bundle.pem",             # SUSE
    "/etc/ssl/cert.pem",                                  # Alpine
)
_SYSTEM_CA_DIRS = ("/etc/ssl/certs", "/etc/pki/tls/certs")


def _privileged_start():
    # Returns whether the kernel marked this start as privileged (AT_SECURE,
    # entry 23 of the auxiliary vector: setuid, setgid or file capabilities),
    # where OpenSSL reads no variable of the environment. A vector that cannot
    # be read (a capability start cannot open its own) counts as privileged.
    import sys
    try:
        with open("/proc/self/auxv", "rb") as auxv:
            data = auxv.read()
    except OSError:
        return True
    for at in range(0, len(data) - 15, 16):
        if int.from_bytes(data[at:at + 8], sys.byteorder) == 23:
            return int.from_bytes(data[at + 8:at + 16], sys.byteorder) != 0
    return True


def _system_ca_locations():
    # Returns the system's (cafile, capath), or (None, None) when OpenSSL's
    # own places exist: its defaults, or SSL_CERT_FILE and SSL_CERT_DIR where
    # OpenSSL heeds them, which a privileged start does not.
    import os
    if _privileged_start():
        _, cafile, _, capath = _ssl.get_default_verify_paths()
        own = os.path.isfile(cafile) or os.path.isdir(capath)
    else:
        paths = get_default_verify_paths()
        own = paths.cafile or paths.capath
    if own:
        return None, None
    cafile = next((f for f in _SYSTEM_CA_FILES if os.path.isfile(f)), None)
    capath = next((d for d in _SYSTEM_CA_DIRS if os.path.isdir(d)), None) if cafile is None else None
    return cafile, capath


_load_default_certs_of_openssl = SSLContext.load_default_certs


def _load_default_certs(self, purpose=Purpose.SERVER_AUTH):
    _load_default_certs_of_openssl(self, purpose)
    cafile, capath = _system_ca_locations()
    if cafile or capath:
        self.load_verify_locations(cafile=cafile, capath=capath)


SSLContext.load_default_certs = _load_default_certs
"""


def add_files(sink, files, shown_prefix, tally, suffixes, strict):
    """Adds the (path, name, stat, top) files: modules compiled, every other file
    as it is. A module that does not compile refuses the whole run when
    strict (the application's own), else it is left out (test data)."""
    for path, name, st, top in files:
        if name.endswith(".py"):
            if sink.has(name + "c"):
                continue
            try:
                image = compiled(read_checked(path, st, top) + SOURCE_ADDITIONS.get(path, b""), shown_prefix + name)
            except (SyntaxError, ValueError) as e:
                if strict:
                    raise Refusal("%s does not compile: %s" % (shown(path), e))
                continue
            sink.put(name + "c", image)
            tally.add(len(image), "module")
        elif not sink.has(name):
            data = read_checked(path, st, top)
            if isinstance(sink, DirectorySink):
                sink.put(name, data, file_mode(st), source=path)
            else:
                sink.put(name, data, file_mode(st))
            tally.add(len(data), "extension" if name.endswith(suffixes) else "file")


def stdlib_files(top, skip_dir, skip_file):
    """Returns [(path, name, stat, None)] for the standard library's files below
    top. The runtime's own tree is trusted: links are followed wherever they
    lead (Debian links sitecustomize.py to /etc), but only regular files are
    taken."""
    files = []
    for root, dirs, names in os.walk(top):
        relative_root = os.path.relpath(root, top)
        dirs[:] = sorted(d for d in dirs if not skip_dir(d, relative_root))
        for name in sorted(names):
            if skip_file(name, relative_root):
                continue
            path = os.path.join(root, name)
            try:
                st = os.stat(path)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode):
                files.append((os.path.realpath(path), os.path.relpath(path, top).replace(os.sep, "/"), st, None))
    return files


def copy_sources(files, top, tally, suffixes):
    """Copies the application's files below top, with each module's bytecode
    in __pycache__, where the runtime's loader finds both and names the
    source in tracebacks."""
    for path, name, st, tree in files:
        data = read_checked(path, st, tree)
        target = os.path.join(top, *name.split("/"))
        write_file(target, data, file_mode(st))
        tally.add(len(data), "extension" if name.endswith(suffixes) else "file")
        if name.endswith(".py"):
            try:
                code = compile(data, target, "exec", dont_inherit=True)
            except (SyntaxError, ValueError) as e:
                raise Refusal("%s does not compile: %s" % (shown(path), e))
            # Checked against the source's size and the time stamp it has now.
            mtime = int(os.stat(target).st_mtime)
            image = (importlib.util.MAGIC_NUMBER + bytes(4) + (mtime & 0xFFFFFFFF).to_bytes(4, "little")
                     + (len(data) & 0xFFFFFFFF).to_bytes(4, "little") + marshal.dumps(code))
            write_file(importlib.util.cache_from_source(target), image, 0o644)
            tally.add(len(image), "module")


def app_skip_dir(name, _root=None):
    return name in APP_SKIPPED_DIRS


def app_skip_file(name, _root=None):
    return name.endswith(APP_SKIPPED_SUFFIXES)


def stdlib_skips(with_tests):
    def skip_dir(name, root):
        return (name in STDLIB_SKIPPED_DIRS or name.startswith("config-")
                or (not with_tests and name in STDLIB_TEST_DIRS))

    def skip_file(name, root):
        return (name.endswith(APP_SKIPPED_SUFFIXES)
                or (not with_tests and root == "." and name in STDLIB_TEST_FILES))
    return skip_dir, skip_file


def stdlib_extension_files(with_tests, suffix):
    dynload = sysconfig.get_config_var("DESTSHARED")
    files = []
    for entry in sorted(os.listdir(dynload)):
        if not entry.endswith(suffix) or entry.startswith(SKIPPED_EXTENSIONS) \
                or (not with_tests and entry.startswith(TEST_EXTENSIONS)):
            continue
        path = os.path.realpath(os.path.join(dynload, entry))
        files.append((path, entry, os.stat(path), None))
    return files


def top_level(name):
    return name.split("/", 1)[0]


SHARED_LIBRARY = re.compile(r"\.so(\.[0-9]+)*$")


def holding_extensions(files, suffixes):
    """Returns the top-level names (packages, modules, a wheel's numpy.libs)
    of files that hold an extension module or a shared library: neither can
    be loaded from an archive."""
    return {top_level(f[1]) for f in files if f[1].endswith(suffixes) or SHARED_LIBRARY.search(f[1])}


# Distributions of --site-packages and what they require.

def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


MARKER_TOKEN = re.compile(r"\s*(\(|\)|===|==|!=|~=|<=|>=|<|>|not\s+in\b|in\b|and\b|or\b|not\b"
                          r"|'[^']*'|\"[^\"]*\"|[A-Za-z_][A-Za-z0-9_.]*)")
VERSION_VARIABLES = {"python_version", "python_full_version", "implementation_version", "platform_release"}


def marker_environment():
    """Returns the values of the environment markers for the runtime, which
    is this interpreter's (check_runtime made sure of it)."""
    version = sys.implementation.version
    implementation_version = "%d.%d.%d" % version[:3]
    if version.releaselevel != "final":
        implementation_version += {"alpha": "a", "beta": "b", "candidate": "rc"}[version.releaselevel] + str(version.serial)
    return {"os_name": os.name, "sys_platform": sys.platform, "platform_machine": platform.machine(),
            "platform_python_implementation": platform.python_implementation(),
            "platform_release": platform.release(), "platform_system": platform.system(),
            "platform_version": platform.version(), "python_version": "%d.%d" % sys.version_info[:2],
            "python_full_version": platform.python_version(), "implementation_name": sys.implementation.name,
            "implementation_version": implementation_version}


def version_tuple(text):
    match = re.match(r"\s*v?(\d+(?:\.\d+)*)", text)
    return tuple(int(p) for p in match.group(1).split(".")) if match else None


def compared(left, op, right, as_versions):
    if op in ("in", "not in"):
        return (left in right) == (op == "in")
    if op == "===":
        return left == right
    if as_versions and op in ("==", "!=") and right.endswith(".*"):
        a, b = version_tuple(left), version_tuple(right[:-2])
        if a is not None and b is not None:
            return (a[:len(b)] == b) == (op == "==")
    a, b = (version_tuple(left), version_tuple(right)) if as_versions else (None, None)
    if a is None or b is None:
        a, b = left, right
    else:
        width = max(len(a), len(b))
        a, b = a + (0,) * (width - len(a)), b + (0,) * (width - len(b))
    if op == "~=":
        prefix = version_tuple(right)[:-1] if as_versions and version_tuple(right) else None
        return a >= b and (prefix is None or a[:len(prefix)] == prefix)
    return {"==": a == b, "!=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def marker_holds(marker, environment):
    """Returns whether the environment marker holds in environment (which
    names 'extra' too); raises ValueError when it cannot be read."""
    tokens, at = [], 0
    while at < len(marker.rstrip()):
        match = MARKER_TOKEN.match(marker, at)
        if not match:
            raise ValueError(marker)
        tokens.append(re.sub(r"\s+", " ", match.group(1)))
        at = match.end()
    position = 0

    def take():
        nonlocal position
        if position >= len(tokens):
            raise ValueError(marker)
        position += 1
        return tokens[position - 1]

    def peek():
        return tokens[position] if position < len(tokens) else None

    def value():
        token = take()
        if token[0] in "'\"":
            return token[1:-1], False
        if token not in environment:
            raise ValueError(marker)
        return environment[token], token in VERSION_VARIABLES

    def atom():
        if peek() == "(":
            take()
            result = either()
            if take() != ")":
                raise ValueError(marker)
            return result
        (left, left_version), op, (right, right_version) = value(), take(), value()
        if op not in ("===", "==", "!=", "~=", "<=", ">=", "<", ">", "in", "not in"):
            raise ValueError(marker)
        if "extra" in (tokens[position - 3], tokens[position - 1]):
            left, right = normalized(left), normalized(right)
        return compared(left, op, right, left_version or right_version)

    def both():
        result = atom()
        while peek() == "and":
            take()
            result = atom() and result
        return result

    def either():
        result = both()
        while peek() == "or":
            take()
            result = both() or result
        return result

    result = either()
    if position != len(tokens):
        raise ValueError(marker)
    return result


REQUIREMENT = re.compile(r"\s*([A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)\s*(?:\[([^\]]*)\])?")


def requirement(text):
    """Returns (normalized name, extras, marker or None) of a requirement
    such as 'name[extra] (>=1.0); python_version < "3.12"'; None when it
    names nothing."""
    body, _, marker = text.partition(";")
    match = REQUIREMENT.match(body)
    if not match:
        return None
    extras = {normalized(e.strip()) for e in (match.group(2) or "").split(",") if e.strip()}
    return normalized(match.group(1)), extras, marker.strip() or None


def egg_requires(text):
    """Returns the requirements of an egg-info requires.txt as Requires-Dist
    lines: its [extra:marker] sections become markers."""
    lines, section = [], ""
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        extra, _, marker = section.partition(":")
        conditions = (["extra == %r" % extra] if extra else []) + (["(%s)" % marker] if marker else [])
        lines.append(line + ("; " + " and ".join(conditions) if conditions else ""))
    return lines


def read_distribution(site, entry):
    """Returns the distribution whose metadata is site/entry: a dict of its
    name, version, requirements, metadata entry, the top-level entries of
    site it installed and the files it recorded (None when it recorded
    none)."""
    path = os.path.join(site, entry)
    metadata = {}
    if os.path.isdir(path):
        # A link out of the site is judged where site_parts takes the entry.
        for file_path, name, st, tree in tree_files(site, entry, outside=lambda *link: None):
            metadata[name[len(entry) + 1:]] = read_checked(file_path, st, tree).decode("utf-8", "replace")
    else:
        checked_name(path)
        real, st = resolved(path, os.path.realpath(site))
        if not stat.S_ISREG(st.st_mode):
            raise Refusal("%s: not a regular file" % shown(path))
        metadata["PKG-INFO"] = read_checked(real, st, os.path.realpath(site)).decode("utf-8", "replace")
    headers = email.parser.HeaderParser().parsestr(metadata.get("METADATA", metadata.get("PKG-INFO", "")))
    name = headers.get("Name") or re.split(r"-\d", entry.rsplit(".", 1)[0])[0]
    requires = headers.get_all("Requires-Dist") or egg_requires(metadata.get("requires.txt", ""))
    listing = set(os.listdir(site))
    record = None
    if "RECORD" in metadata:
        record = {row[0] for row in csv.reader(metadata["RECORD"].splitlines()) if row}
    elif "installed-files.txt" in metadata:
        record = {os.path.normpath(os.path.join(entry, line.strip())).replace(os.sep, "/")
                  for line in metadata["installed-files.txt"].splitlines() if line.strip()}
    tops = set()
    if record is not None:
        record = {os.path.normpath(r).replace(os.sep, "/") for r in record}
        record = {r for r in record if not r.startswith(("../", "/")) and "__pycache__" not in r.split("/")}
        tops = {top_level(r) for r in record} - {entry}
    else:
        modules = metadata.get("top_level.txt", "").split() or [normalized(name).replace("-", "_")]
        for module in modules:
            module = module.replace("/", os.sep).split(os.sep)[0]
            tops |= {e for e in listing if e == module or e == module + ".py"
                     or (e.startswith(module + ".") and e.endswith(".so"))}
    return {"name": name, "version": headers.get("Version", "?"), "requires": requires, "entry": entry,
            "site": site, "tops": {t for t in tops if t in listing}, "record": record}


def find_distributions(sites):
    """Returns {normalized name: distribution} of the metadata in the sites,
    the first site holding a name winning."""
    found = {}
    for site in sites:
        for entry in sorted(os.listdir(site)):
            if entry.endswith(METADATA_SUFFIXES):
                checked_name(os.path.join(site, entry))
                dist = read_distribution(site, entry)
                found.setdefault(normalized(dist["name"]), dist)
    return found


def required_distributions(found, wanted, environment, sites):
    """Returns the distributions that the wanted requirements name and,
    transitively, what they require for the runtime with the extras asked
    for; refuses a name that is not installed."""
    chosen, extras_of, queue = {}, {}, []
    for text in wanted:
        parsed = requirement(text)
        if parsed is None or parsed[0] not in found:
            raise Refusal("%s is not a distribution installed in %s" % (text, " or ".join(shown(s) for s in sites)))
        queue.append((parsed[0], parsed[1], None))
    while queue:
        key, extras, wanted_by = queue.pop(0)
        if key not in found:
            raise Refusal("%s requires %s, which is not installed in the --site-packages DIRs" % (wanted_by, key))
        if key in chosen and extras <= extras_of[key]:
            continue
        dist = chosen[key] = found[key]
        extras_of[key] = extras_of.get(key, set()) | extras
        for text in dist["requires"]:
            parsed = requirement(text)
            if parsed is None:
                continue
            name, their_extras, marker = parsed
            try:
                needed = marker is None or any(marker_holds(marker, dict(environment, extra=extra))
                                               for extra in sorted(extras_of[key]) + [""])
            except ValueError:
                raise Refusal("%s: cannot read the requirement %r" % (dist["name"], text))
            if needed:
                queue.append((name, their_extras, dist["name"]))
    return list(chosen.values())


def module_name(entry):
    """Returns the module that a top-level entry of a site is (its name
    without .py or an extension suffix), or the entry itself."""
    for suffix in [".py"] + importlib.machinery.EXTENSION_SUFFIXES:
        if entry.endswith(suffix):
            return entry[:-len(suffix)]
    return entry


def is_module(name, suffixes):
    """Returns whether the import system takes the file name for a module:
    a source, bytecode or an extension module of the runtime (suffixes)."""
    return name.endswith((".py", ".pyc") + tuple(suffixes))


def leaving_site(site, owners, suffixes, notes):
    """Returns the outside(path, name, real) of tree_files for an entry of
    site that the distributions owners installed. A system's site links
    parts of a distribution that the application does not run (numpy's
    headers) into other places of the system: such a link is left out, with a
    line in notes. One below which a module of the distribution lives, as
    the distribution recorded it or as the place it leads to holds it, is
    refused: what it leads to is not the site's, and leaving it out would
    break the distribution."""
    real_site = os.path.realpath(site)

    def outside(path, name, real):
        module = next((r for d in owners for r in sorted(d["record"] or ())
                       if r.startswith(name + "/") and is_module(r, suffixes)), None)
        if module is None and (is_module(name, suffixes) or inside(real_site, real)):
            module = name
        if module is None and os.path.isdir(real):
            device = os.stat(real).st_dev
            for root, dirs, entries in os.walk(real):
                dirs[:] = sorted(d for d in dirs if os.lstat(os.path.join(root, d)).st_dev == device)
                found = sorted(e for e in entries if is_module(e, suffixes))
                if found:
                    module = name + "/" + os.path.relpath(os.path.join(root, found[0]), real).replace(os.sep, "/")
                    break
        names = " or ".join(sorted(d["name"] for d in owners))
        if module is not None:
            raise Refusal("%s: a symbolic link to %s, outside %s, with a module of %s below it (%s)"
                          % (shown(path), shown(real), shown(real_site), names, shown(module)))
        notes.append("left out, a symbolic link to %s, outside the site, with no module of %s below it: %s"
                     % (shown(real), names, shown(path)))
    return outside


def site_parts(sites, wanted, suffixes):
    """Returns (pure files, files of what holds extension modules, lines
    for the summary, distributions taken) from the --site-packages sites: every
    distribution of them, or only those that the wanted requirements need.
    Files are (path, name, stat, top) with names relative to their site; a
    top-level name taken from one site is not taken from a later one, nor
    one that the standard library has (it comes first on an interpreter's
    path, but after the archive here)."""
    found = find_distributions(sites)
    chosen = required_distributions(found, wanted, marker_environment(), sites) if wanted else None
    pure, holding, pth, notes, taken_dists, seen = [], [], [], [], [], set()
    for site in sites:
        listing = sorted(os.listdir(site))
        dists = [read_distribution(site, e) for e in listing if e.endswith(METADATA_SUFFIXES)]
        if chosen is not None:
            dists = [d for d in chosen if d["site"] == site]
            entries = sorted(set().union(*[d["tops"] | {d["entry"]} for d in dists])) if dists else []
            recorded = set().union(*[d["record"] or set() for d in dists]) if dists else set()
            pth += [os.path.join(site, e) for e in sorted(recorded) if e.endswith(".pth") and "/" not in e]
        else:
            entries = [e for e in listing if e not in APP_SKIPPED_DIRS and not e.endswith(".pth")]
            pth += [os.path.join(site, e) for e in listing if e.endswith(".pth")]
        # Only the files a distribution recorded, where a chosen one shares a
        # directory (a namespace package) with others that were not chosen.
        whole = set(e for d in dists if d["record"] is None for e in d["tops"]) | {d["entry"] for d in dists}
        kept = set().union(*[d["record"] for d in dists if d["record"]]) if dists else set()
        files_of = {}
        for entry in entries:
            if entry in seen or entry.endswith(".pth"):
                continue
            seen.add(entry)
            if module_name(entry) in sys.stdlib_module_names:
                notes.append("left out, the standard library has its own: %s" % shown(os.path.join(site, entry)))
                continue
            # A link out of the site is refused in what no distribution installed.
            owners = [d for d in dists if entry in d["tops"] | {d["entry"]}]
            files = tree_files(site, entry, app_skip_dir, app_skip_file,
                               leaving_site(site, owners, suffixes, notes) if owners else None)
            if chosen is not None and entry not in whole:
                files = [f for f in files if f[1] in kept]
            files_of[entry] = files
        compiled = {e for e, files in files_of.items() if holding_extensions(files, suffixes)}
        # A distribution goes where its packages with extension modules go,
        # metadata and all; so does what shares a top-level name with it.
        changed = True
        while changed:
            changed = False
            for d in dists:
                group = (d["tops"] | {d["entry"]}) & set(files_of)
                if group & compiled and not group <= compiled:
                    compiled |= group
                    changed = True
        for entry, files in files_of.items():
            (holding if entry in compiled else pure).extend(files)
        taken_dists += [d for d in dists if d["entry"] in files_of]
    notes = ["not processed (there is no site module at run time): %s" % shown(p) for p in pth] + notes
    return pure, holding, notes, taken_dists


def assemble(options, staging, name, suffixes):
    """Writes the installation into staging; returns the summary's tallies,
    its lines about what the sites held, the distributions taken and the
    libraries needed from the system."""
    lib = os.path.join(staging, "lib")
    tallies = []
    launcher = Tally(name, "the launcher", counted=False)
    launcher.add(os.path.getsize(os.path.join(staging, name)), "file")
    tallies.append(launcher)

    entry = "library.zip" if options.layout == "archive" else "app"
    write_file(os.path.join(lib, "library.dat"), entry.encode(), 0o644)
    app_files = tree_files(options.app_dir, "", app_skip_dir, app_skip_file)
    pure_deps, holding_deps, notes, dists = site_parts(options.site_packages, options.distribution, suffixes)
    app_holding = set() if options.keep_sources else holding_extensions(app_files, suffixes)
    if options.keep_sources:
        holding_deps, pure_deps = pure_deps + holding_deps, []

    # What holds extension modules goes into lib/ itself, beside the
    # application's directory: it may not take that directory's name.
    if entry == "app":
        clashing = sorted(f[0] for f in holding_deps + [f for f in app_files if top_level(f[1]) in app_holding]
                          if top_level(f[1]) == entry)
        if clashing:
            raise Refusal("%s holds an extension module in a top-level package named %s, the name of the "
                          "application's directory in lib/; use --layout archive" % (shown(clashing[0]), entry))
    app = Tally("lib/" + entry, "the application")
    app_lib = Tally("lib/", "the application's packages with extension modules")
    deps_archive = Tally("lib/" + entry, "distributions without extension modules")
    deps_lib = Tally("lib/", "distributions with extension modules" if not options.keep_sources else "distributions")
    stdlib_place = "lib/library.zip" if options.layout == "archive" else "lib/"
    stdlib = Tally(stdlib_place, "the standard library")
    extensions = Tally("lib/", "the runtime's extension modules")
    skip_dir, skip_file = stdlib_skips(options.with_tests)
    stdlib_dir = sysconfig.get_paths()["stdlib"]

    directory = DirectorySink(lib)
    if options.keep_sources:
        copy_sources(app_files, os.path.join(lib, "app"), app, suffixes)
    # The application's own place comes first on the search path, so that it
    # shadows everything else. As a directory, each module costs one file
    # read; in an archive, every member costs its share of reading the
    # archive's directory, and zipimport builds each module's code twice.
    if options.keep_sources:
        archive = None
    elif options.layout == "archive":
        archive = ArchiveSink(os.path.join(lib, entry))
    else:
        archive = DirectorySink(os.path.join(lib, entry))
    try:
        if archive is not None:
            # The application goes in first so that it shadows its distributions.
            add_files(archive, [f for f in app_files if top_level(f[1]) not in app_holding],
                      "lib/%s/" % entry, app, suffixes, strict=True)
            add_files(archive, pure_deps, "lib/%s/" % entry, deps_archive, suffixes, strict=False)
        add_files(directory, [f for f in app_files if top_level(f[1]) in app_holding],
                  "lib/", app_lib, suffixes, strict=True)
        add_files(directory, holding_deps, "lib/", deps_lib, suffixes, strict=False)
        if options.layout == "archive":
            add_files(archive, stdlib_files(stdlib_dir, skip_dir, skip_file), "lib/library.zip/", stdlib,
                      suffixes, strict=False)
        else:
            add_files(directory, stdlib_files(stdlib_dir, skip_dir, skip_file), "lib/", stdlib,
                      suffixes, strict=False)
    finally:
        if archive is not None:
            archive.close()
    add_files(directory, stdlib_extension_files(options.with_tests, suffixes[0]), "lib/", extensions,
              suffixes, strict=False)
    tallies += [t for t in (app, app_lib, deps_archive, deps_lib) if t.size or t is app]
    tallies += [stdlib, extensions]

    # Libraries that the launcher itself needs beyond glibc (those of
    # Debian's runtime) go into lib too, where its run-time search path finds them.
    for_launcher = copy_launcher_libraries(staging, name) if options.portable else []
    libraries = shared_libraries.needed_from_system(staging, os.path.join(staging, name), directory.sources)
    runtime_only(libraries, {"lib/" + f[1] for f in stdlib_extension_files(options.with_tests, suffixes[0])})
    if options.bundle_libraries:
        bundled = Tally("lib/", "%d shared libraries from the system" % len(libraries), counted=False)
        for library in libraries:
            if library["path"] is None:
                raise Refusal("%s, needed by %s, is nowhere the dynamic loader looks"
                              % (library["name"], library["needed_by"][0]))
        for size in shared_libraries.bundle(libraries, lib, write_file):
            bundled.add(size, "file")
        if libraries:
            tallies.append(bundled)
    if options.portable:
        runtime_files = {os.path.join(lib, f[1]) for f in stdlib_extension_files(options.with_tests, suffixes[0])}
        tallies += make_portable(lib, os.path.join(staging, name), extensions, bundled,
                                 {library["name"] for library in libraries}, for_launcher, runtime_files,
                                 directory.sources)
        libraries = [library for library in libraries if os.path.exists(os.path.join(lib, library["name"]))]
        bundled.what = "%d shared libraries from the system" % len(libraries)
        floor = shared_libraries.image_report.newest(shared_libraries.image_of(os.path.join(staging, name))[7])
        for library in libraries:
            # As retargeted.
            image = shared_libraries.image_of(os.path.join(lib, library["name"]))
            library["glibc"] = shared_libraries.image_report.newest(image[7])
            library["newer"] = shared_libraries.image_report.newer_than(library["glibc"], floor)
    return tallies, notes, dists, libraries


def is_elf(path):
    """Returns whether the file at path starts as an ELF file does."""
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def launcher_floor(launcher):
    """Returns the newest glibc version the launcher needs, such as "2.17"."""
    elf = retarget.read_elf(launcher)
    versions = [v for _, library, v, _, _ in retarget.version_needs(elf)
                if library in retarget.GLIBC_LIBRARIES and retarget.version_key(v)]
    return max(versions, key=retarget.version_key)[len("GLIBC_"):]


def copy_launcher_libraries(staging, name):
    """Copies into staging/lib the libraries outside the glibc baseline that
    the launcher needs; returns their paths there."""
    launcher = os.path.join(staging, name)
    image = shared_libraries.image_of(launcher)
    cache = shared_libraries.loader_cache()
    copied = []
    for soname in image[1]:
        if soname in shared_libraries.image_report.BASELINE or soname in retarget.GLIBC_LIBRARIES:
            continue
        path = shared_libraries.locate(soname, image, [os.path.dirname(os.path.realpath(launcher))], cache)
        if path is None:
            raise Refusal("%s, needed by the launcher, is nowhere the dynamic loader looks" % soname)
        target = os.path.join(staging, "lib", soname)
        with open(path, "rb") as f:
            write_file(target, f.read(), 0o755)
        copied.append(target)
    return copied


def make_portable(lib, launcher, extensions, bundled, bundled_names, for_launcher, runtime_files, sources):
    """Retargets every ELF object in lib for the launcher's glibc floor.
    The runtime's own extension modules (runtime_files) that cannot be made
    safe, or need a library that is not there, are removed with the
    libraries that only they needed; so are glibc's own libraries, which the
    running system has. Any other object that cannot be made safe (of the
    application or of a distribution, sources naming where each came from)
    refuses the run, one line for each. ELF files that the loader would not
    load are data, left alone with a line in the summary, but refuse the run
    where named as an extension module. Returns the summary's tallies;
    extensions and bundled are corrected."""
    objects, needs, reasons = {}, {}, {}
    # ELF files that the loader would not load (relocatable files, static
    # programs, other machines' objects) are a package's data, left alone;
    # one named as an extension module would fail only when imported.
    data_files, not_modules = [], []
    for root, dirs, files in os.walk(lib):
        dirs.sort()
        for entry in sorted(files):
            path = os.path.join(root, entry)
            if not is_elf(path):
                continue
            try:
                objects[path] = retarget.read_elf(path)
            except retarget.NotLoadable as e:
                if entry.endswith(tuple(_imp.extension_suffixes())):
                    name = os.path.relpath(path, lib).replace(os.sep, "/")
                    not_modules.append("%s is no extension module the loader loads: %s" % (
                        shown(sources.get(name, "lib/" + name)), str(e).replace(lib + os.sep, "lib/")))
                else:
                    data_files.append(os.path.relpath(path, lib).replace(os.sep, "/"))
            except retarget.Refusal as e:
                objects[path] = None
                reasons[path] = str(e).splitlines()
    if not_modules:
        raise Refusal("\n".join(not_modules))
    by_name = {}
    for path in objects:
        by_name.setdefault(os.path.basename(path), path)
    floor = retarget.make_floor(launcher_floor(launcher), launcher)
    for path, elf in objects.items():
        needs[path] = []
        if elf is None:
            continue
        for soname in retarget.needed_libraries(elf):
            if soname in retarget.GLIBC_LIBRARIES or soname in shared_libraries.image_report.BASELINE:
                continue
            if soname in by_name and os.path.basename(path) != soname:
                needs[path].append(by_name[soname])
            else:
                reasons.setdefault(path, []).append("needs %s, which is not in the installation" % soname)
        if os.path.basename(path) in retarget.GLIBC_LIBRARIES:
            continue
        try:
            retarget.plan(elf, floor, lib)
        except retarget.Refusal as e:
            reasons.setdefault(path, []).extend(str(e).splitlines())

    def closure(path, seen):
        if path not in seen:
            seen.add(path)
            for other in needs.get(path, ()):
                closure(other, seen)
        return seen
    libraries = {os.path.join(lib, name) for name in bundled_names if os.path.join(lib, name) in objects}
    modules = [path for path in objects if path not in libraries and path not in for_launcher]
    left_out, refused = {}, []
    for module in modules:
        why = [line for other in sorted(closure(module, set())) for line in reasons.get(other, ())]
        if why and module in runtime_files:
            left_out[module] = why
        elif why:
            # Leaving it out would break the application only when it runs.
            name = os.path.relpath(module, lib).replace(os.sep, "/")
            why = []
            for other in sorted(closure(module, set())):
                place = "lib/" + os.path.relpath(other, lib).replace(os.sep, "/")
                why += [place + line[len(other):] if line.startswith(other + ":") else "%s: %s" % (place, line)
                        for line in reasons.get(other, ())]
            refused.append("%s cannot be made portable for glibc %s: %s" % (
                shown(sources.get(name, "lib/" + name)), floor.text, "; ".join(why)))
    if refused:
        raise Refusal("\n".join(refused))
    used = set()
    for library in for_launcher:
        if reasons.get(library):
            raise Refusal("the launcher needs %s" % "; ".join(
                line.replace(lib + os.sep, "") for line in reasons[library]))
        used |= closure(library, set())
    for module in modules:
        if module not in left_out:
            used |= closure(module, set())
    for module in left_out:
        extensions.size -= os.path.getsize(module)
        extensions.extensions -= 1
        os.remove(module)
    for path in sorted(libraries - used):
        bundled.size -= os.path.getsize(path)
        bundled.files -= 1
        os.remove(path)
    kept = sorted(path for path in objects if path in used)
    done = retarget.retarget(kept, floor, lib)
    changed = sum(1 for symbols, run_path in done.values() if symbols or run_path)
    tallies = [Tally("lib/", "retargeted for glibc %s: %d of %d objects" % (floor.text, changed, len(kept)),
                     counted=False)]
    if data_files:
        tallies.append(Tally("lib/", "left alone, ELF files the loader does not load: " + " ".join(data_files),
                             counted=False))
    for module, why in sorted(left_out.items()):
        tallies.append(LeftOut(os.path.relpath(module, lib), [line.replace(lib + os.sep, "") for line in why]))
    return tallies


class LeftOut:
    """An extension module that --portable could not keep, for the summary."""

    def __init__(self, name, why):
        self.name, self.why = name, why


def size_text(size):
    for unit in ("bytes", "KiB", "MiB"):
        if size < 1024 or unit == "MiB":
            return ("%d %s" % (size, unit)) if unit == "bytes" else ("%.1f %s" % (size, unit))
        size /= 1024


def print_summary(dest, options, tallies, notes, dists, libraries, floor):
    layout = "whole-archive layout" if options.layout == "archive" else "default layout"
    if options.keep_sources:
        layout += ", application as sources"
    print("%s (%s, %s):" % (dest, layout, describe(sys.hexversion, sys.abiflags, _imp.extension_suffixes())))
    for t in tallies:
        if isinstance(t, LeftOut):
            print("  left out lib/%s:" % t.name)
            for line in t.why:
                print("    %s" % line)
            continue
        if not t.counted and not t.size:
            print("  %-20s %s" % (t.place, t.what))
            continue
        counts = []
        for number, word in ((t.modules, "module"), (t.extensions, "extension module"), (t.files, "other file")):
            if t.counted and number:
                counts.append("%d %s%s" % (number, word, "" if number == 1 else "s"))
        detail = t.what + (": " + ", ".join(counts) if counts else "")
        print("  %-20s %-58s %10s" % (t.place, detail, size_text(t.size)))
    if dists:
        print("  distributions: " + ", ".join("%s %s" % (d["name"], d["version"])
                                             for d in sorted(dists, key=lambda d: normalized(d["name"]))))
    for note in notes:
        print("  " + note)
    if not libraries:
        return
    floor_text = "('!': a newer glibc than the launcher's %s)" % (floor or "none")
    print("  shared libraries copied into lib/ from the system %s:" % floor_text if options.bundle_libraries
          else "  shared libraries needed from the system %s; --bundle-libraries copies them:" % floor_text)
    # Those that only the runtime's own extension modules need, on one line:
    # they are the same for every application.
    runtime_only = [library for library in libraries if library["runtime_only"]]
    for library in libraries:
        if not library["runtime_only"]:
            print("  %s %-24s %-12s %s" % ("!" if library["newer"] else " ", library["name"], library["glibc"] or "",
                                          library["path"] or "not found, needed by " + library["needed_by"][0]))
    if runtime_only:
        print("    for the runtime's extension modules: " + " ".join(
            ("!" if library["newer"] else "") + library["name"] for library in runtime_only))


def runtime_only(libraries, runtime_files):
    """Marks each library ('runtime_only') that is needed, directly or through
    other libraries, by none but the runtime's own extension modules."""
    by_name = {library["name"]: library for library in libraries}

    def roots(library, seen):
        found = set()
        for who in library["needed_by"]:
            if who in by_name:
                if who not in seen:
                    found |= roots(by_name[who], seen | {who})
            else:
                found.add(who)
        return found
    for library in libraries:
        library["runtime_only"] = roots(library, {library["name"]}) <= runtime_files


def place(staging, dest):
    """Puts the finished staging directory at dest, replacing what is there."""
    if not os.path.lexists(dest):
        os.rename(staging, dest)
        return
    old = tempfile.mkdtemp(prefix="." + os.path.basename(dest) + ".replaced-", dir=os.path.dirname(dest))
    os.rmdir(old)
    os.rename(dest, old)
    os.rename(staging, dest)
    shutil.rmtree(old)


def parse(argv):
    parser = argparse.ArgumentParser(prog="assemble.py", usage=__doc__.split("\n\n")[1].strip(),
                                     description="Assembles an installation for trying the launcher out.")
    parser.add_argument("launcher")
    parser.add_argument("app_dir")
    parser.add_argument("dest")
    parser.add_argument("name", nargs="?")
    parser.add_argument("--layout", choices=("split", "archive"), default="split")
    parser.add_argument("--keep-sources", action="store_true")
    parser.add_argument("--with-tests", action="store_true")
    parser.add_argument("--force", action="store_true")
    parser.add_argument("--site-packages", action="append", default=[], metavar="DIR")
    parser.add_argument("--distribution", action="append", default=[], metavar="NAME")
    parser.add_argument("--bundle-libraries", action="store_true")
    parser.add_argument("--portable", action="store_true")
    options = parser.parse_args(argv[1:])
    options.bundle_libraries = options.bundle_libraries or options.portable
    if options.portable:
        SOURCE_ADDITIONS[os.path.realpath(os.path.join(sysconfig.get_paths()["stdlib"], "ssl.py"))] = PORTABLE_SSL
    if options.keep_sources and options.layout == "archive":
        parser.error("--keep-sources puts the application beside the standard library, which --layout archive keeps in the archive")
    if options.distribution and not options.site_packages:
        parser.error("--distribution names a distribution of the --site-packages DIRs")
    return options


def check_places(options, dest, name):
    """Refuses what would make the installation anywhere else than a fresh
    DEST, or read what it writes."""
    if "/" in name or name in ("", ".", "..", "lib"):
        raise Refusal("%s cannot name the application in DEST; give another NAME" % shown(name))
    if not os.path.isfile(os.path.join(options.app_dir, "__startup__.py")):
        raise Refusal("%s holds no __startup__.py" % shown(options.app_dir))
    for site in options.site_packages:
        if not os.path.isdir(site):
            raise Refusal("%s is not a directory" % shown(site))
    if os.path.islink(dest):
        raise Refusal("%s is a symbolic link; name the directory itself" % shown(dest))
    if os.path.lexists(dest) and not os.path.isdir(dest):
        raise Refusal("%s exists and is not a directory" % shown(dest))
    if os.path.isdir(dest) and os.listdir(dest) and not options.force:
        raise Refusal("%s exists and is not empty; --force replaces it" % shown(dest))
    real_dest = os.path.join(os.path.realpath(os.path.dirname(dest)), os.path.basename(dest))
    for tree in [options.app_dir] + options.site_packages:
        if inside(real_dest, os.path.realpath(tree)) or inside(os.path.realpath(tree), real_dest):
            raise Refusal("%s and %s overlap" % (shown(dest), shown(tree)))


def interrupted(signum, _frame):
    raise Interrupted(signum)


def main(argv):
    options = parse(argv)
    dest = os.path.abspath(options.dest)
    name = options.name or os.path.basename(os.path.abspath(options.app_dir))
    staging = None
    caught = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    for signum in caught:
        signal.signal(signum, interrupted)
    try:
        check_places(options, dest, name)
        # Made beside DEST and moved into place only when whole, so that a
        # failure leaves nothing behind.
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        # A signal is held while the staging directory has no name here yet,
        # and while DEST is being replaced.
        signal.pthread_sigmask(signal.SIG_BLOCK, caught)
        staging = tempfile.mkdtemp(prefix="." + os.path.basename(dest) + ".assembling-", dir=os.path.dirname(dest))
        signal.pthread_sigmask(signal.SIG_UNBLOCK, caught)
        os.chmod(staging, 0o755)
        exe = os.path.join(staging, name)
        with open(options.launcher, "rb") as f:
            write_file(exe, f.read(), 0o755)
        make_dirs(os.path.join(staging, "lib"))
        suffixes = check_runtime(options.launcher, exe, os.path.join(staging, "lib"))
        tallies, notes, dists, libraries = assemble(options, staging, name, suffixes)
        floor = shared_libraries.image_report.newest((shared_libraries.image_of(exe) or [[]] * 8)[7])
        signal.pthread_sigmask(signal.SIG_BLOCK, caught)
        place(staging, dest)
        staging = None
        signal.pthread_sigmask(signal.SIG_UNBLOCK, caught)
    except Refusal as e:
        for line in str(e).splitlines():
            print("assemble.py: %s" % line, file=sys.stderr)
        status = 1
    except OSError as e:
        print("assemble.py: %s%s" % (shown(e.filename) + ": " if e.filename else "", e.strerror or e),
              file=sys.stderr)
        status = 1
    except Interrupted as e:
        status = -e.signum
    else:
        status = 0
    finally:
        for signum in caught:
            signal.signal(signum, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, caught)
        if staging is not None:
            shutil.rmtree(staging, ignore_errors=True)
    if status < 0:
        # Ended by the signal, as the caller expects of a signal it sent.
        signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    if status:
        sys.exit(status)
    print_summary(dest, options, tallies, notes, dists, libraries, floor)


if __name__ == "__main__":
    main(sys.argv)
