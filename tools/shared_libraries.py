"""The shared libraries that the ELF files of an installation need from the
system: outside the glibc baseline and not in the installation, found where
the dynamic loader would find them, with what they need in turn. Used by
assemble.py for its summary and --bundle-libraries; the baseline and the
glibc rule are image_report.py's."""

import os
import shutil
import subprocess

import image_report

# Where the loader looks last, after its cache.
DEFAULT_DIRS = ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib")
EM_X86_64, ELFCLASS64 = 62, 2


def is_x86_64_object(path):
    """Returns whether path is a 64-bit x86-64 ELF file, the only kind
    read_image reads."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return False
    return len(head) == 20 and head[:4] == b"\x7fELF" and head[4] == ELFCLASS64 and \
        int.from_bytes(head[18:20], "little") == EM_X86_64


def image_of(path):
    """Returns image_report.read_image(path), or None when the file cannot
    be read as a shared object (it would not load either)."""
    if not is_x86_64_object(path):
        return None
    try:
        return image_report.read_image(path)
    except Exception:  # a truncated or odd file: whatever struct and decoding raise
        return None


def loader_cache():
    """Returns {name: path} of the x86-64 libraries in the loader's cache
    (ldconfig -p), {} when there is no ldconfig."""
    for ldconfig in ("/sbin/ldconfig", "/usr/sbin/ldconfig", shutil.which("ldconfig")):
        if ldconfig and os.path.isfile(ldconfig):
            break
    else:
        return {}
    try:
        listed = subprocess.run([ldconfig, "-p"], capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return {}
    cache = {}
    for line in listed.splitlines()[1:]:
        name, _, rest = line.strip().partition(" (")
        kind, _, path = rest.partition(") => ")
        if "x86-64" in kind and path:
            cache.setdefault(name, path)
    return cache


def expanded(entries, origin):
    """Returns the directories of DT_RPATH or DT_RUNPATH entries for an
    object whose $ORIGIN is origin."""
    dirs = []
    for entry in entries:
        for part in entry.split(":"):
            for token, value in (("$ORIGIN", origin), ("${ORIGIN}", origin), ("$LIB", "lib/x86_64-linux-gnu"),
                                 ("${LIB}", "lib/x86_64-linux-gnu"), ("$PLATFORM", "x86_64"), ("${PLATFORM}", "x86_64")):
                part = part.replace(token, value)
            if part:
                dirs.append(part)
    return dirs


def locate(name, image, origins, cache):
    """Returns the real path that the loader takes the library name from for
    an object with image's search paths, whose $ORIGIN is one of origins
    (tried in order), or None when it is nowhere."""
    _, _, rpath, runpath = image[:4]
    dirs = []
    for origin in origins:
        if not runpath:
            dirs += expanded(rpath, origin)
    dirs += [d for d in os.environ.get("LD_LIBRARY_PATH", "").split(":") if d]
    for origin in origins:
        dirs += expanded(runpath, origin)
    for d in dirs:
        if is_x86_64_object(os.path.join(d, name)):
            return os.path.realpath(os.path.join(d, name))
    if name in cache and is_x86_64_object(cache[name]):
        return os.path.realpath(cache[name])
    for d in DEFAULT_DIRS:
        if is_x86_64_object(os.path.join(d, name)):
            return os.path.realpath(os.path.join(d, name))
    return None


def inside(path, top):
    return os.path.realpath(path).startswith(os.path.realpath(top).rstrip("/") + "/")


def needed_from_system(top, executable, sources=None):
    """Returns, sorted by name, a dict for every library that the ELF files
    below top/lib need, directly or through another such library, which is
    neither in the glibc baseline nor in the installation (top/lib and
    top/../lib, the launcher's run-time search path, or where an object's
    own $ORIGIN path leads inside top, as a wheel's numpy.libs): 'name',
    'path' (None when the loader would not find it), 'needed_by' (names
    relative to top, or library names), 'glibc' (the newest GLIBC version
    it needs, or None) and 'newer' (whether that is newer than the
    executable's). sources maps a name below top/lib to the file it was
    copied from, whose directory serves as a second $ORIGIN."""
    sources = sources or {}
    lib = os.path.join(top, "lib")
    provided = set(os.listdir(lib)) if os.path.isdir(lib) else set()
    parent_lib = os.path.join(top, "..", "lib")
    if os.path.isdir(parent_lib):
        provided |= set(os.listdir(parent_lib))
    executable_image = image_of(executable)
    floor = image_report.newest(executable_image[7]) if executable_image else None
    cache = loader_cache()

    queue = []
    for root, dirs, files in os.walk(lib):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            image = image_of(path)
            if image is None:
                continue
            relative = os.path.relpath(path, lib).replace(os.sep, "/")
            origins = [root] + ([os.path.dirname(sources[relative])] if relative in sources else [])
            queue.append((image, origins, "lib/" + relative))
    found = {}
    while queue:
        image, origins, who = queue.pop(0)
        for name in image[1]:
            if name in image_report.BASELINE or name in provided:
                continue
            if name in found:
                found[name]["needed_by"].append(who)
                continue
            path = locate(name, image, origins, cache)
            if path is not None and inside(path, top):
                continue
            library = {"name": name, "path": path, "needed_by": [who], "glibc": None, "newer": False}
            found[name] = library
            their_image = image_of(path) if path else None
            if their_image is not None:
                library["glibc"] = image_report.newest(their_image[7])
                library["newer"] = image_report.newer_than(library["glibc"], floor)
                queue.append((their_image, [os.path.dirname(path)], name))
    return [found[name] for name in sorted(found)]


def bundle(libraries, lib_dir, write):
    """Copies every library of needed_from_system that was found into
    lib_dir under the name it is needed by, through write(path, bytes, mode)
    (mode 0755 or 0644, by the source's execute bits); returns the sizes
    written."""
    sizes = []
    for library in libraries:
        if library["path"] is None:
            continue
        with open(library["path"], "rb") as f:
            data = f.read()
        mode = 0o755 if os.stat(library["path"]).st_mode & 0o111 else 0o644
        write(os.path.join(lib_dir, library["name"]), data, mode)
        sizes.append(len(data))
    return sizes
