"""Shared libraries of the system that the installation needs."""

import os

from ..destinations.directory import write_file
from ..elf_tools import retarget, shared_libraries
from ..refusal import Refusal


def copy_launcher_libraries(staging, name):
    """Copies into staging/lib the libraries outside the glibc baseline that
    the launcher needs; returns their paths there."""
    launcher = os.path.join(staging, name)
    image = shared_libraries.image_of(launcher)
    cache = shared_libraries.loader_cache()
    copied = []
    for soname in image[1]:
        if soname in shared_libraries.image_report.BASELINE or soname in retarget.GLIBC_LIBRARIES:
            continue
        path = shared_libraries.locate(soname, image, [os.path.dirname(os.path.realpath(launcher))], cache)
        if path is None:
            raise Refusal("%s, needed by the launcher, is nowhere the dynamic loader looks" % soname)
        target = os.path.join(staging, "lib", soname)
        with open(path, "rb") as f:
            write_file(target, f.read(), 0o755)
        copied.append(target)
    return copied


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
