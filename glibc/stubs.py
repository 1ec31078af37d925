"""stubs.py FLOOR OUTDIR CC: writes link-time stand-ins for the machine's
glibc libraries that offer each symbol only at the newest version that glibc
FLOOR already had, so that a program linked against them asks for nothing
newer. Every stand-in keeps its library's soname, the symbols' types and
sizes, and which data objects share one address (environ and __environ must
stay one object when the executable copies them). The -l names of glibc
(-lc, -lm, -lpthread, ...) become linker scripts in OUTDIR that name the
stand-ins, so that OUTDIR first on the library path is all the link needs.
OUTDIR/lacking.h defines PYLAUNCH_GLIBC_LACKS_<name> for every symbol that
the machine's glibc has only in versions newer than FLOOR."""

import os
import re
import struct
import subprocess
import sys

SHT_DYNSYM, SHT_GNU_VERDEF, SHT_GNU_VERSYM = 11, 0x6FFFFFFD, 0x6FFFFFFF
SHN_ABS = 0xFFF1
STT_OBJECT, STT_FUNC, STT_TLS, STT_GNU_IFUNC = 1, 2, 6, 10
STB_WEAK = 2
VER_FLG_BASE = 1

# The -l names a link may use and the sonames they stand for on x86-64.
LINK_NAMES = {"c": "libc.so.6", "m": "libm.so.6", "pthread": "libpthread.so.0", "dl": "libdl.so.2",
              "util": "libutil.so.1", "rt": "librt.so.1"}


def version_key(name):
    return tuple(int(part) for part in name[len("GLIBC_"):].split("."))


def is_public(version):
    return re.fullmatch(r"GLIBC_\d+(\.\d+)+", version) is not None


def read_symbols(path):
    """Returns the defined dynamic symbols of the shared object at path as
    (name, version, type, weak, size, value) tuples."""
    with open(path, "rb") as f:
        data = f.read()
    e_shoff, = struct.unpack_from("<Q", data, 40)
    e_shentsize, e_shnum = struct.unpack_from("<HH", data, 58)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + i * e_shentsize) for i in range(e_shnum)]

    def string(section, index):
        start = sections[section][4] + index
        return data[start:data.index(b"\0", start)].decode()

    versions, versym, dynsym = {}, None, None
    for number, (_, sh_type, _, _, offset, size, link, info, _, _) in enumerate(sections):
        if sh_type == SHT_GNU_VERDEF:
            for _ in range(info):
                _, flags, index, _, _, aux, next_def = struct.unpack_from("<HHHHIII", data, offset)
                name, = struct.unpack_from("<I", data, offset + aux)
                if not flags & VER_FLG_BASE:
                    versions[index] = string(link, name)
                offset += next_def
        elif sh_type == SHT_GNU_VERSYM:
            versym = (offset, size)
        elif sh_type == SHT_DYNSYM:
            dynsym = (offset, size, link)
    symbols = []
    offset, size, link = dynsym
    for i in range(size // 24):
        st_name, st_info, _, st_shndx, st_value, st_size = struct.unpack_from("<IBBHQQ", data, offset + 24 * i)
        index, = struct.unpack_from("<H", data, versym[0] + 2 * i)
        version = versions.get(index & 0x7FFF)
        if st_shndx == 0 or st_shndx == SHN_ABS or version is None or not is_public(version):
            continue
        kind = st_info & 15
        if kind not in (STT_OBJECT, STT_FUNC, STT_TLS, STT_GNU_IFUNC):
            continue
        symbols.append((string(link, st_name), version, kind, st_info >> 4 == STB_WEAK, st_size, st_value))
    return symbols


def stub_source(chosen):
    """Returns the assembly of a stand-in holding the chosen symbols, with
    the symbols that share an address in the real library sharing one here."""
    lines = ['\t.section .note.GNU-stack,"",@progbits']
    by_address = {}
    for name, (_, kind, weak, size, value) in sorted(chosen.items()):
        by_address.setdefault((kind == STT_TLS, kind in (STT_FUNC, STT_GNU_IFUNC), value), []).append(
            (name, kind, weak, size))
    for (tls, code, value), names in sorted(by_address.items()):
        if code:
            lines.append("\t.text")
        elif tls:
            lines.append('\t.section .tbss,"awT",@nobits')
        else:
            lines.append("\t.data")
        # Copies of data objects are aligned as the real object is.
        alignment = 1
        while not code and alignment < 64 and value % (alignment * 2) == 0:
            alignment *= 2
        lines.append(f"\t.balign {alignment}")
        for name, kind, weak, size in names:
            lines.append(f"\t.{'weak' if weak else 'globl'} {name}")
            kind_name = "@function" if code else "@tls_object" if tls else "@object"
            lines.append(f"\t.type {name}, {kind_name}")
            lines.append(f"\t.size {name}, {size if not code else 1}")
            lines.append(f"{name}:")
        lines.append(f"\t.zero {max(1, max(size for _, _, _, size in names))}")
    return "\n".join(lines) + "\n"


def version_script(chosen):
    """Returns a version script giving each chosen symbol its version, the
    versions chained oldest first as in glibc."""
    nodes = {}
    for name, (version, *_) in chosen.items():
        nodes.setdefault(version, []).append(name)
    text, previous = [], ""
    for version in sorted(nodes, key=version_key):
        body = " ".join(f"{name};" for name in sorted(nodes[version]))
        text.append(f"{version} {{ global: {body} }}{' ' + previous if previous else ''};")
        previous = version
    text.append("PYLAUNCH_STUB_LOCAL { local: *; };")
    return "\n".join(text) + "\n"


def find_library(cc, name):
    """Returns the path the compiler's link would use for the file name, or
    None when it has none."""
    path = subprocess.run([cc, f"-print-file-name={name}"], check=True, capture_output=True,
                          text=True).stdout.strip()
    return path if os.path.isabs(path) and os.path.exists(path) else None


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def write_stub(cc, floor, outdir, soname, lacking):
    """Writes OUTDIR/soname, the stand-in for the machine's library of that
    soname; adds the names it has only above the floor to lacking."""
    real = find_library(cc, soname)
    if real is None:
        sys.exit(f"stubs.py: the compiler finds no {soname}")
    newest, above = {}, set()
    for name, version, kind, weak, size, value in read_symbols(real):
        if version_key(version) > floor:
            above.add(name)
        elif name not in newest or version_key(version) > version_key(newest[name][0]):
            newest[name] = (version, kind, weak, size, value)
    lacking.update(above - newest.keys())
    base = os.path.join(outdir, soname)
    with open(base + ".s", "w") as f:
        f.write(stub_source(newest))
    with open(base + ".map", "w") as f:
        f.write(version_script(newest))
    subprocess.run([cc, "-shared", "-nostdlib", "-o", base, base + ".s", f"-Wl,-soname,{soname}",
                    f"-Wl,--version-script={base}.map"], check=True)


def main(floor_text, outdir, cc):
    floor = version_key("GLIBC_" + floor_text)
    os.makedirs(outdir, exist_ok=True)
    lacking, stubbed = set(), set()

    def stub(soname):
        if soname not in stubbed:
            write_stub(cc, floor, outdir, soname, lacking)
            stubbed.add(soname)
        return os.path.join(outdir, soname)

    for link_name, soname in LINK_NAMES.items():
        # Where the machine's -l name is a linker script, every shared object
        # it names is replaced by its stand-in and archives such as
        # libc_nonshared.a stay; otherwise the name stands for the library alone.
        script = find_library(cc, f"lib{link_name}.so")
        if script is not None and not is_elf(script):
            with open(script) as f:
                text = re.sub(r"\S*/([^/\s()]+\.so(\.\d+)+)", lambda m: stub(m.group(1)), f.read())
        else:
            text = f"INPUT ( {stub(soname)} )\n"
        with open(os.path.join(outdir, f"lib{link_name}.so"), "w") as f:
            f.write(text)

    with open(os.path.join(outdir, "lacking.h"), "w") as f:
        f.write(f"// The machine's glibc symbols that glibc {floor_text} does not have.\n#pragma once\n")
        for name in sorted(lacking):
            f.write(f"#define PYLAUNCH_GLIBC_LACKS_{name} 1\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
