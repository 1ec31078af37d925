"""Small ELF readers and editors for the retargeting tests, written apart
from tools/retarget.py so that they do not share its faults.

    python3 elf_edit.py KIND IN OUT

writes OUT, a copy of the shared object IN with one fault of KIND (see
MUTATIONS)."""

import struct
import sys

SHT_DYNAMIC, SHT_GNU_VERSYM, SHT_GNU_VERNEED = 6, 0x6FFFFFFF, 0x6FFFFFFE
PT_LOAD, PT_DYNAMIC = 1, 2
DT_NEEDED, DT_STRTAB, DT_VERNEED, DT_VERNEEDNUM = 1, 5, 0x6FFFFFFE, 0x6FFFFFFF


def sections(data):
    """Returns [(header offset, sh_type, sh_offset, sh_size, sh_link, sh_info)]."""
    shoff, = struct.unpack_from("<Q", data, 40)
    shnum, = struct.unpack_from("<H", data, 60)
    found = []
    for i in range(shnum):
        at = shoff + 64 * i
        _, sh_type, _, _, offset, size, link, info = struct.unpack_from("<IIQQQQII", data, at)
        found.append((at, sh_type, offset, size, link, info))
    return found


def section(data, sh_type):
    return next(s for s in sections(data) if s[1] == sh_type)


def programs(data):
    """Returns [(header offset, p_type, p_offset, p_vaddr, p_filesz, p_memsz)]."""
    phoff, = struct.unpack_from("<Q", data, 32)
    phnum, = struct.unpack_from("<H", data, 56)
    found = []
    for i in range(phnum):
        at = phoff + 56 * i
        p_type, _, offset, vaddr, _, filesz, memsz = struct.unpack_from("<IIQQQQQ", data, at)
        found.append((at, p_type, offset, vaddr, filesz, memsz))
    return found


def dynamic_entries(data):
    """Returns [(entry offset, tag, value)] of the PT_DYNAMIC segment."""
    _, _, offset, _, filesz, _ = next(p for p in programs(data) if p[1] == PT_DYNAMIC)
    found = []
    for at in range(offset, offset + filesz, 16):
        tag, value = struct.unpack_from("<qQ", data, at)
        if tag == 0:
            break
        found.append((at, tag, value))
    return found


def verneed_count_zero(data):
    """.gnu.version_r's sh_info says no requirements; DT_VERNEEDNUM keeps them."""
    at = section(data, SHT_GNU_VERNEED)[0]
    struct.pack_into("<I", data, at + 44, 0)


def versym_at_header(data):
    """.gnu.version's sh_offset is 0, so that a reader of the sections finds
    the ELF header where the symbol versions are."""
    at = section(data, SHT_GNU_VERSYM)[0]
    struct.pack_into("<Q", data, at + 24, 0)


def aux_count_short(data):
    """Each requirement's vn_cnt is one less than its chain holds, which the
    loader walks to vna_next == 0 whatever vn_cnt says."""
    _, _, offset, _, _, info = section(data, SHT_GNU_VERNEED)
    for _ in range(info):
        count, = struct.unpack_from("<H", data, offset + 2)
        struct.pack_into("<H", data, offset + 2, count - 1)
        next_need, = struct.unpack_from("<I", data, offset + 12)
        if next_need == 0:
            break
        offset += next_need


def overlapping_chains(data, records=6000):
    """Appends `records` 16-byte records, each both a requirement and an
    entry, whose vn_next and vna_next lead to the next one: every
    requirement's chain runs through all the records after it. The last
    loaded segment is stretched over them; DT_VERNEED and the section name
    them."""
    load = [p for p in programs(data) if p[1] == PT_LOAD][-1]
    at, _, offset, vaddr, filesz, memsz = load
    start = (len(data) + 15) // 16 * 16
    data.extend(bytes(start - len(data)))
    _, _, _, _, link, _ = section(data, SHT_GNU_VERNEED)
    libc = next(v for _, tag, v in dynamic_entries(data) if tag == DT_NEEDED)
    for i in range(records):
        last = i == records - 1
        data.extend(struct.pack("<HHIII", 1, 0xFFFF, libc, 0 if last else 16, 0 if last else 16))
    new_filesz = len(data) - offset
    struct.pack_into("<QQ", data, at + 32, new_filesz, max(memsz, new_filesz))
    for entry, tag, _ in dynamic_entries(data):
        if tag == DT_VERNEED:
            struct.pack_into("<Q", data, entry + 8, vaddr + start - offset)
        elif tag == DT_VERNEEDNUM:
            struct.pack_into("<Q", data, entry + 8, records)
    header = section(data, SHT_GNU_VERNEED)[0]
    struct.pack_into("<QQ", data, header + 24, start, 16 * records)
    struct.pack_into("<I", data, header + 44, records)


MUTATIONS = {
    "verneed-count-zero": verneed_count_zero,
    "versym-at-header": versym_at_header,
    "aux-count-short": aux_count_short,
    "overlapping-chains": overlapping_chains,
}


def main(argv):
    kind, source, target = argv[1:4]
    with open(source, "rb") as f:
        data = bytearray(f.read())
    MUTATIONS[kind](data)
    with open(target, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
