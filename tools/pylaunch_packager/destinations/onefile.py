"""--layout onefile: the installation as one file, the launcher with
everything that lib/ would hold appended after its ELF image (the payload,
which launcher/payload.h describes): the members' bytes, a sorted index of
their names and a trailer at the very end, where the launcher finds it."""

import os
import stat
import struct

from ..bytecode import compiled
from ..elf_tools import retarget
from ..entries import SHARED_LIBRARY
from ..refusal import Refusal, shown
from .directory import write_file

MAGIC = b"PYLPAYLD"
VERSION = 3
DATA, MODULE, EXTENSION, LIBRARY = range(4)
PAGE = 4096
IMPORTER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "onefile", "importer.py")
IMPORTER_MEMBER = "__pylaunch__/importer.pyc"
FILES = os.path.join(os.path.dirname(IMPORTER), "files.py")
FILES_MEMBER = "__pylaunch__/files.pyc"
LIBRARIES_MEMBER = "__pylaunch__/libraries"
# The text in the launcher's image that says whether it is a one file's
# (launcher/payload_module.cpp): with the last byte '1' a launcher whose
# payload is gone says so.
MARK = b"PYLAUNCH-ONEFILE-MARK:"


def payload_hash(data):
    """Returns the check of the index or of a member that the launcher makes
    before it reads either: FNV-1a's steps over the 64-bit little-endian
    words of data, the last one padded with zero bytes."""
    value = 0xcbf29ce484222325
    padded = bytes(data) + b"\0" * (-len(data) % 8)
    for word in struct.unpack("<%dQ" % (len(padded) // 8), padded):
        value = ((value ^ word) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return value


def kind_of(name, data, suffixes):
    """Returns the member kind of a file of lib/ with data."""
    if name.endswith(".pyc") and data[:4] == compiled(b"", "x")[:4]:
        return MODULE
    if data[:4] == b"\x7fELF":
        if name.endswith(suffixes):
            return EXTENSION
        if SHARED_LIBRARY.search(name):
            return LIBRARY
    return DATA


def lib_members(lib):
    """Returns {name: bytes} of every file below lib, names relative to it
    with '/'; a link is taken as the file it names inside lib."""
    members = {}
    real_lib = os.path.realpath(lib)
    for root, dirs, files in os.walk(lib):
        dirs.sort()
        for entry in sorted(files):
            path = os.path.join(root, entry)
            name = os.path.relpath(path, lib).replace(os.sep, "/")
            real = os.path.realpath(path)
            if not real.startswith(real_lib + os.sep) or not stat.S_ISREG(os.stat(real).st_mode):
                raise Refusal("lib/%s is not a file of the installation; --layout onefile holds only files" % shown(name))
            with open(real, "rb") as f:
                members[name] = f.read()
    return members


def load_order(members, kinds):
    """Returns the text of the libraries member: for every extension module
    and shared library, the payload's shared libraries it needs, directly
    or not, in the order they must be loaded (a library after those it
    needs), found by SONAME as the dynamic loader finds them."""
    by_soname, needs = {}, {}
    for name in sorted(members):
        if kinds[name] in (EXTENSION, LIBRARY):
            try:
                needs[name] = retarget.needed_libraries(retarget.parse_elf(name, bytearray(members[name])))
            except (retarget.NotLoadable, retarget.Refusal):
                needs[name] = []
            if kinds[name] == LIBRARY:
                by_soname.setdefault(name.rpartition("/")[2], name)
    lines = []
    for name in sorted(needs):
        order, seen = [], {name}

        def visit(member):
            for soname in needs.get(member, []):
                library = by_soname.get(soname)
                if library is not None and library not in seen:
                    seen.add(library)
                    visit(library)
                    order.append(library)

        visit(name)
        if order:
            lines.append("\t".join([name] + order))
    return "".join(line + "\n" for line in lines).encode("utf-8", "surrogateescape")


def payload(members, kinds, start):
    """Returns the bytes that follow the launcher, whose image ends at
    start: the members (ELF objects page-aligned, the rest 16-aligned), the
    index and the trailer."""
    names = sorted(members, key=lambda n: n.encode("utf-8", "surrogateescape"))
    members_offset = -start % PAGE
    body, entries, names_blob = bytearray(), bytearray(), bytearray()
    for name in names:
        align = PAGE if kinds[name] in (EXTENSION, LIBRARY) else 16
        body += bytes(-len(body) % align)
        encoded = name.encode("utf-8", "surrogateescape")
        if len(encoded) > 0xFFFF:
            raise Refusal("lib/%s: the name is too long for --layout onefile" % shown(name))
        entries += struct.pack("<QQQIHBB", len(body), len(members[name]), payload_hash(members[name]), len(names_blob),
                               len(encoded), kinds[name], 0)
        names_blob += encoded
        body += members[name]
    index = bytes(entries + names_blob)
    index_offset = start + members_offset + len(body)
    trailer = MAGIC + struct.pack("<IIQQQQQ", VERSION, len(names), start + members_offset, len(body),
                                  index_offset, len(index), payload_hash(index)) + MAGIC
    return bytes(members_offset) + bytes(body) + index + trailer


def without_search_path(name, image):
    """Returns the launcher's image without its run-time search path, which
    names directories beside the executable ($ORIGIN/lib): a one file loads
    no library from where it happens to lie, the system's libraries it needs
    come from the system's directories."""
    elf = retarget.parse_elf(name, bytearray(image))
    for offset, tag, value in retarget.dynamic_entries(elf):
        if tag in (retarget.DT_RPATH, retarget.DT_RUNPATH):
            retarget.apply(elf, ([], [], (offset, tag, retarget.c_string(elf, value), None)))
            return bytes(elf["data"])
    return image


def marked(name, image):
    """Returns the launcher's image marked as a one file's; refuses one that
    was made a one file before or carries no mark."""
    if image.count(MARK + b"1\0"):
        raise Refusal("%s was made a one file before; give the launcher as built" % shown(name))
    if image.count(MARK + b"0\0") != 1:
        raise Refusal("%s is not a pylaunch launcher of this version (it carries no one-file mark)" % shown(name))
    return image.replace(MARK + b"0\0", MARK + b"1\0")


def members_of(image):
    """Returns {name: bytes} of the members in the payload after the
    launcher that image holds, as payload() laid them out; refuses an image
    without a payload of this version or whose index does not check."""
    trailer = image[-64:]
    if len(image) < 64 or trailer[:8] != MAGIC or trailer[56:] != MAGIC:
        raise Refusal("no one-file payload at the end of the file")
    version, count, start, size, index_at, index_size, check = struct.unpack("<IIQQQQQ", trailer[8:56])
    index = image[index_at:index_at + index_size]
    if version != VERSION or len(index) != index_size or payload_hash(index) != check or count * 32 > index_size:
        raise Refusal("the one-file payload's index does not check")
    names = index[count * 32:]
    members = {}
    for at in range(count):
        offset, length, digest, name_at, name_length, _kind, _flags = struct.unpack_from("<QQQIHBB", index, at * 32)
        name = names[name_at:name_at + name_length].decode("utf-8", "surrogateescape")
        members[name] = image[start + offset:start + offset + length]
        if len(members[name]) != length or payload_hash(members[name]) != digest:
            raise Refusal("the one-file payload's member %s does not check" % shown(name))
    return members


def check_encodings(members):
    """Refuses a payload without the encodings package, which the runtime
    imports first and whose place the payload's importer takes."""
    places = [""]
    if "library.dat" in members:
        places += [entry + "/" for entry in members["library.dat"].decode("utf-8", "surrogateescape").split(":")]
    if not any(place + "encodings/__init__.pyc" in members for place in places):
        raise Refusal("--layout onefile needs the encodings package, which the runtime imports first; "
                      "give up --exclude encodings")


def write_onefile(staging, name, suffixes):
    """Turns the installation written in staging (the launcher as name,
    the rest in lib/) into the one file name; returns (members, size)."""
    exe = os.path.join(staging, name)
    lib = os.path.join(staging, "lib")
    members = lib_members(lib)
    check_encodings(members)
    with open(IMPORTER, "rb") as f:
        members[IMPORTER_MEMBER] = compiled(f.read(), "<pylaunch importer>")
    with open(FILES, "rb") as f:
        members[FILES_MEMBER] = compiled(f.read(), "<pylaunch files>")
    kinds = {member: kind_of(member, data, suffixes) for member, data in members.items()}
    members[LIBRARIES_MEMBER] = load_order(members, kinds)
    kinds[LIBRARIES_MEMBER] = DATA
    with open(exe, "rb") as f:
        launcher = f.read()
    if launcher[-8:] == MAGIC:
        raise Refusal("%s already carries a payload; give the launcher as built" % shown(name))
    launcher = marked(name, without_search_path(name, launcher))
    data = launcher + payload(members, kinds, len(launcher))
    mode = stat.S_IMODE(os.stat(exe).st_mode)
    os.remove(exe)
    write_file(exe, data, mode)
    for root, dirs, files in os.walk(lib, topdown=False):
        for entry in files:
            os.remove(os.path.join(root, entry))
        for entry in dirs:
            path = os.path.join(root, entry)
            os.remove(path) if os.path.islink(path) else os.rmdir(path)
    os.rmdir(lib)
    return len(members), len(data)

