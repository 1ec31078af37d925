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

It reads the tables as glibc's dynamic loader does: from the dynamic segment,
through the loaded segments, following each chain of version records to its
end whatever the counts say; it refuses an object whose counts, or whose
section headers, tell otherwise, and any offset or record outside the file or
overlapping another. After its edits it checks that nothing else changed and
that the loader's view of the result asks for nothing newer than the floor.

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

PT_LOAD, PT_DYNAMIC = 1, 2
SHT_DYNAMIC, SHT_DYNSYM, SHT_GNU_VERDEF, SHT_GNU_VERNEED, SHT_GNU_VERSYM = 6, 11, 0x6FFFFFFD, 0x6FFFFFFE, 0x6FFFFFFF
DT_NULL, DT_NEEDED, DT_PLTRELSZ, DT_HASH, DT_STRTAB, DT_SYMTAB, DT_RELA, DT_RELASZ = 0, 1, 2, 4, 5, 6, 7, 8
DT_STRSZ, DT_SYMENT, DT_SONAME, DT_RPATH, DT_REL, DT_RELSZ, DT_PLTREL, DT_JMPREL = 10, 11, 14, 15, 17, 18, 20, 23
DT_RUNPATH, DT_GNU_HASH, DT_VERSYM, DT_VERDEF, DT_VERDEFNUM = 29, 0x6FFFFEF5, 0x6FFFFFF0, 0x6FFFFFFC, 0x6FFFFFFD
DT_VERNEED, DT_VERNEEDNUM = 0x6FFFFFFE, 0x6FFFFFFF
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


class NotLoadable(Refusal):
    """An ELF file that the dynamic loader would not load as a library or
    an extension module (a relocatable or core file, a static program, an
    object of another machine or class): data to a package, never edited."""


def elf_hash(name):
    """Returns the SysV ELF hash of name (bytes), which version entries carry."""
    h = 0
    for c in name:
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


def unpack(elf, fmt, offset, what):
    """Returns struct.unpack_from(fmt) at the file offset, refusing, with
    what is read there, when it does not lie wholly in the file."""
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(elf["data"]):
        raise Refusal("%s: %s lies past the end of the file" % (elf["path"], what))
    return struct.unpack_from(fmt, elf["data"], offset)


def mapped(elf, address, size, what):
    """Returns the file offset of the size bytes at the virtual address the
    loader reads them from, which must lie in the file bytes of one PT_LOAD
    segment; refuses, naming what is read, otherwise."""
    for vaddr, filesz, offset in elf["loads"]:
        if vaddr <= address and address + size <= vaddr + filesz:
            return offset + address - vaddr
    raise Refusal("%s: %s (address 0x%x, %d bytes) is in no loaded part of the file" % (elf["path"], what, address, size))


def c_string(elf, offset):
    """Returns the string at offset in the dynamic string table
    (DT_STRTAB, DT_STRSZ bytes), refusing one that does not end inside it."""
    start, size = elf["strtab"]
    if offset >= size:
        raise Refusal("%s: a name at %d lies past the end of its string table (%d bytes)" % (elf["path"], offset, size))
    end = elf["data"].find(b"\0", start + offset, start + size)
    if end < 0:
        raise Refusal("%s: a name at %d does not end inside its string table" % (elf["path"], offset))
    return bytes(elf["data"][start + offset:end]).decode("utf-8", "replace")


# The dynamic tags whose value the loader takes from one entry; a second one
# would be read differently by different readers.
SINGLE_TAGS = {DT_HASH: "DT_HASH", DT_STRTAB: "DT_STRTAB", DT_SYMTAB: "DT_SYMTAB", DT_RELA: "DT_RELA",
               DT_RELASZ: "DT_RELASZ", DT_STRSZ: "DT_STRSZ", DT_SYMENT: "DT_SYMENT", DT_SONAME: "DT_SONAME",
               DT_RPATH: "DT_RPATH", DT_REL: "DT_REL", DT_RELSZ: "DT_RELSZ", DT_PLTREL: "DT_PLTREL",
               DT_JMPREL: "DT_JMPREL", DT_PLTRELSZ: "DT_PLTRELSZ", DT_RUNPATH: "DT_RUNPATH",
               DT_GNU_HASH: "DT_GNU_HASH", DT_VERSYM: "DT_VERSYM", DT_VERDEF: "DT_VERDEF",
               DT_VERDEFNUM: "DT_VERDEFNUM", DT_VERNEED: "DT_VERNEED", DT_VERNEEDNUM: "DT_VERNEEDNUM"}


def read_elf(path):
    """Returns the parts of the ELF object at path that retargeting reads
    and edits, with its bytes, as the dynamic loader finds them; raises
    NotLoadable for a file the loader would not load and Refusal for one
    whose tables are out of bounds, overlap or disagree with its sections."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    return parse_elf(path, data)


def parse_elf(path, data):
    """Returns read_elf's view of data, the bytes of the object at path."""
    if data[:4] != b"\x7fELF":
        raise NotLoadable("%s: not an ELF object" % path)
    if len(data) < 64 or data[4] != 2 or data[5] != 1:
        raise NotLoadable("%s: not a 64-bit little-endian ELF object" % path)
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    if e_machine != EM_X86_64 or e_type not in (ET_EXEC, ET_DYN):
        raise NotLoadable("%s: not an x86-64 executable or shared object" % path)
    elf = {"path": path, "data": data, "loads": []}
    e_phoff, = struct.unpack_from("<Q", data, 32)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, 54)
    if e_phnum == 0 or e_phentsize != 56:
        raise NotLoadable("%s: has no program headers" % path)
    dynamic = None
    for i in range(e_phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, p_memsz, _ = unpack(
            elf, "<IIQQQQQQ", e_phoff + 56 * i, "a program header")
        if p_type == PT_LOAD:
            if p_offset + p_filesz > len(data) or p_filesz > p_memsz:
                raise Refusal("%s: a loaded segment reaches past the end of the file" % path)
            if elf["loads"] and p_vaddr < elf["loads"][-1][0] + elf["loads"][-1][3]:
                raise Refusal("%s: its loaded segments overlap or are out of order" % path)
            elf["loads"].append((p_vaddr, p_filesz, p_offset, p_memsz))
        elif p_type == PT_DYNAMIC:
            if dynamic is not None:
                raise Refusal("%s: has two dynamic segments" % path)
            dynamic = (p_vaddr, p_filesz, p_offset)
    if dynamic is None:
        raise NotLoadable("%s: has no dynamic segment (not dynamically linked)" % path)
    elf["loads"] = [(vaddr, filesz, offset) for vaddr, filesz, offset, _ in elf["loads"]]
    start = mapped(elf, dynamic[0], dynamic[1], "the dynamic segment")
    if start != dynamic[2]:
        raise Refusal("%s: its dynamic segment's file offset 0x%x is not where it is loaded from (0x%x)"
                      % (path, dynamic[2], start))
    entries, tags = [], {}
    for offset in range(start, start + dynamic[1] - 15, 16):
        tag, value = struct.unpack_from("<qQ", data, offset)
        if tag == DT_NULL:
            break
        if tag in SINGLE_TAGS and tag in tags:
            raise Refusal("%s: has two %s entries" % (path, SINGLE_TAGS[tag]))
        tags[tag] = value
        entries.append((offset, tag, value))
    else:
        raise Refusal("%s: its dynamic segment has no DT_NULL at its end" % path)
    elf["dynamic"] = {"offset": start, "size": dynamic[1], "entries": entries}
    if DT_STRTAB not in tags or DT_STRSZ not in tags:
        raise Refusal("%s: has no dynamic string table" % path)
    elf["strtab"] = (mapped(elf, tags[DT_STRTAB], tags[DT_STRSZ], "the string table"), tags[DT_STRSZ])
    if tags.get(DT_SYMENT, 24) != 24:
        raise Refusal("%s: DT_SYMENT is %d, not 24" % (path, tags[DT_SYMENT]))
    count, exact = symbol_count(elf, tags)
    count = max(count, relocated_symbols(elf, tags, count if exact else None))
    if not exact:
        # A DT_GNU_HASH of no defined symbol bounds nothing: the relocations
        # and the symbol section, where there is one, say how many there are.
        count = max(count, section_symbols(data) or 0)
    elf["count"] = count
    elf["symtab"] = mapped(elf, tags[DT_SYMTAB], 24 * count, "the symbol table") if DT_SYMTAB in tags else None
    if elf["symtab"] is None and count:
        raise Refusal("%s: has a symbol hash table but no symbol table" % path)
    elf["versym"] = mapped(elf, tags[DT_VERSYM], 2 * count, "the symbol versions") if DT_VERSYM in tags else None
    elf["needs"], elf["verneed_records"] = walk_verneed(elf, tags)
    elf["defs"] = walk_verdef(elf, tags)
    indices = {}
    for at, _, _, index, _ in elf["needs"]:
        indices.setdefault(index & 0x7FFF, []).append(at)
    for index in elf["defs"]:
        indices.setdefault(index, []).append(None)
    for index, uses in sorted(indices.items()):
        if len(uses) > 1:
            raise Refusal("%s: version index %d is given to %d versions" % (path, index, len(uses)))
        if uses[0] is not None and index <= VER_NDX_GLOBAL:
            raise Refusal("%s: a version requirement takes the index %d, which means no version" % (path, index))
    elf["indices"] = indices
    check_sections(elf, tags, start)
    return elf


def symbol_count(elf, tags):
    """Returns (the number of dynamic symbols, whether that is all of them)
    from DT_HASH's chain count or the last chain of DT_GNU_HASH, which
    bounds only the symbols before its first hashed one where none is
    hashed; refuses where they disagree or neither is there."""
    path = elf["path"]
    counts = []
    if DT_HASH in tags:
        at = mapped(elf, tags[DT_HASH], 8, "DT_HASH")
        nbucket, nchain = struct.unpack_from("<II", elf["data"], at)
        mapped(elf, tags[DT_HASH], 8 + 4 * (nbucket + nchain), "DT_HASH")
        counts.append(("DT_HASH", nchain))
    if DT_GNU_HASH in tags:
        address = tags[DT_GNU_HASH]
        at = mapped(elf, address, 16, "DT_GNU_HASH")
        nbuckets, symoffset, bloom_size, _ = struct.unpack_from("<IIII", elf["data"], at)
        buckets = address + 16 + 8 * bloom_size
        at = mapped(elf, buckets, 4 * nbuckets, "DT_GNU_HASH's buckets")
        last = max(struct.unpack_from("<%dI" % nbuckets, elf["data"], at)) if nbuckets else 0
        if last == 0:
            count = None
        elif last < symoffset:
            raise Refusal("%s: DT_GNU_HASH has a bucket below its first symbol" % path)
        else:
            # Every step moves on by 4 bytes, each read is in the file: linear.
            chain = buckets + 4 * nbuckets - 4 * symoffset
            index = last
            while True:
                value, = struct.unpack_from("<I", elf["data"], mapped(elf, chain + 4 * index, 4, "DT_GNU_HASH's chains"))
                if value & 1:
                    break
                index += 1
            count = index + 1
        counts.append(("DT_GNU_HASH", count))
    if not counts:
        raise Refusal("%s: has no symbol hash table to count its symbols by" % path)
    if len(counts) == 2 and counts[1][1] is not None and counts[0][1] != counts[1][1]:
        raise Refusal("%s: DT_HASH counts %d symbols, DT_GNU_HASH %d" % (path, counts[0][1], counts[1][1]))
    if counts[0][1] is None:
        return symoffset, False
    return counts[0][1], True


def relocated_symbols(elf, tags, count):
    """Returns one more than the highest symbol index that a relocation
    names (0 without relocations); refuses one past count, where count (not
    None) is all the symbols there are, as the loader would read its version
    from outside the tables."""
    highest = 0
    for table, size, entry, name in ((DT_RELA, DT_RELASZ, 24, "DT_RELA"), (DT_JMPREL, DT_PLTRELSZ, None, "DT_JMPREL"),
                                     (DT_REL, DT_RELSZ, 16, "DT_REL")):
        if table not in tags:
            continue
        if entry is None:
            entry = 24 if tags.get(DT_PLTREL, DT_RELA) == DT_RELA else 16
        at = mapped(elf, tags[table], tags.get(size, 0), name)
        for offset in range(at, at + tags.get(size, 0) - entry + 1, entry):
            info, = struct.unpack_from("<Q", elf["data"], offset + 8)
            if count is not None and info >> 32 >= count:
                raise Refusal("%s: a relocation in %s names symbol %d of %d" % (elf["path"], name, info >> 32, count))
            highest = max(highest, (info >> 32) + 1)
    return highest


def section_symbols(data):
    """Returns the number of symbols of the .dynsym section, or None."""
    e_shoff, = struct.unpack_from("<Q", data, 40)
    e_shentsize, e_shnum = struct.unpack_from("<HH", data, 58)
    if e_shnum == 0 or e_shentsize != 64 or e_shoff + 64 * e_shnum > len(data):
        return None
    for i in range(e_shnum):
        sh_type, = struct.unpack_from("<I", data, e_shoff + 64 * i + 4)
        if sh_type == SHT_DYNSYM:
            return struct.unpack_from("<Q", data, e_shoff + 64 * i + 32)[0] // 24
    return None


def record(elf, seen, address, size, what):
    """Returns (file offset, whether seen before) of one version record of
    size bytes at address, noting it in seen ({offset: size}); refuses when
    the records outnumber what the file can hold without overlapping, so
    that a walk stays linear in the object's size."""
    offset = mapped(elf, address, size, what)
    if offset in seen:
        if seen[offset] != size:
            raise Refusal("%s: its version records overlap" % elf["path"])
        return offset, True
    seen[offset] = size
    if len(seen) > len(elf["data"]) // 8 + 1:
        raise Refusal("%s: its version records overlap" % elf["path"])
    return offset, False


def no_overlap(elf, seen):
    """Refuses version records that share some bytes but are not the same."""
    ordered = sorted(seen.items())
    for (a, size), (b, _) in zip(ordered, ordered[1:]):
        if a + size > b:
            raise Refusal("%s: its version records overlap" % elf["path"])


def walk_verneed(elf, tags):
    """Returns ([(aux offset, library name offset, version name offset,
    index, flags)], record offsets) of DT_VERNEED, walked as glibc's loader
    does (vn_next and vna_next up to 0); refuses where vn_cnt or
    DT_VERNEEDNUM count otherwise."""
    path, data = elf["path"], elf["data"]
    if DT_VERNEED not in tags:
        if tags.get(DT_VERNEEDNUM, 0):
            raise Refusal("%s: DT_VERNEEDNUM is %d without DT_VERNEED" % (path, tags[DT_VERNEEDNUM]))
        return [], []
    seen, entries, records = {}, [], 0
    needed = {c_string(elf, value) for _, tag, value in elf["dynamic"]["entries"] if tag == DT_NEEDED}
    address = tags[DT_VERNEED]
    while True:
        at, again = record(elf, seen, address, 16, "a version requirement")
        if again:
            raise Refusal("%s: its version records overlap" % path)
        version, count, file_name, aux, next_need = struct.unpack_from("<HHIII", data, at)
        if version != 1:
            raise Refusal("%s: a version requirement of version %d, which the loader refuses" % (path, version))
        if c_string(elf, file_name) not in needed:
            # The loader looks for the versions in that library among those loaded for this object.
            raise Refusal("%s: requires versions of %s, which it does not name as needed" % (path, c_string(elf, file_name)))
        records += 1
        visited, aux_address = 0, address + aux
        while True:
            aux_at, again = record(elf, seen, aux_address, 16, "a version requirement's entry")
            if again:
                raise Refusal("%s: two version requirements share their entries" % path)
            _, flags, index, name, next_aux = struct.unpack_from("<IHHII", data, aux_at)
            c_string(elf, name)
            entries.append((aux_at, file_name, name, index, flags))
            visited += 1
            if next_aux == 0:
                break
            aux_address += next_aux
        if visited != count:
            raise Refusal("%s: a version requirement of %s counts %d entries, the loader reads %d"
                          % (path, c_string(elf, file_name), count, visited))
        if next_need == 0:
            break
        address += next_need
    no_overlap(elf, seen)
    if tags.get(DT_VERNEEDNUM) != records:
        raise Refusal("%s: DT_VERNEEDNUM says %s version requirements, the loader reads %d"
                      % (path, tags.get(DT_VERNEEDNUM), records))
    return entries, records


def walk_verdef(elf, tags):
    """Returns {index: (version name, flags)} of DT_VERDEF, walked as the
    loader does; refuses where vd_cnt or DT_VERDEFNUM count otherwise."""
    path, data = elf["path"], elf["data"]
    if DT_VERDEF not in tags:
        if tags.get(DT_VERDEFNUM, 0):
            raise Refusal("%s: DT_VERDEFNUM is %d without DT_VERDEF" % (path, tags[DT_VERDEFNUM]))
        return {}
    seen, versions, records = {}, {}, 0
    # Linkers may let definitions of one name share its entry: the length of
    # the chain from each entry is kept, so that none is walked twice.
    lengths = {}
    address = tags[DT_VERDEF]
    while True:
        at, again = record(elf, seen, address, 20, "a version definition")
        if again:
            raise Refusal("%s: its version records overlap" % path)
        version, flags, index, count, _, aux, next_def = struct.unpack_from("<HHHHIII", data, at)
        if version != 1:
            raise Refusal("%s: a version definition of version %d, which the loader refuses" % (path, version))
        if index in versions:
            raise Refusal("%s: version index %d is given to 2 versions" % (path, index))
        records += 1
        walked, aux_address, name, visited = [], address + aux, None, 0
        while count:
            aux_at, again = record(elf, seen, aux_address, 8, "a version definition's name")
            vda_name, next_aux = struct.unpack_from("<II", data, aux_at)
            if name is None:
                name = c_string(elf, vda_name)
            if again:
                visited = lengths[aux_at]
                break
            c_string(elf, vda_name)
            walked.append(aux_at)
            if next_aux == 0:
                break
            aux_address += next_aux
        for i, aux_at in enumerate(reversed(walked)):
            lengths[aux_at] = visited + i + 1
        visited += len(walked)
        if visited != count or name is None:
            raise Refusal("%s: a version definition counts %d names, the loader reads %d" % (path, count, visited))
        versions[index] = (name, flags)
        if next_def == 0:
            break
        address += next_def
    no_overlap(elf, seen)
    if tags.get(DT_VERDEFNUM) != records:
        raise Refusal("%s: DT_VERDEFNUM says %s version definitions, the loader reads %d"
                      % (path, tags.get(DT_VERDEFNUM), records))
    return versions


def check_sections(elf, tags, dynamic_offset):
    """Refuses section headers, where the object has them, that place or
    count the dynamic tables otherwise than the dynamic segment does."""
    path, data = elf["path"], elf["data"]
    e_shoff, = struct.unpack_from("<Q", data, 40)
    e_shentsize, e_shnum = struct.unpack_from("<HH", data, 58)
    if e_shnum == 0:
        return
    if e_shentsize != 64 or e_shoff + 64 * e_shnum > len(data):
        raise Refusal("%s: its section headers reach past the end of the file" % path)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + 64 * i) for i in range(e_shnum)]
    wanted = {SHT_DYNAMIC: ".dynamic", SHT_DYNSYM: ".dynsym", SHT_GNU_VERSYM: ".gnu.version",
              SHT_GNU_VERNEED: ".gnu.version_r", SHT_GNU_VERDEF: ".gnu.version_d"}
    found = {}
    for _, sh_type, _, _, offset, size, link, info, _, _ in headers:
        if sh_type not in wanted:
            continue
        if sh_type in found:
            raise Refusal("%s: has two %s sections" % (path, wanted[sh_type]))
        if offset + size > len(data):
            raise Refusal("%s: its %s section reaches past the end of the file" % (path, wanted[sh_type]))
        if link >= e_shnum:
            raise Refusal("%s: its %s section links to section %d of %d" % (path, wanted[sh_type], link, e_shnum))
        found[sh_type] = (offset, size, headers[link][4], headers[link][5], info)

    def disagree(what, section, segment):
        raise Refusal("%s: the section headers disagree with the dynamic segment: %s is %s in the sections, "
                      "%s in the dynamic segment" % (path, what, section, segment))
    strtab = elf["strtab"]
    present = {SHT_DYNAMIC: True, SHT_DYNSYM: elf["symtab"] is not None, SHT_GNU_VERSYM: elf["versym"] is not None,
               SHT_GNU_VERNEED: DT_VERNEED in tags, SHT_GNU_VERDEF: DT_VERDEF in tags}
    places = {SHT_DYNAMIC: dynamic_offset, SHT_DYNSYM: elf["symtab"], SHT_GNU_VERSYM: elf["versym"],
              SHT_GNU_VERNEED: elf["needs"] and mapped(elf, tags[DT_VERNEED], 16, "DT_VERNEED"),
              SHT_GNU_VERDEF: DT_VERDEF in tags and mapped(elf, tags[DT_VERDEF], 20, "DT_VERDEF")}
    for sh_type, name in wanted.items():
        if (sh_type in found) != present[sh_type]:
            disagree("the presence of " + name, "yes" if sh_type in found else "no",
                     "yes" if present[sh_type] else "no")
        if sh_type not in found:
            continue
        offset, size, string_offset, string_size, info = found[sh_type]
        if offset != places[sh_type]:
            disagree("the offset of " + name, "0x%x" % offset, "0x%x" % places[sh_type])
        if sh_type != SHT_GNU_VERSYM and (string_offset, string_size) != strtab:
            disagree("the string table of " + name, "0x%x (%d bytes)" % (string_offset, string_size),
                     "0x%x (%d bytes)" % strtab)
        if sh_type == SHT_DYNSYM and size != 24 * elf["count"]:
            disagree("the number of symbols", size // 24, elf["count"])
        if sh_type == SHT_GNU_VERSYM and size != 2 * elf["count"]:
            disagree("the number of symbol versions", size // 2, elf["count"])
        if sh_type == SHT_GNU_VERNEED and info != elf["verneed_records"]:
            disagree("the number of version requirements", info, elf["verneed_records"])
        if sh_type == SHT_GNU_VERDEF and info != len(elf["defs"]):
            disagree("the number of version definitions", info, len(elf["defs"]))
        if sh_type == SHT_DYNAMIC and size < 16 * (len(elf["dynamic"]["entries"]) + 1):
            disagree("the size of .dynamic", size, 16 * (len(elf["dynamic"]["entries"]) + 1))


def dynamic_entries(elf):
    """Returns [(offset, tag, value)] of the dynamic segment up to DT_NULL."""
    return elf["dynamic"]["entries"]


def needed_libraries(elf):
    return [c_string(elf, value) for _, tag, value in dynamic_entries(elf) if tag == DT_NEEDED]


def version_need_entries(elf):
    """Returns [(aux_offset, library name offset, version name offset, index,
    flags)] of DT_VERNEED, the names as offsets into its string table."""
    return elf["needs"]


def version_needs(elf):
    """Returns [(aux_offset, library, version name, index, flags)] of DT_VERNEED."""
    return [(at, c_string(elf, library), c_string(elf, name), index, flags)
            for at, library, name, index, flags in version_need_entries(elf)]


def dynamic_symbols(elf):
    """Returns [(index, name, defined, binding, visibility, version index)]."""
    data, symtab, versym = elf["data"], elf["symtab"], elf["versym"]
    symbols = []
    for index in range(elf["count"]):
        st_name, st_info, st_other, st_shndx, _, _ = struct.unpack_from("<IBBHQQ", data, symtab + 24 * index)
        version = struct.unpack_from("<H", data, versym + 2 * index)[0] if versym is not None else VER_NDX_GLOBAL
        symbols.append((index, c_string(elf, st_name), st_shndx != 0, st_info >> 4, st_other & 3, version))
    return symbols


def defined_versions(elf):
    """Returns {index: version name} of DT_VERDEF, the base left out."""
    return {index: name for index, (name, flags) in elf["defs"].items() if not flags & VER_FLG_BASE}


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
        if struct.unpack_from("<I", elf["data"], at)[0] != elf_hash(version.encode()):
            # The loader finds a version by hash and name, so never this one.
            raise Refusal("%s: its requirement of %s of %s carries another name's hash" % (path, version, library))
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
        if not defined and version & 0x7FFF > VER_NDX_GLOBAL and version & 0x7FFF not in elf["indices"]:
            raise Refusal("%s: %s refers to version index %d, which no version table gives" % (path, name, version & 0x7FFF))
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
    for offset, tag, value in dynamic_entries(elf):
        if tag not in (DT_RPATH, DT_RUNPATH):
            continue
        old = c_string(elf, value)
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
    for index in range(elf["count"]):
        used.add(struct.unpack_from("<I", data, elf["symtab"] + 24 * index)[0])
    for _, library, name, _, _ in version_need_entries(elf):
        used.update((library, name))
    return used


def shared_string(elf, value, length):
    """Whether another name of the object uses bytes of the string at value."""
    return any(value < other <= value + length for other in string_references(elf))


def apply(elf, edits):
    """Makes the planned edits in elf's bytes; returns the (offset, size)
    ranges that it may have changed, which are all that verify lets differ."""
    symbols, weak, run_path = edits
    data = elf["data"]
    ranges = []
    for index, _, _ in symbols:
        struct.pack_into("<H", data, elf["versym"] + 2 * index, VER_NDX_GLOBAL)
        ranges.append((elf["versym"] + 2 * index, 2))
    for at, flags, hash_and_name in weak:
        struct.pack_into("<H", data, at + 4, flags)
        ranges.append((at + 4, 2))
        if hash_and_name is not None:
            struct.pack_into("<I", data, at, hash_and_name[0])
            struct.pack_into("<I", data, at + 8, hash_and_name[1])
            ranges += [(at, 4), (at + 8, 4)]
    if run_path is not None:
        offset, tag, old, new = run_path
        _, value = struct.unpack_from("<qQ", data, offset)
        start = elf["strtab"][0] + value
        ranges.append((start, len(old)))
        if new is not None:
            data[start:start + len(old)] = new.encode().ljust(len(old), b"\0")
        else:
            # The entries after it move up one place; the segment keeps its size.
            part = elf["dynamic"]
            end = part["offset"] + part["size"]
            data[offset:end - 16] = data[offset + 16:end]
            data[end - 16:end] = bytes(16)
            data[start:start + len(old)] = bytes(len(old))
            ranges.append((offset, end - offset))
    return ranges


def verify(elf, original, ranges, floor):
    """Refuses the edited bytes of elf unless every byte outside ranges is
    as in original and the loader's view of them asks glibc for nothing
    newer than the floor but through weak requirements, which no symbol
    uses any more."""
    path, data = elf["path"], elf["data"]
    if len(data) != len(original):
        raise Refusal("%s: an edit changed the file's size" % path)
    at = 0
    for start, size in sorted(ranges) + [(len(data), 0)]:
        if start > at and data[at:start] != original[at:start]:
            raise Refusal("%s: an edit changed bytes outside the version tables and the run path" % path)
        at = max(at, start + size)
    edited = parse_elf(path, data)
    weak = set()
    for _, library, version, index, flags in version_needs(edited):
        key = version_key(version) if library in GLIBC_LIBRARIES else None
        if key is not None and key > floor.key:
            if not flags & VER_FLG_WEAK:
                raise Refusal("%s: still needs %s of %s after its edit" % (path, version, library))
            weak.add(index & 0x7FFF)
    for _, name, defined, _, _, version in dynamic_symbols(edited):
        if not defined and version & 0x7FFF in weak:
            raise Refusal("%s: %s still uses a version newer than glibc %s after its edit" % (path, name, floor.text))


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
    edited = []
    for elf, edits in planned:
        symbols, weak, run_path = edits
        if symbols or weak or run_path:
            original = bytes(elf["data"])
            verify(elf, original, apply(elf, edits), floor)
            if not check:
                edited.append(elf)
        done[elf["path"]] = (sorted((name, version) for _, name, version in symbols), run_path)
    # Every object checked before any is written: one that fails its check
    # leaves all as they were.
    for elf in edited:
        write_in_place(elf["path"], elf["data"])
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
