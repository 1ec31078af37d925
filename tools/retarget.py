"""Makes ELF shared objects built against a new glibc load on an older one.

    python3 tools/retarget.py --floor 2.17 --provider LAUNCHER [--lib-dir DIR] [--check] OBJECT...

For every OBJECT (extension modules, libraries copied from the build machine,
programs shipped beside them)
it edits, in place and without moving anything:

  - each dynamic symbol that asks for a glibc version newer than the floor is
    made unversioned (VER_NDX_GLOBAL in .gnu.version), so that it binds to the
    running glibc's GLIBC_2.2.5 version of that name where there is one, else
    to its default version, or to the launcher's own definition where the
    floor has none;
  - each such version requirement is marked VER_FLG_WEAK, so that the loader
    of an older glibc accepts that the version is missing, and where the
    object also asks that library for a version the floor has, it is made a
    second request for that one (hash and name), so that the loader does not
    warn about a missing weak version in the objects it loads at start-up;
  - DT_RUNPATH/DT_RPATH: entries naming places outside the installation are
    dropped and, with --lib-dir, replaced by the $ORIGIN-relative path of DIR;
    the string is overwritten in place, and the entry removed when nothing
    is left.

It refuses, naming the object and the symbol, and edits nothing at all, when
an object is not a 64-bit x86-64 ELF executable or shared object, when a
symbol's newer version changed what the call does (ABI_CHANGED below, such as
__libc_start_main@GLIBC_2.34, whose older versions skip the constructors of a
program built for 2.34), or when neither glibc FLOOR nor the launcher (its
exported definitions) has the symbol. --check reports what it would do and
edits nothing.
"""

import argparse
import os
import struct
import sys
import tempfile

SHT_NOBITS = 8
SHT_DYNAMIC, SHT_DYNSYM, SHT_GNU_VERDEF, SHT_GNU_VERNEED, SHT_GNU_VERSYM = 6, 11, 0x6FFFFFFD, 0x6FFFFFFE, 0x6FFFFFFF
DT_NULL, DT_NEEDED, DT_STRTAB, DT_SONAME, DT_RPATH, DT_RUNPATH = 0, 1, 5, 14, 15, 29
ET_EXEC, ET_DYN, EM_X86_64 = 2, 3, 62
VER_NDX_GLOBAL, VER_FLG_BASE, VER_FLG_WEAK = 1, 1, 2
STB_LOCAL = 0
STV_DEFAULT = 0

# glibc's libraries on x86-64: a requirement of theirs is glibc's.
GLIBC_LIBRARIES = ("libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2",
                   "libutil.so.1", "libanl.so.1", "libmvec.so.1", "ld-linux-x86-64.so.2")
# What the launcher needs, so what is loaded in every process it starts.
LAUNCHER_LIBRARIES = ("libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "libutil.so.1",
                      "ld-linux-x86-64.so.2")

# Versions newer than the floor that change what the same call does, so that
# binding to the older version would be wrong (symbol, the version that
# changed it, why). An unversioned reference binds to the name's GLIBC_2.2.5
# version where the running library has one, else to its default version:
# the reason names what that older one does. docs/glibc-versions.md holds the
# review of every name that glibc 2.43 has under a version newer than 2.17
# and an older one too, with why each of the others is safe; versions that
# the oldest floor (2.17) has are never rewritten and need no entry.
FROMFP = tuple(prefix + suffix for prefix in ("fromfp", "ufromfp", "fromfpx", "ufromfpx")
               for suffix in ("", "f", "l", "f128", "f32", "f32x", "f64", "f64x"))
TERMIOS_SPEED = ("cfgetispeed", "cfgetospeed", "cfsetispeed", "cfsetospeed", "cfsetspeed")
TIMERS = ("timer_create", "timer_delete", "timer_getoverrun", "timer_gettime", "timer_settime")
TOTALORDER = tuple(prefix + suffix for prefix in ("totalorder", "totalordermag")
                   for suffix in ("", "f", "l", "f128", "f32", "f32x", "f64", "f64x"))
SIGNGAM = "the older one also writes a signgam that the program defines itself"
ABI_CHANGED = (
    ("fmemopen", "GLIBC_2.22", "2.22's follows POSIX on the buffer's size, end and null bytes; the older one does not"),
    ("lgamma", "GLIBC_2.23", SIGNGAM),
    ("lgammaf", "GLIBC_2.23", SIGNGAM),
    ("lgammal", "GLIBC_2.23", SIGNGAM),
    ("lgammaf", "GLIBC_2.43", SIGNGAM),
    ("quick_exit", "GLIBC_2.24", "the older one also runs thread_local destructors, which quick_exit must not"),
    ("glob", "GLIBC_2.27", "with GLOB_ALTDIRFUNC the older one calls gl_stat where 2.27's calls gl_lstat"),
    ("glob64", "GLIBC_2.27", "with GLOB_ALTDIRFUNC the older one calls gl_stat where 2.27's calls gl_lstat"),
    ("__libc_start_main", "GLIBC_2.34", "2.34's runs the program's constructors itself; the older one runs "
     "only the __libc_csu_init that programs built before 2.34 pass, so it skips them"),
    ("lio_listio", "GLIBC_2.34", "the older one (2.2.5's) sends only the list's notification, never each "
     "request's own aio_sigevent"),
    ("lio_listio64", "GLIBC_2.34", "the older one (2.2.5's) sends only the list's notification, never each "
     "request's own aio_sigevent"),
) + tuple((name, "GLIBC_2.31", "2.31's takes pointers to its arguments, the older one their values")
          for name in TOTALORDER) + tuple(
    (name, "GLIBC_2.34", "the older one (2.2.5's) takes and gives a timer_t that is a slot of its own table of "
     "256 timers, not the timer itself") for name in TIMERS) + tuple(
    (name, "GLIBC_2.42", "2.42's takes and gives the baud rate as a number (B9600 is 9600), the older one as "
     "the old code (B9600 is 015)") for name in TERMIOS_SPEED) + tuple(
    (name, "GLIBC_2.43", "2.43's returns the floating type of its argument (C23), the older one an intmax_t "
     "or uintmax_t") for name in FROMFP)

# Functions that glibc 2.34 moved into libc from libraries that the launcher
# does not load: on an older system they are found only with that library.
FORMER_HOMES = (
    (("aio_", "lio_listio", "mq_", "__mq_open_2", "shm_open", "shm_unlink", "timer_"), "librt.so.1"),
    (("getaddrinfo_a", "gai_cancel", "gai_error", "gai_suspend"), "libanl.so.1"),
    (("ns_name_", "res_", "dn_", "__res_", "__dn_", "b64_", "__b64_"), "libresolv.so.2"),
)


# glibc's requirements that name no release.
UNVERSIONED_NEEDS = {
    "GLIBC_PRIVATE": "glibc's internal interface, which changes with every release",
    "GLIBC_ABI_DT_RELR": "packed relocations, which glibc before 2.36 does not apply",
}


class Refusal(Exception):
    """One object that cannot be made safe: names the object and the reason."""


def version_key(name):
    """Returns (2, 17) for GLIBC_2.17; None for glibc's other version names."""
    if not name.startswith("GLIBC_2"):
        return None
    parts = name[len("GLIBC_"):].split(".")
    if not all(part.isdigit() for part in parts):
        return None
    return tuple(int(part) for part in parts)


def former_home(name):
    for prefixes, library in FORMER_HOMES:
        if name.startswith(prefixes):
            return library
    return None


def c_string(data, offset):
    return bytes(data[offset:data.index(b"\0", offset)]).decode("utf-8", "replace")


def read_elf(path):
    """Returns the parts of the ELF shared object at path that retargeting
    reads and edits, with its bytes; raises Refusal for anything else."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:4] != b"\x7fELF":
        raise Refusal("%s: not an ELF object" % path)
    if data[4] != 2 or data[5] != 1 or len(data) < 64:
        raise Refusal("%s: not a 64-bit little-endian ELF object" % path)
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    if e_machine != EM_X86_64 or e_type not in (ET_EXEC, ET_DYN):
        raise Refusal("%s: not an x86-64 executable or shared object" % path)
    e_shoff, = struct.unpack_from("<Q", data, 40)
    e_shentsize, e_shnum = struct.unpack_from("<HH", data, 58)
    if e_shoff == 0 or e_shnum == 0 or e_shoff + e_shnum * e_shentsize > len(data):
        raise Refusal("%s: has no section headers to find its symbols by" % path)
    elf = {"path": path, "data": data, "dynamic": None, "dynsym": None, "versym": None, "verneed": None,
           "verdef": None}
    for i in range(e_shnum):
        _, sh_type, _, _, offset, size, link, info, _, _ = struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + i * e_shentsize)
        if sh_type != SHT_NOBITS and offset + size > len(data):
            raise Refusal("%s: a section reaches past the end of the file" % path)
        _, _, _, _, str_offset, _, _, _, _, _ = struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + link * e_shentsize)
        part = {"offset": offset, "size": size, "strings": str_offset, "info": info}
        if sh_type == SHT_DYNAMIC:
            elf["dynamic"] = part
        elif sh_type == SHT_DYNSYM:
            elf["dynsym"] = part
        elif sh_type == SHT_GNU_VERSYM:
            elf["versym"] = part
        elif sh_type == SHT_GNU_VERNEED:
            elf["verneed"] = part
        elif sh_type == SHT_GNU_VERDEF:
            elf["verdef"] = part
    if elf["dynamic"] is None or elf["dynsym"] is None:
        raise Refusal("%s: not dynamically linked" % path)
    return elf


def dynamic_entries(elf):
    """Returns [(offset, tag, value)] of the dynamic section up to DT_NULL."""
    entries = []
    part = elf["dynamic"]
    for offset in range(part["offset"], part["offset"] + part["size"] - 15, 16):
        tag, value = struct.unpack_from("<qQ", elf["data"], offset)
        if tag == DT_NULL:
            break
        entries.append((offset, tag, value))
    return entries


def needed_libraries(elf):
    strings = elf["dynamic"]["strings"]
    return [c_string(elf["data"], strings + value) for _, tag, value in dynamic_entries(elf) if tag == DT_NEEDED]


def version_need_entries(elf):
    """Returns [(aux_offset, library name offset, version name offset, index,
    flags)] of .gnu.version_r, the names as offsets into its string table."""
    entries = []
    part = elf["verneed"]
    if part is None:
        return entries
    data, offset = elf["data"], part["offset"]
    for _ in range(part["info"]):
        _, count, file_name, aux, next_need = struct.unpack_from("<HHIII", data, offset)
        at = offset + aux
        for _ in range(count):
            _, flags, index, name, next_aux = struct.unpack_from("<IHHII", data, at)
            entries.append((at, file_name, name, index, flags))
            if next_aux == 0:
                break
            at += next_aux
        if next_need == 0:
            break
        offset += next_need
    return entries


def version_needs(elf):
    """Returns [(aux_offset, library, version name, index, flags)] of .gnu.version_r."""
    data = elf["data"]
    strings = elf["verneed"]["strings"] if elf["verneed"] is not None else 0
    return [(at, c_string(data, strings + library), c_string(data, strings + name), index, flags)
            for at, library, name, index, flags in version_need_entries(elf)]


def dynamic_symbols(elf):
    """Returns [(index, name, defined, binding, visibility, version index)]."""
    data, part = elf["data"], elf["dynsym"]
    versym = elf["versym"]
    symbols = []
    for index in range(part["size"] // 24):
        st_name, st_info, st_other, st_shndx, _, _ = struct.unpack_from("<IBBHQQ", data, part["offset"] + 24 * index)
        version = struct.unpack_from("<H", data, versym["offset"] + 2 * index)[0] if versym else VER_NDX_GLOBAL
        symbols.append((index, c_string(data, part["strings"] + st_name), st_shndx != 0, st_info >> 4,
                        st_other & 3, version))
    return symbols


def defined_versions(elf):
    """Returns {index: version name} of .gnu.version_d, the base left out."""
    versions = {}
    part = elf["verdef"]
    if part is None:
        return versions
    data, offset = elf["data"], part["offset"]
    for _ in range(part["info"]):
        _, flags, index, _, _, aux, next_def = struct.unpack_from("<HHHHIII", data, offset)
        name, = struct.unpack_from("<I", data, offset + aux)
        if not flags & VER_FLG_BASE:
            versions[index] = c_string(data, part["strings"] + name)
        if next_def == 0:
            break
        offset += next_def
    return versions


def exported_names(path):
    """Returns the names the object at path defines for others to bind to."""
    elf = read_elf(path)
    return {name for _, name, defined, binding, visibility, _ in dynamic_symbols(elf)
            if defined and binding != STB_LOCAL and visibility == STV_DEFAULT}


def running_glibc_dir():
    """Returns the directory of the C library this interpreter runs on, where
    the machine's other glibc libraries sit beside it."""
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split(None, 5)[-1].strip()
            if os.path.basename(path) in ("libc.so.6",) or os.path.basename(path).startswith("libc-2."):
                return os.path.dirname(path)
    raise Refusal("the C library this interpreter runs on is not to be found in /proc/self/maps")


def glibc_versions(glibc_dir):
    """Returns {library: {symbol: set of public versions}} of the machine's glibc."""
    found = {}
    for library in GLIBC_LIBRARIES:
        path = os.path.join(glibc_dir, library)
        if not os.path.exists(path):
            continue
        elf = read_elf(path)
        names = defined_versions(elf)
        table = found.setdefault(library, {})
        for _, name, defined, binding, _, version in dynamic_symbols(elf):
            version_name = names.get(version & 0x7FFF)
            if defined and binding != STB_LOCAL and version_name and version_key(version_name):
                table.setdefault(name, set()).add(version_name)
    return found


class Floor:
    """What a process started by the launcher finds on a system of glibc
    FLOOR: glibc's own symbols and the launcher's exported definitions."""

    def __init__(self, floor_text, glibc, provided):
        self.text = floor_text
        self.key = version_key("GLIBC_" + floor_text)
        if self.key is None or self.key < (2, 17):
            raise Refusal("the floor %s is no glibc version from 2.17 on" % floor_text)
        self.glibc, self.provided = glibc, provided

    def has(self, name, object_needs):
        """Whether glibc FLOOR defines name where a process of the launcher
        finds it for an object that needs object_needs."""
        scope = set(LAUNCHER_LIBRARIES) | set(object_needs)
        home = former_home(name)
        if home is not None:
            # Moved into libc by 2.34, which keeps its old version there too;
            # before that it is found only where the object loads home.
            if home not in scope:
                return False
            libraries = ("libc.so.6", home)
        else:
            libraries = [library for library in self.glibc if library in scope]
        return any(version_key(version) <= self.key
                   for library in libraries for version in self.glibc.get(library, {}).get(name, ()))


def plan(elf, floor, lib_dir):
    """Returns what retargeting would change in elf: (symbol edits, weak
    requirement edits, run-path edit); raises Refusal naming the object and
    the symbol when it cannot be made safe."""
    path = elf["path"]
    needs = needed_libraries(elf)
    newer = {}
    weak = []
    # The oldest version each library is already asked for, if the floor has it.
    oldest = {}
    for at, library, version, index, flags in version_needs(elf):
        key = version_key(version) if library in GLIBC_LIBRARIES else None
        if key is not None and key <= floor.key and (library not in oldest or key < oldest[library][0]):
            oldest[library] = (key, struct.unpack_from("<II", elf["data"], at) + struct.unpack_from("<I", elf["data"], at + 8))
    for at, library, version, index, flags in version_needs(elf):
        if library not in GLIBC_LIBRARIES:
            continue
        key = version_key(version)
        if key is None:
            reason = UNVERSIONED_NEEDS.get(version, "not a version of glibc's interface")
            raise Refusal("%s: needs %s of %s: %s" % (path, version, library, reason))
        if key > floor.key:
            newer[index] = version
            # The requirement, which no symbol uses any more, is weak, and it
            # names that older version where there is one: the loader then
            # finds it on any glibc instead of warning about each object it
            # loads at start-up that a weak version is missing.
            hash_and_name = (oldest[library][1][0], oldest[library][1][2]) if library in oldest else None
            weak.append((at, flags | VER_FLG_WEAK, hash_and_name))
    changed = dict(((name, version), reason) for name, version, reason in ABI_CHANGED)
    symbols, refused = [], []
    for index, name, defined, _, _, version in dynamic_symbols(elf):
        version_name = newer.get(version & 0x7FFF)
        if version_name is None or defined:
            continue
        reason = changed.get((name, version_name))
        if reason is not None:
            refused.append("%s: %s@%s changed in that version: %s" % (path, name, version_name, reason))
        elif not floor.has(name, needs) and name not in floor.provided:
            refused.append("%s: %s@%s: neither glibc %s nor the launcher has it" % (path, name, version_name, floor.text))
        symbols.append((index, name, version_name))
    if refused:
        raise Refusal("\n".join(refused))
    return symbols, weak, plan_run_path(elf, lib_dir)


def plan_run_path(elf, lib_dir):
    """Returns (entry offset, tag, old text, new text or None to remove the
    entry) for the object's DT_RUNPATH/DT_RPATH, or None when it stays."""
    data = elf["data"]
    strings = elf["dynamic"]["strings"]
    for offset, tag, value in dynamic_entries(elf):
        if tag not in (DT_RPATH, DT_RUNPATH):
            continue
        old = c_string(data, strings + value)
        kept = []
        here = os.path.dirname(os.path.abspath(elf["path"]))
        top = os.path.abspath(lib_dir) if lib_dir else None
        for entry in old.split(":"):
            if entry.startswith(("$ORIGIN", "${ORIGIN}")) and top is not None:
                target = os.path.normpath(entry.replace("${ORIGIN}", here).replace("$ORIGIN", here))
                if (target + "/").startswith(os.path.dirname(top) + "/"):
                    kept.append(entry)
        if top is not None:
            relative = os.path.relpath(top, here)
            wanted = "$ORIGIN" if relative == "." else "$ORIGIN/" + relative
            if wanted not in kept:
                kept.append(wanted)
        new = ":".join(kept) or None
        if new == old:
            return None
        if new is not None and len(new) > len(old):
            raise Refusal("%s: its run-time search path %s has no room for %s" % (elf["path"], old, new))
        if new is not None and shared_string(elf, value, len(old)):
            raise Refusal("%s: its run-time search path shares its bytes with other names" % elf["path"])
        return offset, tag, old, new
    return None


def string_references(elf):
    """Returns the offsets into the dynamic string table that the object's
    dynamic entries, symbols and version requirements use."""
    data = elf["data"]
    used = {value for _, tag, value in dynamic_entries(elf) if tag in (DT_NEEDED, DT_SONAME, DT_RPATH, DT_RUNPATH)}
    part = elf["dynsym"]
    for index in range(part["size"] // 24):
        used.add(struct.unpack_from("<I", data, part["offset"] + 24 * index)[0])
    for _, library, name, _, _ in version_need_entries(elf):
        used.update((library, name))
    return used


def shared_string(elf, value, length):
    """Whether another name of the object uses bytes of the string at value."""
    return any(value < other <= value + length for other in string_references(elf))


def apply(elf, edits):
    """Makes the planned edits in elf's bytes."""
    symbols, weak, run_path = edits
    data = elf["data"]
    for index, _, _ in symbols:
        struct.pack_into("<H", data, elf["versym"]["offset"] + 2 * index, VER_NDX_GLOBAL)
    for at, flags, hash_and_name in weak:
        struct.pack_into("<H", data, at + 4, flags)
        if hash_and_name is not None:
            struct.pack_into("<I", data, at, hash_and_name[0])
            struct.pack_into("<I", data, at + 8, hash_and_name[1])
    if run_path is not None:
        offset, tag, old, new = run_path
        _, value = struct.unpack_from("<qQ", data, offset)
        start = elf["dynamic"]["strings"] + value
        if new is not None:
            data[start:start + len(old)] = new.encode().ljust(len(old), b"\0")
        else:
            # The entries after it move up one place; the section keeps its size.
            part = elf["dynamic"]
            end = part["offset"] + part["size"]
            data[offset:end - 16] = data[offset + 16:end]
            data[end - 16:end] = bytes(16)
            data[start:start + len(old)] = bytes(len(old))


def write_in_place(path, data):
    """Replaces the file at path with data, keeping its mode; the file is
    never seen half-written."""
    mode = os.stat(path).st_mode & 0o7777
    handle, temporary = tempfile.mkstemp(prefix=".retarget-", dir=os.path.dirname(os.path.abspath(path)))
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(data)
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def retarget(paths, floor, lib_dir=None, check=False):
    """Returns {path: (symbols made unversioned, run-path edit)} after editing
    every object (none when check); raises Refusal, before editing any, with
    every object that cannot be made safe."""
    planned, refusals = [], []
    for path in paths:
        try:
            elf = read_elf(path)
            planned.append((elf, plan(elf, floor, lib_dir)))
        except Refusal as e:
            refusals.append(str(e))
        except (struct.error, ValueError, IndexError, UnicodeError) as e:
            refusals.append("%s: not a well-formed ELF object (%s)" % (path, e))
    if refusals:
        raise Refusal("\n".join(refusals))
    done = {}
    for elf, edits in planned:
        symbols, weak, run_path = edits
        if not check and (symbols or weak or run_path):
            apply(elf, edits)
            write_in_place(elf["path"], elf["data"])
        done[elf["path"]] = (sorted((name, version) for _, name, version in symbols), run_path)
    return done


def make_floor(floor_text, provider, glibc_dir=None):
    """Returns the Floor of glibc floor_text on this machine with what the
    launcher at provider exports."""
    return Floor(floor_text, glibc_versions(glibc_dir or running_glibc_dir()), exported_names(provider))


def main(argv):
    parser = argparse.ArgumentParser(prog="retarget.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--floor", required=True, help="the oldest glibc to run on, such as 2.17")
    parser.add_argument("--provider", required=True, help="the launcher, whose exported definitions count as present")
    parser.add_argument("--lib-dir", help="the installation's library directory, which run-time search paths name")
    parser.add_argument("--glibc-dir", help="where the machine's glibc libraries are (default: this interpreter's)")
    parser.add_argument("--check", action="store_true", help="report only; edit nothing")
    parser.add_argument("objects", nargs="+")
    options = parser.parse_args(argv[1:])
    try:
        floor = make_floor(options.floor, options.provider, options.glibc_dir)
        done = retarget(options.objects, floor, options.lib_dir, options.check)
    except Refusal as e:
        for line in str(e).splitlines():
            print("retarget.py: refused: %s" % line, file=sys.stderr)
        return 1
    for path, (symbols, run_path) in done.items():
        parts = []
        if symbols:
            parts.append("unversioned " + " ".join("%s@%s" % s for s in symbols))
        if run_path is not None:
            _, tag, old, new = run_path
            kind = "RPATH" if tag == DT_RPATH else "RUNPATH"
            parts.append("%s %s -> %s" % (kind, old, new if new is not None else "removed"))
        print("%s: %s" % (path, "; ".join(parts) if parts else "nothing newer than glibc %s" % options.floor))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
