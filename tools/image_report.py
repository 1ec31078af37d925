"""image_report.py EXECUTABLE: prints what the dynamic loader sees of the
executable: needed libraries, run-time search path, exported functions and
data objects counted by prefix, the newest GLIBC symbol version it requires,
and whether it is position-independent.

image_report.py INSTALLATION_DIR: prints, for the executable and every shared
object below lib, the newest glibc version it needs and every needed library
that is neither in the glibc baseline nor in the installation, marking what
needs a newer glibc than the executable: what still has to be built on the
old baseline (or retargeted, assemble.py --portable) before the installation
runs where the executable does. A shared object also needs a newer glibc
when the dynamic loader of the executable's glibc would refuse it: when it
refers, unversioned or through a weak version requirement (as
tools/retarget.py leaves it), to a symbol that neither that glibc nor the
executable nor another object of the installation defines (an unversioned
one only where the installation holds every library the object needs); the
line then names those symbols (a weak symbol, which the loader leaves null,
is not counted)."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import retarget  # noqa: E402  (beside this file)

# The glibc libraries of the oldest supported baseline (manylinux2014).
BASELINE = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "libutil.so.1", "librt.so.1",
            "ld-linux-x86-64.so.2", "libresolv.so.2", "libanl.so.1", "libnsl.so.1"}

SHT_DYNAMIC, SHT_DYNSYM, SHT_GNU_VERNEED = 6, 11, 0x6FFFFFFE
DT_NEEDED, DT_RPATH, DT_RUNPATH, DT_FLAGS_1 = 1, 15, 29, 0x6FFFFFFB
DF_1_PIE = 0x08000000
ET_EXEC, ET_DYN = 2, 3
STT_OBJECT, STT_FUNC = 1, 2
STB_GLOBAL, STB_WEAK = 1, 2
VER_FLG_WEAK = 2


def read_sections(data):
    e_type, = struct.unpack_from("<H", data, 16)
    e_shoff, = struct.unpack_from("<Q", data, 40)
    e_shentsize, e_shnum = struct.unpack_from("<HH", data, 58)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + i * e_shentsize) for i in range(e_shnum)]
    return e_type, sections


def string_at(data, section, index):
    start = section[4] + index
    return data[start:data.index(b"\0", start)].decode()


def version_key(name):
    return tuple(int(part) for part in name[len("GLIBC_"):].split(".") if part.isdigit())


def prefix_of(name, prefixes):
    return next((p for p in prefixes if name.startswith(p)), "other")


def read_image(path):
    with open(path, "rb") as f:
        data = f.read()
    e_type, sections = read_sections(data)
    needed, rpath, runpath, flags_1 = [], [], [], 0
    functions, objects = {}, {}
    glibc = []
    for sh_name, sh_type, _, _, sh_offset, sh_size, sh_link, sh_info, _, sh_entsize in sections:
        strings = sections[sh_link]
        if sh_type == SHT_DYNAMIC:
            for off in range(sh_offset, sh_offset + sh_size, 16):
                tag, value = struct.unpack_from("<qQ", data, off)
                if tag == DT_NEEDED:
                    needed.append(string_at(data, strings, value))
                elif tag == DT_RPATH:
                    rpath.append(string_at(data, strings, value))
                elif tag == DT_RUNPATH:
                    runpath.append(string_at(data, strings, value))
                elif tag == DT_FLAGS_1:
                    flags_1 = value
        elif sh_type == SHT_DYNSYM:
            for off in range(sh_offset, sh_offset + sh_size, 24):
                st_name, st_info, st_other, st_shndx = struct.unpack_from("<IBBH", data, off)
                if st_shndx == 0 or st_info >> 4 not in (STB_GLOBAL, STB_WEAK) or st_other & 3:
                    continue
                name = string_at(data, strings, st_name)
                if st_info & 15 == STT_FUNC:
                    kind = prefix_of(name, ("_Py", "Py"))
                    functions[kind] = functions.get(kind, 0) + 1
                elif st_info & 15 == STT_OBJECT:
                    kind = prefix_of(name, ("PyExc_", "_Py", "Py"))
                    objects[kind] = objects.get(kind, 0) + 1
        elif sh_type == SHT_GNU_VERNEED:
            off = sh_offset
            for _ in range(sh_info):
                _, count, _, aux, next_need = struct.unpack_from("<HHIII", data, off)
                aux_off = off + aux
                for _ in range(count):
                    _, flags, _, name, next_aux = struct.unpack_from("<IHHII", data, aux_off)
                    version = string_at(data, strings, name)
                    # A weak requirement (tools/retarget.py makes them) is
                    # one the loader does without.
                    if version.startswith("GLIBC_") and version_key(version) and not flags & VER_FLG_WEAK:
                        glibc.append(version)
                    aux_off += next_aux
                off += next_need

    return e_type, needed, rpath, runpath, flags_1, functions, objects, glibc


def unresolved(path, floor, defined, complete):
    """Returns the names that the shared object at path refers to, with no
    version the loader checks (unversioned, or through a weak requirement of
    glibc), and that neither the Floor floor nor the names defined (by the
    executable and the installation's objects) has: the references the
    loader of glibc floor leaves unbound, refusing the object. Unless
    complete (the installation holds every library the object needs beyond
    glibc), an unversioned name may come from a library outside it and is
    not judged."""
    try:
        elf = retarget.read_elf(path)
    except (retarget.Refusal, struct.error, ValueError, IndexError, UnicodeError):
        return []
    needs = retarget.needed_libraries(elf)
    unchecked = {index for _, library, _, index, flags in retarget.version_needs(elf)
                 if library in retarget.GLIBC_LIBRARIES and flags & VER_FLG_WEAK}
    lacking = []
    for _, name, is_defined, binding, _, version in retarget.dynamic_symbols(elf):
        version &= 0x7FFF
        if is_defined or not name or binding != STB_GLOBAL:
            continue
        if (version in (0, 1) and complete) or version in unchecked:
            if name not in defined and not floor.has(name, needs):
                lacking.append(name)
    return sorted(set(lacking))


def first_glibc(name, floor):
    """Returns the oldest GLIBC version of the machine's glibc that defines
    name, or None."""
    versions = [v for table in floor.glibc.values() for v in table.get(name, ())]
    return min(versions, key=version_key) if versions else None


def newest(glibc):
    return max(glibc, key=version_key) if glibc else None


def newer_than(version, floor):
    """Returns whether the GLIBC version (or None) is newer than floor (or None)."""
    return bool(version and floor and version_key(version) > version_key(floor))


def main(path):
    e_type, needed, rpath, runpath, flags_1, functions, objects, glibc = read_image(path)
    pie = e_type == ET_DYN and bool(flags_1 & DF_1_PIE)
    search = ", ".join([f"RPATH {r}" for r in rpath] + [f"RUNPATH {r}" for r in runpath]) or "none"
    def counts(table, order):
        return ", ".join(f"{k} {table.get(k, 0)}" for k in order)
    print(f"file:                    {path}")
    print(f"needed libraries:        {' '.join(needed) or 'none'}")
    print(f"run-time search path:    {search}")
    print(f"exported functions:      {sum(functions.values())} ({counts(functions, ('Py', '_Py', 'other'))})")
    print(f"exported data objects:   {sum(objects.values())} ({counts(objects, ('PyExc_', 'Py', '_Py', 'other'))})")
    print(f"newest GLIBC required:   {newest(glibc) or 'none'}")
    print(f"position-independent:    {'yes' if pie else 'no (fixed load address)' if e_type == ET_EXEC else 'no'}")


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def report_installation(top):
    executables = sorted(name for name in os.listdir(top)
                         if os.path.isfile(os.path.join(top, name)) and is_elf(os.path.join(top, name)))
    if not executables:
        sys.exit(f"image_report.py: no executable in {top}")
    lib = os.path.join(top, "lib")
    objects = []
    for root, dirs, files in os.walk(lib):
        dirs.sort()
        objects += [os.path.join(root, name) for name in sorted(files) if is_elf(os.path.join(root, name))]
    # Libraries that the installation brings itself, where the executable's
    # run-time search path finds them.
    provided = set(os.listdir(lib)) if os.path.isdir(lib) else set()
    parent_lib = os.path.join(top, "..", "lib")
    if os.path.isdir(parent_lib):
        provided |= set(os.listdir(parent_lib))

    floor = newest(read_image(os.path.join(top, executables[0]))[7])
    # What an unversioned reference may bind to where the executable runs.
    files = [os.path.join(top, name) for name in executables] + objects
    glibc_floor = None
    if floor is not None:
        glibc_floor = retarget.Floor(floor[len("GLIBC_"):], retarget.glibc_versions(retarget.running_glibc_dir()),
                                     set())
        defined = set()
        for path in files:
            try:
                defined |= retarget.exported_names(path)
            except (retarget.Refusal, struct.error, ValueError, IndexError, UnicodeError):
                pass
    print(f"installation:            {top}")
    print(f"glibc of the executable: {floor or 'none'} ('!' marks what needs a newer one)")
    above = 0
    for path in files:
        image = read_image(path)
        needed, version = image[1], newest(image[7])
        outside = [n for n in needed if n not in BASELINE and n not in provided]
        complete = not [n for n in outside if n not in retarget.GLIBC_LIBRARIES]
        lacking = unresolved(path, glibc_floor, defined, complete) if glibc_floor is not None else []
        if lacking:
            version = newest([v for v in [version] + [first_glibc(name, glibc_floor) for name in lacking] if v])
        mark = "!" if newer_than(version, floor) or lacking else " "
        above += mark == "!"
        extra = f"  needs outside the glibc baseline: {' '.join(outside)}" if outside else ""
        if lacking:
            extra += f"  lacks on glibc {floor[len('GLIBC_'):]}: {' '.join(lacking)}"
        print(f"{mark} {version or 'none':<12} {os.path.relpath(path, top)}{extra}")
    print(f"{above} of {len(executables) + len(objects)} files need a newer glibc than the executable")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if os.path.isdir(sys.argv[1]):
        report_installation(sys.argv[1])
    else:
        main(sys.argv[1])
