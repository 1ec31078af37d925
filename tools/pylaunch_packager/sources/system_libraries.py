"""Shared libraries of the system that the installation needs."""

import os

from ..elf_tools import retarget, shared_libraries
from ..plan import LAUNCHER_LIBRARY, LIBRARY, RUNTIME_EXTENSION, SYSTEM_LIBRARY, Part, Placement
from ..refusal import Refusal


def launcher_libraries(plan, staging, name):
    """Places into lib the libraries outside the glibc baseline that the
    launcher at staging/name needs (those of Debian's runtime), where its
    run-time search path finds them; returns their placements."""
    launcher = os.path.join(staging, name)
    image = shared_libraries.image_of(launcher)
    cache = shared_libraries.loader_cache()
    placements = []
    for soname in image[1]:
        if soname in shared_libraries.image_report.BASELINE or soname in retarget.GLIBC_LIBRARIES:
            continue
        path = shared_libraries.locate(soname, image, [os.path.dirname(os.path.realpath(launcher))], cache)
        if path is None:
            raise Refusal("%s, needed by the launcher, is nowhere the dynamic loader looks" % soname)
        placements.append(plan.add(Placement((path, soname, None, None), "lib", soname, LIBRARY, None,
                                             LAUNCHER_LIBRARY, mode=0o755)))
    return placements


def system_libraries(plan, staging, name):
    """Finds the libraries that the ELF files written into staging/lib need
    from the system (plan.libraries, for the summary) and, when the plan
    bundles them, places them into lib; returns those placements. Refuses
    to bundle a library that the loader would not find."""
    plan.libraries = shared_libraries.needed_from_system(staging, os.path.join(staging, name), plan.sources("lib"))
    runtime_only(plan.libraries, {"lib/" + p.entry[1] for p in plan.of("lib", RUNTIME_EXTENSION)})
    if not plan.bundle_libraries:
        return []
    part = Part("lib/", "%d shared libraries from the system" % len(plan.libraries), counted=False)
    if plan.libraries:
        plan.parts.append(part)
    for library in plan.libraries:
        if library["path"] is None:
            raise Refusal("%s, needed by %s, is nowhere the dynamic loader looks"
                          % (library["name"], library["needed_by"][0]))
    return [plan.add(Placement((library["path"], library["name"], None, None), "lib", library["name"], LIBRARY,
                               part, SYSTEM_LIBRARY)) for library in plan.libraries]


def runtime_only(libraries, runtime_files):
    """Marks each library ('runtime_only') that is needed, directly or through
    other libraries, by none but the runtime's own extension modules."""
    by_name = {library["name"]: library for library in libraries}

    def roots(library, seen):
        found = set()
        for who in library["needed_by"]:
            if who in by_name:
                if who not in seen:
                    found |= roots(by_name[who], seen | {who})
            else:
                found.add(who)
        return found
    for library in libraries:
        library["runtime_only"] = roots(library, {library["name"]}) <= runtime_files


def provider_modules(plan, staging):
    """Places into lib/ossl-modules the provider modules of a bundled
    libcrypto 3 that an extension module of the application or of a
    distribution needs, from the directory the library names (its
    MODULESDIR, which OpenSSL_version reports too), where the launcher
    points the library; returns those placements, none when there is no
    such library or directory. The runtime's own modules use only the
    providers built into the library, so an installation of theirs alone
    stays as it was."""
    if not any(library["name"] == "libcrypto.so.3" and not library["runtime_only"] for library in plan.libraries):
        return []
    library = os.path.join(staging, "lib", "libcrypto.so.3")
    if not os.path.isfile(library):
        return []
    with open(library, "rb") as f:
        data = f.read()
    start = data.find(b'MODULESDIR: "')
    end = data.find(b'"\0', start)
    modules = os.fsdecode(data[start + len(b'MODULESDIR: "'):end]) if start >= 0 and end >= 0 else ""
    if not modules.startswith("/") or not os.path.isdir(modules):
        return []
    part = next((p.part for p in plan.of("lib", SYSTEM_LIBRARY)), None)
    placements = []
    for entry in sorted(os.listdir(modules)):
        path = os.path.join(modules, entry)
        if entry.endswith(".so") and shared_libraries.is_x86_64_object(path):
            placements.append(plan.add(Placement((path, "ossl-modules/" + entry, None, None), "lib",
                                                 "ossl-modules/" + entry, LIBRARY, part, SYSTEM_LIBRARY,
                                                 mode=0o755)))
    return placements
