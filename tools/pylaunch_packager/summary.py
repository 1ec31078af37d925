"""The summary printed once the installation is in place."""

import sys

import _imp

from .refusal import shown
from .runtime import describe
from .sources.requirements import normalized


def size_text(size):
    for unit in ("bytes", "KiB", "MiB"):
        if size < 1024 or unit == "MiB":
            return ("%d %s" % (size, unit)) if unit == "bytes" else ("%.1f %s" % (size, unit))
        size /= 1024


def counted(plan, part):
    """Returns (modules, extension modules, other files, size) written for part."""
    modules = extensions = files = 0
    size = part.size
    for placement in plan.placements:
        if placement.part is part:
            for kind, written in placement.written:
                modules += kind == "module"
                extensions += kind == "extension"
                files += kind not in ("module", "extension")
                size += written
    return modules, extensions, files, size


def print_summary(dest, plan, floor):
    """Prints what the plan put where, what the sources reported, and the
    libraries needed from the system (floor: the launcher's newest glibc)."""
    layout = {"archive": "whole-archive layout", "onefile": "one-file layout"}.get(plan.layout, "default layout")
    if plan.keep_sources:
        layout += ", application as sources"
    dists, notes, libraries = plan.dists, plan.notes, plan.libraries
    print("%s (%s, %s):" % (dest, layout, describe(sys.hexversion, sys.abiflags, _imp.extension_suffixes())))
    for part in plan.parts:
        modules, extensions, files, size = counted(plan, part)
        if part.optional and not size:
            continue
        if not part.counted and not size:
            print("  %-20s %s" % (part.place, part.what))
            continue
        counts = []
        for number, word in ((modules, "module"), (extensions, "extension module"), (files, "other file")):
            if part.counted and number:
                counts.append("%d %s%s" % (number, word, "" if number == 1 else "s"))
        detail = part.what + (": " + ", ".join(counts) if counts else "")
        print("  %-20s %-58s %10s" % (part.place, detail, size_text(size)))
    for name, why in plan.left_out:
        print("  left out lib/%s:" % name)
        for line in why:
            print("    %s" % line)
    if dists:
        print("  distributions: " + ", ".join("%s %s" % (shown(d["name"]), shown(d["version"]))
                                             for d in sorted(dists, key=lambda d: normalized(d["name"]))))
    for note in notes:
        print("  " + note)
    if not libraries:
        return
    floor_text = "('!': a newer glibc than the launcher's %s)" % (floor or "none")
    print("  shared libraries copied into lib/ from the system %s:" % floor_text if plan.bundle_libraries
          else "  shared libraries needed from the system %s; --bundle-libraries copies them:" % floor_text)
    # Those that only the runtime's own extension modules need, on one line:
    # they are the same for every application.
    runtime_only = [library for library in libraries if library["runtime_only"]]
    for library in libraries:
        if not library["runtime_only"]:
            print("  %s %-24s %-12s %s" % ("!" if library["newer"] else " ", library["name"], library["glibc"] or "",
                                          library["path"] or "not found, needed by " + library["needed_by"][0]))
    if runtime_only:
        print("    for the runtime's extension modules: " + " ".join(
            ("!" if library["newer"] else "") + library["name"] for library in runtime_only))
