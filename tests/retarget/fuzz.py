"""A bounded mutation fuzz of tools/retarget.py on real objects.

    python3 fuzz.py --tools DIR --provider LAUNCHER [--seed N] [--iterations N]
                    [--seconds S] OBJECT... [--dynload DIR]

Mutates the objects (the fixture, a few of the runtime's extension modules
from --dynload, the C++ and Fortran libraries the tools' own library search
finds) in their dynamic segment, version tables and section headers, with a
fixed seed, and retargets each mutant. A mutant must be refused in lines of
their own or accepted; every accepted one (reported fine or rewritten) must
satisfy loader_check, written apart from the tool, for the floor it was
retargeted for; no run may raise anything else or take longer than its
bound. Every 25th mutant also goes through the command line, in a process
group of its own with a time limit. Exits 1 naming each fault."""

import argparse
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import elf_edit  # noqa: E402
import loader_check  # noqa: E402

SHT_DYNSYM, SHT_HASH, SHT_GNU_HASH, SHT_STRTAB = 11, 5, 0x6FFFFFF6, 3
SECTION_TYPES = {elf_edit.SHT_DYNAMIC, SHT_DYNSYM, elf_edit.SHT_GNU_VERSYM, elf_edit.SHT_GNU_VERNEED,
                 0x6FFFFFFD, SHT_HASH, SHT_GNU_HASH}
RUN_SECONDS = 20


class TimeUp(Exception):
    pass


def regions(data):
    """Returns [(name, offset, size)] of the parts worth mutating."""
    found = [("ELF header", 16, 48)]
    for at, p_type, _, _, _, _ in elf_edit.programs(data):
        if p_type in (elf_edit.PT_LOAD, elf_edit.PT_DYNAMIC):
            found.append(("program header", at, 56))
    for at, _, _ in elf_edit.dynamic_entries(data):
        found.append(("dynamic entry", at, 16))
    for at, sh_type, offset, size, _, _ in elf_edit.sections(data):
        if sh_type in SECTION_TYPES:
            found.append(("section header", at, 64))
            if sh_type in (elf_edit.SHT_GNU_VERNEED, 0x6FFFFFFD, SHT_GNU_HASH, SHT_HASH):
                found.append(("table %#x" % sh_type, offset, min(size, 4096)))
            if sh_type == elf_edit.SHT_GNU_VERSYM:
                found.append(("symbol versions", offset, min(size, 4096)))
    return found


def mutate(data, rng, places):
    """Changes one to three fields of data; returns what it did."""
    done = []
    for _ in range(rng.choice((1, 1, 2, 3))):
        name, offset, size = rng.choice(places)
        width = rng.choice((2, 4, 8))
        at = offset + rng.randrange(0, max(1, size - width + 1)) // width * width
        if at + width > len(data):
            continue
        fmt = {2: "<H", 4: "<I", 8: "<Q"}[width]
        old, = struct.unpack_from(fmt, data, at)
        top = (1 << (8 * width)) - 1
        value = rng.choice((0, 1, 2, 16, top, top >> 1, old + 1, old - 1, old + 16, old - 16, old * 2, old // 2,
                            rng.randrange(0, top + 1), rng.randrange(0, 256), len(data), len(data) - 8)) & top
        struct.pack_into(fmt, data, at, value)
        done.append("%s: %d bytes at 0x%x, %#x -> %#x" % (name, width, at, old, value))
    return "; ".join(done)


def newest_need(retarget, path):
    elf = retarget.read_elf(path)
    versions = [v for _, library, v, _, _ in retarget.version_needs(elf)
                if library in retarget.GLIBC_LIBRARIES and retarget.version_key(v)]
    return max(versions, key=retarget.version_key)[len("GLIBC_"):] if versions else "2.17"


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--provider", required=True)
    parser.add_argument("--dynload")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--iterations", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=90)
    parser.add_argument("objects", nargs="*")
    options = parser.parse_args(argv[1:])
    sys.path.insert(0, options.tools)
    import retarget
    import shared_libraries
    rng = random.Random(options.seed)
    sources = list(options.objects)
    if options.dynload:
        modules = sorted(f for f in os.listdir(options.dynload) if f.endswith(".so"))
        sources += [os.path.join(options.dynload, f) for f in rng.sample(modules, min(3, len(modules)))]
    cache = shared_libraries.loader_cache()
    for name in ("libstdc++.so.6", "libgfortran.so.5"):
        found = shared_libraries.locate(name, (None, [], [], []), [], cache)
        if found:
            sources.append(found)
    floors, samples = {}, []
    for path in sources:
        # The floor that the object needs, where 2.17 refuses it: its mutants
        # are then accepted as often as the tool can.
        floor_text = "2.17"
        floor = floors.get(floor_text) or retarget.make_floor(floor_text, options.provider)
        floors[floor_text] = floor
        try:
            retarget.retarget([path], floor, check=True)
        except retarget.Refusal:
            floor_text = newest_need(retarget, path)
            floor = floors.get(floor_text) or retarget.make_floor(floor_text, options.provider)
            floors[floor_text] = floor
        with open(path, "rb") as f:
            data = f.read()
        samples.append((path, data, regions(bytearray(data)), floor_text, floor))
        print("fuzz: %s (%d bytes) for glibc %s" % (path, len(data), floor_text))

    def alarm(*_):
        raise TimeUp()
    signal.signal(signal.SIGALRM, alarm)
    work = tempfile.mkdtemp(prefix="retarget-fuzz-")
    faults, accepted, refused, n = [], 0, 0, 0
    started = time.monotonic()
    try:
        while n < options.iterations and time.monotonic() - started < options.seconds:
            path, data, places, floor_text, floor = samples[n % len(samples)]
            mutant = bytearray(data)
            what = mutate(mutant, rng, places)
            target = os.path.join(work, "%d-%s" % (n, os.path.basename(path)))
            with open(target, "wb") as f:
                f.write(mutant)
            n += 1
            case = "%s mutated (%s), for glibc %s" % (path, what, floor_text)
            signal.alarm(RUN_SECONDS)
            try:
                retarget.retarget([target], floor, lib_dir=work)
                ok = True
            except retarget.Refusal as e:
                ok = False
                if not str(e) or any(not line for line in str(e).split("\n")):
                    faults.append("%s: refused with an empty line: %r" % (case, str(e)))
            except TimeUp:
                faults.append("%s: ran longer than %d s" % (case, RUN_SECONDS))
                continue
            except Exception as e:  # noqa: BLE001  a crash of the tool is what is looked for
                faults.append("%s: raised %s: %s" % (case, type(e).__name__, e))
                continue
            finally:
                signal.alarm(0)
            if ok:
                accepted += 1
                with open(target, "rb") as f:
                    why = loader_check.violations(f.read(), retarget.version_key("GLIBC_" + floor_text))
                if why:
                    faults.append("%s: accepted, but the loader would see: %s" % (case, "; ".join(why)))
            else:
                refused += 1
            if n % 25 == 0:
                with open(target, "wb") as f:
                    f.write(mutant)
                command = [sys.executable, "-I", os.path.join(options.tools, "retarget.py"), "--floor", floor_text,
                           "--provider", options.provider, "--check", target]
                try:
                    r = subprocess.run(command, capture_output=True, text=True, timeout=60, start_new_session=True)
                    if r.returncode not in (0, 1) or "Traceback" in r.stderr or \
                            (r.returncode == 1 and not all(line.startswith("retarget.py: refused: ")
                                                           for line in r.stderr.splitlines())):
                        faults.append("%s: %s gave status %d: %s" % (case, " ".join(command), r.returncode, r.stderr))
                except subprocess.TimeoutExpired:
                    faults.append("%s: %s ran longer than 60 s" % (case, " ".join(command)))
            os.remove(target)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for fault in faults:
        print("FAULT: " + fault)
    print("fuzz: %d mutants of %d objects (seed %d): %d accepted, %d refused, %d faults"
          % (n, len(samples), options.seed, accepted, refused, len(faults)))
    return 1 if faults or n == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
