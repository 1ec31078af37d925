"""--portable: every ELF object of the installation retargeted for the
launcher's glibc floor, through tools/retarget.py."""

import _imp
import os

from .elf_tools import retarget, shared_libraries
from .refusal import Refusal, shown
from .plan import LAUNCHER_LIBRARY, RUNTIME_EXTENSION, SYSTEM_LIBRARY


def launcher_floor(launcher):
    """Returns the newest glibc version the launcher needs, such as "2.17"."""
    elf = retarget.read_elf(launcher)
    versions = [v for _, library, v, _, _ in retarget.version_needs(elf)
                if library in retarget.GLIBC_LIBRARIES and retarget.version_key(v)]
    return max(versions, key=retarget.version_key)[len("GLIBC_"):]


def make_portable(plan, staging, name):
    """Retargets every ELF object in staging/lib for the glibc floor of the
    launcher staging/name, a step over the written installation. The
    runtime's own extension modules that cannot be made safe, or need a
    library that is not there, are removed with the libraries that only they
    needed, and dropped from the plan; so are glibc's own libraries, which
    the running system has. Any other object that cannot be made safe (of
    the application or of a distribution) refuses the run, one line for
    each, naming the file it was copied from. ELF files that the loader
    would not load are data, left alone with a line in the summary, but
    refuse the run where named as an extension module. Adds the summary's
    lines and the libraries as retargeted to the plan."""
    lib = os.path.join(staging, "lib")
    launcher = os.path.join(staging, name)
    bundled_names = {library["name"] for library in plan.libraries}
    for_launcher = [os.path.join(lib, p.name) for p in plan.of("lib", LAUNCHER_LIBRARY)]
    runtime_files = {os.path.join(lib, p.entry[1]) for p in plan.of("lib", RUNTIME_EXTENSION)}
    sources = plan.sources("lib")
    written = {os.path.join(lib, p.name): p for p in plan.of("lib") if p.written}
    bundled_parts = {p.part for p in plan.of("lib", SYSTEM_LIBRARY)}
    objects, needs, reasons = {}, {}, {}
    # ELF files that the loader would not load (relocatable files, static
    # programs, other machines' objects) are a package's data, left alone;
    # one named as an extension module would fail only when imported.
    data_files, not_modules = [], []
    for root, dirs, files in os.walk(lib):
        dirs.sort()
        for entry in sorted(files):
            path = os.path.join(root, entry)
            if not shared_libraries.image_report.is_elf(path):
                continue
            try:
                objects[path] = retarget.read_elf(path)
            except retarget.NotLoadable as e:
                if entry.endswith(tuple(_imp.extension_suffixes())):
                    name = os.path.relpath(path, lib).replace(os.sep, "/")
                    not_modules.append("%s is no extension module the loader loads: %s" % (
                        shown(sources.get(name, "lib/" + name)), str(e).replace(lib + os.sep, "lib/")))
                else:
                    data_files.append(os.path.relpath(path, lib).replace(os.sep, "/"))
            except retarget.Refusal as e:
                objects[path] = None
                reasons[path] = str(e).splitlines()
    if not_modules:
        raise Refusal("\n".join(not_modules))
    by_name = {}
    for path in objects:
        by_name.setdefault(os.path.basename(path), path)
    floor = retarget.make_floor(launcher_floor(launcher), launcher)
    for path, elf in objects.items():
        needs[path] = []
        if elf is None:
            continue
        for soname in retarget.needed_libraries(elf):
            if soname in retarget.GLIBC_LIBRARIES or soname in shared_libraries.image_report.BASELINE:
                continue
            if soname in by_name and os.path.basename(path) != soname:
                needs[path].append(by_name[soname])
            else:
                reasons.setdefault(path, []).append("needs %s, which is not in the installation" % soname)
        if os.path.basename(path) in retarget.GLIBC_LIBRARIES:
            continue
        try:
            retarget.plan(elf, floor, lib)
        except retarget.Refusal as e:
            reasons.setdefault(path, []).extend(str(e).splitlines())

    def closure(path, seen):
        if path not in seen:
            seen.add(path)
            for other in needs.get(path, ()):
                closure(other, seen)
        return seen
    libraries = {os.path.join(lib, name) for name in bundled_names if os.path.join(lib, name) in objects}
    modules = [path for path in objects if path not in libraries and path not in for_launcher]
    left_out, refused = {}, []
    for module in modules:
        why = [line for other in sorted(closure(module, set())) for line in reasons.get(other, ())]
        if why and module in runtime_files:
            left_out[module] = why
        elif why:
            # Leaving it out would break the application only when it runs.
            name = os.path.relpath(module, lib).replace(os.sep, "/")
            why = []
            for other in sorted(closure(module, set())):
                place = "lib/" + os.path.relpath(other, lib).replace(os.sep, "/")
                why += [place + line[len(other):] if line.startswith(other + ":") else "%s: %s" % (place, line)
                        for line in reasons.get(other, ())]
            refused.append("%s cannot be made portable for glibc %s: %s" % (
                shown(sources.get(name, "lib/" + name)), floor.text, "; ".join(why)))
    if refused:
        raise Refusal("\n".join(refused))
    used = set()
    for library in for_launcher:
        if reasons.get(library):
            raise Refusal("the launcher needs %s" % "; ".join(
                line.replace(lib + os.sep, "") for line in reasons[library]))
        used |= closure(library, set())
    for module in modules:
        if module not in left_out:
            used |= closure(module, set())
    for path in sorted(left_out) + sorted(libraries - used):
        if path in written:
            plan.drop(written[path])
        os.remove(path)
    kept = sorted(path for path in objects if path in used)
    done = retarget.retarget(kept, floor, lib)
    changed = sum(1 for symbols, run_path in done.values() if symbols or run_path)
    plan.part("lib/", "retargeted for glibc %s: %d of %d objects" % (floor.text, changed, len(kept)), counted=False)
    if data_files:
        plan.part("lib/", "left alone, ELF files the loader does not load: " + " ".join(data_files), counted=False)
    for module, why in sorted(left_out.items()):
        plan.left_out.append((os.path.relpath(module, lib), [line.replace(lib + os.sep, "") for line in why]))
    plan.libraries = [library for library in plan.libraries if os.path.exists(os.path.join(lib, library["name"]))]
    for part in bundled_parts:
        part.what = "%d shared libraries from the system" % len(plan.libraries)
    launcher_glibc = shared_libraries.image_report.newest(shared_libraries.image_of(launcher)[7])
    for library in plan.libraries:
        # As retargeted.
        image = shared_libraries.image_of(os.path.join(lib, library["name"]))
        library["glibc"] = shared_libraries.image_report.newest(image[7])
        library["newer"] = shared_libraries.image_report.newer_than(library["glibc"], launcher_glibc)
