"""The summary printed once the installation is in place."""

import sys

import _imp

from .reachable import BUILD_FILES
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
    if plan.trimmed is not None:
        print_trimmed(plan.trimmed)
        if plan.layout == "onefile":
            print_beside_file(plan.trimmed["beside_file"])
    if libraries:
        print_libraries(plan, libraries, floor)
    for line in plan.trimmed["why"] if plan.trimmed is not None else ():
        print("  " + line)


def print_libraries(plan, libraries, floor):
    """Prints the shared libraries that the extension modules need, those
    of the runtime's own on one line."""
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


def print_trimmed(trimmed):
    """Prints what --only-used shipped of what was available, the names
    imported that nothing provides and the imports it could not resolve."""
    (shipped, available), (shipped_size, available_size) = trimmed["modules"], trimmed["bytes"]
    # The bytes are the sources' as found, before compiling and stripping.
    print("  only the modules used: shipped %d of %d modules, %s of %s as found" % (
        shipped, available, size_text(shipped_size), size_text(available_size)))
    for name, (importer, line) in trimmed["missing"]:
        print("  imported but found nowhere: %s (by %s, line %d)" % (name, importer, line))
    for module, group, dist, version, size in trimmed.get("plugins", ()):
        print("  plugin, shipped: %s of %s %s (group %s, %s; --exclude %s leaves it out)"
              % (module, shown(dist), shown(version), group, size_text(size), module))
    for name, (importer, line) in trimmed["shipped_optional"]:
        print("  optional, shipped: %s (by %s, line %d, under except ImportError; --exclude %s leaves it out)"
              % (name, importer, line, name.split(".")[0]))
    for name, (importer, line) in trimmed["optional"]:
        print("  optional, not shipped: %s (by %s, line %d, under except ImportError; --include %s brings it)"
              % (name, importer, line, name))
    for name, (importer, line) in trimmed.get("undeclared", ()):
        print("  not shipped: %s (by %s, line %d, in a function, of a distribution that the importer's does not"
              " require; --include %s brings it)" % (name, importer, line, name))
    for name, (importer, line) in trimmed["with_package"]:
        print("  not shipped: %s (by %s, line %d, a module that came only with its package; --include %s brings it)"
              % (name, importer, line, name))
    for name, (importer, line) in trimmed["fallbacks"]:
        print("  fallback, not shipped: %s (by %s, line %d, under except ImportError of what is shipped;"
              " --include %s brings it)" % (name, importer, line, name))
    count, size = trimmed["build_files"]
    if count:
        print("  left out, files for building against a distribution or checking its types (%s): %d files, %s"
              " (--include PACKAGE keeps a package's)" % (", ".join(BUILD_FILES), count, size_text(size)))
    count, size = trimmed["other_runtimes"]
    if count:
        print("  left out, extension modules built for another runtime: %d files, %s" % (count, size_text(size)))
    if trimmed["unimportable"]:
        print("  left out, modules that came only with their package and import what nothing provides:")
        for module, (name, line) in trimmed["unimportable"]:
            print("    %s (%s, line %d)" % (module, name, line))
    if trimmed["unresolved"]:
        by_module = {}
        for module, line in trimmed["unresolved"]:
            by_module.setdefault(module, []).append(str(line))
        print("  imports by a name made at run time, not followed (--include brings what they need):")
        for module in sorted(by_module):
            print("    %s, line%s %s" % (module, "s" if len(by_module[module]) > 1 else "", ", ".join(by_module[module])))


def print_beside_file(beside_file):
    """Prints the application's modules and the distributions whose code
    uses __file__: in one file the files beside it are read-only, and
    writing there fails where the default layout might let it."""
    if not beside_file:
        return
    print("  code that uses __file__, beside which one file's files are read-only (making, changing"
          " or removing one there fails; the default layout has them on disk):")
    for owner, names in beside_file:
        shown_names = ", ".join(names[:4]) + (", and %d more" % (len(names) - 4) if len(names) > 4 else "")
        print("    %s: %s" % (owner or "the application", shown_names))
