"""What glibc's dynamic loader asks of a shared object's glibc, read as
dl-version.c reads it, apart from tools/retarget.py: the requirements of
DT_VERNEED followed by vn_next and vna_next to 0 (the counts unread), the
loaded segments as memory (zeros past a segment's file bytes), and the
version each relocated undefined symbol binds with."""

import struct

PT_LOAD, PT_DYNAMIC = 1, 2
DT_NEEDED, DT_PLTRELSZ, DT_STRTAB, DT_SYMTAB, DT_RELA, DT_RELASZ, DT_JMPREL = 1, 2, 5, 6, 7, 8, 23
DT_VERSYM, DT_VERDEF, DT_VERNEED = 0x6FFFFFF0, 0x6FFFFFFC, 0x6FFFFFFE
GLIBC = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2",
         "libutil.so.1", "libanl.so.1", "libmvec.so.1", "ld-linux-x86-64.so.2"}
STEPS = 1 << 20


class Unloadable(Exception):
    """The loader would fail on the object, or read outside it."""


class Memory:
    def __init__(self, data):
        self.data = data
        phoff, = struct.unpack_from("<Q", data, 32)
        phnum, = struct.unpack_from("<H", data, 56)
        self.loads, self.dynamic = [], None
        for i in range(phnum):
            p_type, _, offset, vaddr, _, filesz, memsz = struct.unpack_from("<IIQQQQQ", data, phoff + 56 * i)
            if p_type == PT_LOAD:
                self.loads.append((vaddr, memsz, offset, filesz))
            elif p_type == PT_DYNAMIC:
                self.dynamic = vaddr

    def read(self, address, size):
        # The last segment mapped over an address is the one seen there.
        for vaddr, memsz, offset, filesz in reversed(self.loads):
            if vaddr <= address and address + size <= vaddr + memsz:
                start = address - vaddr
                got = bytes(self.data[offset + start:offset + min(filesz, start + size)])
                if offset + min(filesz, start + size) > len(self.data) and start < filesz:
                    raise Unloadable("reads past the end of the file at 0x%x" % address)
                return got + bytes(size - len(got))
        raise Unloadable("reads unmapped memory at 0x%x" % address)

    def string(self, address):
        out = b""
        for _ in range(STEPS):
            c = self.read(address + len(out), 1)
            if c == b"\0":
                return out.decode("utf-8", "replace")
            out += c
        raise Unloadable("an endless string")


def elf_hash(name):
    h = 0
    for c in name.encode():
        h = (h << 4) + c
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= 0x0FFFFFFF
    return h


def requirements(data):
    """Returns ([(file, version, weak, hash right)], [(symbol, file, version)])
    of the object's bytes; raises Unloadable."""
    m = Memory(data)
    if m.dynamic is None:
        raise Unloadable("no dynamic segment")
    info, needed = {}, []
    for i in range(STEPS):
        tag, value = struct.unpack("<qQ", m.read(m.dynamic + 16 * i, 16))
        if tag == 0:
            break
        info[tag] = value
        if tag == DT_NEEDED:
            needed.append(value)
    if DT_STRTAB not in info:
        raise Unloadable("no string table")
    strtab = info[DT_STRTAB]
    needed = [m.string(strtab + v) for v in needed]
    needs, versions = [], {}
    if DT_VERNEED in info:
        ent = info[DT_VERNEED]
        for _ in range(STEPS):
            vn_version, _, vn_file, vn_aux, vn_next = struct.unpack("<HHIII", m.read(ent, 16))
            if vn_version != 1:
                raise Unloadable("unsupported version %d of Verneed record" % vn_version)
            name = m.string(strtab + vn_file)
            if name not in needed:
                raise Unloadable("a version requirement of %s, which is not needed" % name)
            aux = ent + vn_aux
            for _ in range(STEPS):
                vna_hash, flags, other, vna_name, vna_next = struct.unpack("<IHHII", m.read(aux, 16))
                version = m.string(strtab + vna_name)
                needs.append((name, version, bool(flags & 2), vna_hash == elf_hash(version)))
                versions[other & 0x7FFF] = (name, version)
                if vna_next == 0:
                    break
                aux += vna_next
            if vn_next == 0:
                break
            ent += vn_next
    if DT_VERDEF in info:
        ent = info[DT_VERDEF]
        for _ in range(STEPS):
            _, _, ndx, _, _, _, vd_next = struct.unpack("<HHHHIII", m.read(ent, 20))
            versions[ndx & 0x7FFF] = None
            if vd_next == 0:
                break
            ent += vd_next
    bound = []
    for table, size in ((DT_RELA, DT_RELASZ), (DT_JMPREL, DT_PLTRELSZ)):
        if table not in info or DT_SYMTAB not in info:
            continue
        for i in range(info.get(size, 0) // 24):
            r_info, = struct.unpack_from("<Q", m.read(info[table] + 24 * i + 8, 8))
            index = r_info >> 32
            if index == 0:
                continue
            st_name, _, _, shndx = struct.unpack("<IBBH", m.read(info[DT_SYMTAB] + 24 * index, 8))
            if shndx != 0 or DT_VERSYM not in info:
                continue
            ndx, = struct.unpack("<H", m.read(info[DT_VERSYM] + 2 * index, 2))
            ndx &= 0x7FFF
            if ndx > 1 and ndx not in versions:
                raise Unloadable("symbol %d uses version index %d, which is in no table" % (index, ndx))
            if ndx > 1 and versions[ndx] is not None:
                bound.append((m.string(strtab + st_name),) + versions[ndx])
    return needs, bound


def key(version):
    parts = version[len("GLIBC_"):].split(".")
    return tuple(int(p) for p in parts) if version.startswith("GLIBC_2") and all(p.isdigit() for p in parts) else None


def violations(data, floor):
    """Returns why the loader of glibc floor ((2, 17)) would refuse the
    object, or ask it for something newer: [] when it would not."""
    try:
        needs, bound = requirements(data)
    except (Unloadable, struct.error) as e:
        return ["the loader cannot read it: %s" % e]
    found = []
    for name, version, weak, hash_right in needs:
        if name not in GLIBC or weak:
            continue
        if key(version) is None or key(version) > floor:
            found.append("needs %s of %s" % (version, name))
        elif not hash_right:
            found.append("asks %s for %s by another name's hash" % (name, version))
    for symbol, name, version in bound:
        if name in GLIBC and (key(version) is None or key(version) > floor):
            found.append("binds %s@%s of %s" % (symbol, version, name))
    return found
