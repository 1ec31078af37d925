"""The summary printed once the installation is in place."""

import sys

import _imp

from .runtime import describe
from .sources.requirements import normalized


class Tally:
    """What went to one place of the installation, for the summary."""

    def __init__(self, place, what, counted=True):
        self.place, self.what, self.counted = place, what, counted
        self.modules = self.extensions = self.files = self.size = 0

    def add(self, size, kind):
        if kind == "module":
            self.modules += 1
        elif kind == "extension":
            self.extensions += 1
        else:
            self.files += 1
        self.size += size


class LeftOut:
    """An extension module that --portable could not keep, for the summary."""

    def __init__(self, name, why):
        self.name, self.why = name, why


def size_text(size):
    for unit in ("bytes", "KiB", "MiB"):
        if size < 1024 or unit == "MiB":
            return ("%d %s" % (size, unit)) if unit == "bytes" else ("%.1f %s" % (size, unit))
        size /= 1024


def print_summary(dest, options, tallies, notes, dists, libraries, floor):
    layout = "whole-archive layout" if options.layout == "archive" else "default layout"
    if options.keep_sources:
        layout += ", application as sources"
    print("%s (%s, %s):" % (dest, layout, describe(sys.hexversion, sys.abiflags, _imp.extension_suffixes())))
    for t in tallies:
        if isinstance(t, LeftOut):
            print("  left out lib/%s:" % t.name)
            for line in t.why:
                print("    %s" % line)
            continue
        if not t.counted and not t.size:
            print("  %-20s %s" % (t.place, t.what))
            continue
        counts = []
        for number, word in ((t.modules, "module"), (t.extensions, "extension module"), (t.files, "other file")):
            if t.counted and number:
                counts.append("%d %s%s" % (number, word, "" if number == 1 else "s"))
        detail = t.what + (": " + ", ".join(counts) if counts else "")
        print("  %-20s %-58s %10s" % (t.place, detail, size_text(t.size)))
    if dists:
        print("  distributions: " + ", ".join("%s %s" % (d["name"], d["version"])
                                             for d in sorted(dists, key=lambda d: normalized(d["name"]))))
    for note in notes:
        print("  " + note)
    if not libraries:
        return
    floor_text = "('!': a newer glibc than the launcher's %s)" % (floor or "none")
    print("  shared libraries copied into lib/ from the system %s:" % floor_text if options.bundle_libraries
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
