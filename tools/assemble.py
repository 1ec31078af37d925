"""Assembles an installation for trying the launcher out.

    python3.X tools/assemble.py [options] LAUNCHER APP_DIR DEST [NAME]

Run it with the interpreter whose runtime the launcher was built with; it
checks that first. DEST must not exist or be empty. It writes:

    DEST/NAME              a copy of LAUNCHER (NAME defaults to APP_DIR's name)
    DEST/lib/library.dat   "library.zip", without a newline
    DEST/lib/library.zip   the whole of APP_DIR: its modules compiled to
                           bytecode, every other file (package data) as it is
    DEST/lib/              the interpreter's standard library compiled to
                           bytecode with its data files, and its extension
                           modules

options:
  --layout archive  the standard library goes into library.zip too: one
                    archive, but every member of it costs start-up time
  --keep-sources    APP_DIR goes into DEST/lib/app (library.dat names it) as
                    sources with their bytecode, so that tracebacks show the
                    lines of the application
  --with-tests      also the standard library's test packages and the
                    runtime's test-only extension modules
  --force           replace DEST when it exists and is not empty
  --portable        the installation runs wherever the launcher runs: the
                    shared libraries its extension modules need beyond
                    glibc are copied into DEST/lib, and every ELF object
                    there is retargeted for the launcher's glibc floor
                    (tools/retarget.py); extension modules that cannot be
                    made safe for it are left out, each with the reason

Without --keep-sources, tracebacks name each module by its place in the
installation, such as lib/library.zip/pkg/mod.py. This is a convenience for
trying pylaunch, not a packaging tool.
"""

import argparse
import ast
import importlib.machinery
import importlib.util
import marshal
import os
import py_compile
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

import _imp

# The retargeting tool beside this file (sys.path does not have this
# directory under -I).
_spec = importlib.util.spec_from_file_location("retarget", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                        "retarget.py"))
retarget = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(retarget)

# Parts of the standard library that an application started this way cannot
# use or does not ship.
STDLIB_SKIPPED_DIRS = {"site-packages", "dist-packages", "lib-dynload", "__pycache__",
                       "idlelib", "tkinter", "turtledemo", "ensurepip"}
# The standard library's tests, and the test data of its frozen modules.
STDLIB_TEST_DIRS = {"test", "tests", "idle_test", "__phello__"}
STDLIB_TEST_FILES = {"__hello__.py", "__hello_only__.py"}
# Extension modules that only the runtime's own tests use.
TEST_EXTENSIONS = ("_test", "xxlimited", "_xxtestfuzz", "_ctypes_test")
# Not in a --portable installation.
PORTABLE_SKIPPED_EXTENSIONS = ("_tkinter",)
# Never part of an application's tree.
APP_SKIPPED_DIRS = {"__pycache__", ".git", ".hg", ".svn"}
APP_SKIPPED_SUFFIXES = (".pyc", ".pyo")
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


def describe(hexversion, abiflags, suffixes):
    v = "%d.%d.%d" % (hexversion >> 24, (hexversion >> 16) & 255, (hexversion >> 8) & 255)
    level = {0xA: "a", 0xB: "b", 0xC: "rc"}.get((hexversion >> 4) & 15)
    if level:
        v += "%s%d" % (level, hexversion & 15)
    return "Python %s%s (extension modules %s)" % (v, abiflags, suffixes[0] if suffixes else "none")


def check_runtime(launcher, exe, lib):
    """Refuses unless the launcher copied to exe, started with this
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


def compiled(source_path, shown_name):
    """Returns the .pyc image of one module, its tracebacks naming it
    shown_name; raises SyntaxError or ValueError when it does not compile."""
    with open(source_path, "rb") as f:
        source = f.read()
    code = compile(source, shown_name, "exec", dont_inherit=True)
    # A timestamp header of zeros: no source is looked for beside it.
    return importlib.util.MAGIC_NUMBER + bytes(12) + marshal.dumps(code)


def walk(top, skip_dir, skip_file):
    """Yields (path, name relative to top with '/') for every file below top,
    in a fixed order, leaving out what skip_dir and skip_file name."""
    for root, dirs, files in os.walk(top):
        relative_root = os.path.relpath(root, top)
        dirs[:] = sorted(d for d in dirs if not skip_dir(d, relative_root))
        for name in sorted(files):
            if skip_file(name, relative_root):
                continue
            path = os.path.join(root, name)
            yield path, os.path.relpath(path, top).replace(os.sep, "/")


class Tally:
    """What went to one place of the installation, for the summary."""

    def __init__(self, place, what, module_word="modules", counted=True):
        self.place, self.what, self.module_word, self.counted = place, what, module_word, counted
        self.modules = self.files = self.size = 0

    def add(self, size, module):
        if module:
            self.modules += 1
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

    def put(self, name, data):
        self.names.add(name)
        info = zipfile.ZipInfo(name, MEMBER_DATE)
        info.compress_type = zipfile.ZIP_STORED
        info.external_attr = 0o644 << 16
        self.archive.writestr(info, data)

    def close(self):
        self.archive.close()


class DirectorySink:
    """Files below a directory, each name written once."""

    def __init__(self, top):
        self.top = top
        self.names = set()

    def has(self, name):
        return name in self.names

    def put(self, name, data):
        self.names.add(name)
        path = os.path.join(self.top, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def close(self):
        pass


def add_tree(sink, top, shown_prefix, tally, skip_dir, skip_file, strict):
    """Adds every module below top compiled, every other file as it is.
    A module that does not compile refuses the whole run when strict (the
    application's own), else it is left out (test data of the standard
    library)."""
    for path, name in walk(top, skip_dir, skip_file):
        if name.endswith(".py"):
            if sink.has(name + "c"):
                continue
            try:
                image = compiled(path, shown_prefix + name)
            except (SyntaxError, ValueError) as e:
                if strict:
                    raise Refusal("%s does not compile: %s" % (path, e))
                continue
            sink.put(name + "c", image)
            tally.add(len(image), True)
        elif not sink.has(name):
            with open(path, "rb") as f:
                data = f.read()
            sink.put(name, data)
            tally.add(len(data), False)


def copy_sources(app_dir, top, tally):
    """Copies the application's tree below top, with each module's bytecode
    in __pycache__, where the runtime's loader finds both and names the
    source in tracebacks."""
    for path, name in walk(app_dir, app_skip_dir, app_skip_file):
        target = os.path.join(top, *name.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(path, target)
        tally.add(os.path.getsize(target), False)
        if name.endswith(".py"):
            cache = importlib.util.cache_from_source(target)
            try:
                py_compile.compile(target, cfile=cache, doraise=True)
            except py_compile.PyCompileError as e:
                raise Refusal("%s does not compile: %s" % (path, e.exc_value))
            tally.add(os.path.getsize(cache), True)


def app_skip_dir(name, _root):
    return name in APP_SKIPPED_DIRS


def app_skip_file(name, _root):
    return name.endswith(APP_SKIPPED_SUFFIXES)


def stdlib_skips(with_tests):
    def skip_dir(name, root):
        return (name in STDLIB_SKIPPED_DIRS or name.startswith("config-")
                or (not with_tests and name in STDLIB_TEST_DIRS))

    def skip_file(name, root):
        return (name.endswith(APP_SKIPPED_SUFFIXES)
                or (not with_tests and root == "." and name in STDLIB_TEST_FILES))
    return skip_dir, skip_file


def copy_extension_modules(lib, with_tests, tally, portable=False):
    dynload = sysconfig.get_config_var("DESTSHARED")
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    for entry in sorted(os.listdir(dynload)):
        if not entry.endswith(suffix):
            continue
        if not with_tests and entry.startswith(TEST_EXTENSIONS):
            continue
        # The tkinter package is not shipped, and its module would bring the
        # X libraries along.
        if portable and entry.startswith(PORTABLE_SKIPPED_EXTENSIONS):
            continue
        shutil.copy2(os.path.join(dynload, entry), lib)
        tally.add(os.path.getsize(os.path.join(lib, entry)), True)


def assemble(options, staging, name):
    """Writes the installation into staging; returns the summary's tallies."""
    lib = os.path.join(staging, "lib")
    tallies = []
    launcher = Tally(name, "the launcher", counted=False)
    launcher.add(os.path.getsize(os.path.join(staging, name)), False)
    tallies.append(launcher)

    entry = "app" if options.keep_sources else "library.zip"
    with open(os.path.join(lib, "library.dat"), "wb") as f:
        f.write(entry.encode())
    app = Tally("lib/" + entry, "the application")
    stdlib_place = "lib/library.zip" if options.layout == "archive" else "lib/"
    stdlib = Tally(stdlib_place, "the standard library")
    skip_dir, skip_file = stdlib_skips(options.with_tests)
    stdlib_dir = sysconfig.get_paths()["stdlib"]

    if options.keep_sources:
        copy_sources(options.app_dir, os.path.join(lib, "app"), app)
    archive = None if options.keep_sources else ArchiveSink(os.path.join(lib, "library.zip"))
    try:
        if not options.keep_sources:
            # The application goes in first so that it shadows standard modules.
            add_tree(archive, options.app_dir, "lib/library.zip/", app, app_skip_dir, app_skip_file, strict=True)
        if options.layout == "archive":
            add_tree(archive, stdlib_dir, "lib/library.zip/", stdlib, skip_dir, skip_file, strict=False)
        else:
            add_tree(DirectorySink(lib), stdlib_dir, "lib/", stdlib, skip_dir, skip_file, strict=False)
    finally:
        if archive is not None:
            archive.close()
    tallies += [app, stdlib]
    extensions = Tally("lib/", "extension modules", module_word="files")
    copy_extension_modules(lib, options.with_tests, extensions, options.portable)
    tallies.append(extensions)
    if options.portable:
        tallies += make_portable(lib, os.path.join(staging, name), extensions)
    return tallies


def library_cache():
    """Returns {soname: path} of the machine's dynamic loader cache."""
    found = {}
    try:
        listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, timeout=60,
                                 env={"PATH": "/sbin:/usr/sbin:/bin:/usr/bin", "LC_ALL": "C"}).stdout
    except (OSError, subprocess.TimeoutExpired):
        listing = ""
    for line in listing.splitlines():
        name, _, rest = line.strip().partition(" (")
        kind, _, path = rest.partition(") => ")
        if path and "x86-64" in kind and name not in found:
            found[name] = path
    return found


def find_library(soname, needer, cache):
    """Returns the path of the shared library soname as the build machine's
    loader finds it for the object needer (its run-time search path, the
    loader's cache, the standard directories), or None."""
    elf = retarget.read_elf(needer)
    strings = elf["dynamic"]["strings"]
    places = []
    for _, tag, value in retarget.dynamic_entries(elf):
        if tag in (retarget.DT_RPATH, retarget.DT_RUNPATH):
            origin = os.path.dirname(os.path.realpath(needer))
            text = retarget.c_string(elf["data"], strings + value)
            places += [entry.replace("${ORIGIN}", origin).replace("$ORIGIN", origin) for entry in text.split(":")]
    for place in places:
        if place and os.path.isfile(os.path.join(place, soname)):
            return os.path.join(place, soname)
    if soname in cache:
        return cache[soname]
    for place in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"):
        if os.path.isfile(os.path.join(place, soname)):
            return os.path.join(place, soname)
    return None


def bundle_libraries(lib, objects):
    """Copies into lib, under their sonames, the shared libraries outside
    glibc that the objects need, directly or through each other. Returns
    ({soname: path in lib}, {object or soname: sonames it needs there}, missing
    [(object, soname)])."""
    cache = library_cache()
    bundled, needs, missing = {}, {}, []
    # (the object's key, its path in lib, where it came from)
    pending = [(path, path, path) for path in objects]
    while pending:
        key, path, original = pending.pop()
        wanted = [n for n in retarget.needed_libraries(retarget.read_elf(path)) if n not in retarget.GLIBC_LIBRARIES]
        needs[key] = wanted
        for soname in wanted:
            if soname in bundled:
                continue
            source = find_library(soname, original, cache)
            if source is None:
                missing.append((key, soname))
                continue
            target = os.path.join(lib, soname)
            shutil.copyfile(source, target)
            os.chmod(target, 0o755)
            bundled[soname] = target
            pending.append((soname, target, source))
    return bundled, needs, missing


def launcher_floor(launcher):
    """Returns the newest glibc version the launcher needs, such as "2.17"."""
    elf = retarget.read_elf(launcher)
    versions = [v for _, library, v, _, _ in retarget.version_needs(elf)
                if library in retarget.GLIBC_LIBRARIES and retarget.version_key(v)]
    newest = max(versions, key=retarget.version_key)
    return newest[len("GLIBC_"):]


def make_portable(lib, launcher, extensions):
    """Bundles the libraries that the extension modules in lib need and
    retargets every ELF object there for the launcher's glibc floor.
    Extension modules that cannot be made safe, or need a library that is
    not to be found, are removed with the libraries that only they needed.
    Returns the summary's tallies."""
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    modules = sorted(os.path.join(lib, e) for e in os.listdir(lib) if e.endswith(suffix))
    bundled, needs, missing = bundle_libraries(lib, modules)
    floor = retarget.make_floor(launcher_floor(launcher), launcher)
    reasons = {}
    for key, soname in missing:
        reasons.setdefault(key, []).append("%s: needs %s, which is not to be found" % (key, soname))
    for key in needs:
        path = bundled.get(key, key)
        try:
            retarget.plan(retarget.read_elf(path), floor, lib)
        except retarget.Refusal as e:
            reasons.setdefault(key, []).append(str(e))

    def closure(key, seen):
        if key in seen:
            return seen
        seen.add(key)
        for soname in needs.get(key, ()):
            closure(soname, seen)
        return seen
    left_out = {}
    for module in modules:
        why = [line for key in sorted(closure(module, set())) for line in reasons.get(key, ())]
        if why:
            left_out[module] = why
    kept = [m for m in modules if m not in left_out]
    used = set().union(*(closure(m, set()) for m in kept)) if kept else set()
    for module in left_out:
        extensions.size -= os.path.getsize(module)
        extensions.modules -= 1
        os.remove(module)
    libraries = Tally("lib/", "bundled libraries", module_word="files")
    for soname, path in sorted(bundled.items()):
        if soname in used:
            libraries.add(os.path.getsize(path), True)
        else:
            os.remove(path)
    objects = kept + [bundled[s] for s in sorted(bundled) if s in used]
    done = retarget.retarget(objects, floor, lib)
    changed = sum(1 for symbols, run_path in done.values() if symbols or run_path)
    retargeted = Tally("lib/", "retargeted for glibc %s: %d of %d objects" % (floor.text, changed, len(objects)),
                       counted=False)
    tallies = [libraries, retargeted]
    for module, why in sorted(left_out.items()):
        tallies.append(LeftOut(os.path.basename(module), [line.replace(lib + os.sep, "") for line in why]))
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


def print_summary(dest, options, tallies):
    layout = "whole-archive layout" if options.layout == "archive" else "default layout"
    if options.keep_sources:
        layout += ", application as sources"
    print("%s (%s, %s):" % (dest, layout, describe(sys.hexversion, sys.abiflags, _imp.extension_suffixes())))
    for t in tallies:
        if isinstance(t, LeftOut):
            print("  left out %s:" % t.name)
            for line in t.why:
                print("    %s" % line)
            continue
        if t.place == "lib/" and not t.counted and not t.size:
            print("  %-20s %s" % (t.place, t.what))
            continue
        counts = []
        if t.counted and t.modules:
            counts.append("%d %s" % (t.modules, t.module_word))
        if t.counted and t.files:
            counts.append("%d other files" % t.files)
        detail = t.what + (": " + ", ".join(counts) if counts else "")
        print("  %-20s %-58s %10s" % (t.place, detail, size_text(t.size)))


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
    parser.add_argument("--portable", action="store_true")
    options = parser.parse_args(argv[1:])
    if options.keep_sources and options.layout == "archive":
        parser.error("--keep-sources puts the application beside the standard library, which --layout archive keeps in the archive")
    return options


def main(argv):
    options = parse(argv)
    dest = os.path.abspath(options.dest)
    name = options.name or os.path.basename(os.path.abspath(options.app_dir))
    staging = None
    try:
        if not os.path.isfile(os.path.join(options.app_dir, "__startup__.py")):
            raise Refusal("%s holds no __startup__.py" % options.app_dir)
        if os.path.lexists(dest) and not os.path.isdir(dest):
            raise Refusal("%s exists and is not a directory" % dest)
        if os.path.isdir(dest) and os.listdir(dest) and not options.force:
            raise Refusal("%s exists and is not empty; --force replaces it" % dest)
        # Made beside DEST and moved into place only when whole, so that a
        # failure leaves nothing behind.
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        staging = tempfile.mkdtemp(prefix="." + os.path.basename(dest) + ".assembling-", dir=os.path.dirname(dest))
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(staging, 0o777 & ~umask)
        exe = os.path.join(staging, name)
        shutil.copy2(options.launcher, exe)
        os.mkdir(os.path.join(staging, "lib"))
        check_runtime(options.launcher, exe, os.path.join(staging, "lib"))
        tallies = assemble(options, staging, name)
        place(staging, dest)
        staging = None
    except Refusal as e:
        sys.exit("assemble.py: %s" % e)
    finally:
        if staging is not None:
            shutil.rmtree(staging, ignore_errors=True)
    print_summary(dest, options, tallies)


if __name__ == "__main__":
    main(sys.argv)
