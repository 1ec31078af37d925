"""Writes an installation into its staging directory."""

import os
import sysconfig

from .destinations.archive import ArchiveSink
from .destinations.directory import DirectorySink, write_file
from .elf_tools import shared_libraries
from .entries import holding_extensions, top_level
from .portable import make_portable
from .refusal import Refusal, shown
from .sources.application import app_skip_dir, app_skip_file
from .sources.runtime_extensions import stdlib_extension_files
from .sources.site_packages import site_parts
from .sources.standard_library import stdlib_files, stdlib_skips
from .sources.system_libraries import copy_launcher_libraries, runtime_only
from .summary import Tally
from .treatments import add_files, copy_sources
from .trees import tree_files


def assemble(options, staging, name, suffixes):
    """Writes the installation into staging; returns the summary's tallies,
    its lines about what the sites held, the distributions taken and the
    libraries needed from the system."""
    lib = os.path.join(staging, "lib")
    tallies = []
    launcher = Tally(name, "the launcher", counted=False)
    launcher.add(os.path.getsize(os.path.join(staging, name)), "file")
    tallies.append(launcher)

    entry = "library.zip" if options.layout == "archive" else "app"
    write_file(os.path.join(lib, "library.dat"), entry.encode(), 0o644)
    app_files = tree_files(options.app_dir, "", app_skip_dir, app_skip_file)
    pure_deps, holding_deps, notes, dists = site_parts(options.site_packages, options.distribution, suffixes)
    app_holding = set() if options.keep_sources else holding_extensions(app_files, suffixes)
    if options.keep_sources:
        holding_deps, pure_deps = pure_deps + holding_deps, []

    # What holds extension modules goes into lib/ itself, beside the
    # application's directory: it may not take that directory's name.
    if entry == "app":
        clashing = sorted(f[0] for f in holding_deps + [f for f in app_files if top_level(f[1]) in app_holding]
                          if top_level(f[1]) == entry)
        if clashing:
            raise Refusal("%s holds an extension module in a top-level package named %s, the name of the "
                          "application's directory in lib/; use --layout archive" % (shown(clashing[0]), entry))
    app = Tally("lib/" + entry, "the application")
    app_lib = Tally("lib/", "the application's packages with extension modules")
    deps_archive = Tally("lib/" + entry, "distributions without extension modules")
    deps_lib = Tally("lib/", "distributions with extension modules" if not options.keep_sources else "distributions")
    stdlib_place = "lib/library.zip" if options.layout == "archive" else "lib/"
    stdlib = Tally(stdlib_place, "the standard library")
    extensions = Tally("lib/", "the runtime's extension modules")
    skip_dir, skip_file = stdlib_skips(options.with_tests)
    stdlib_dir = sysconfig.get_paths()["stdlib"]

    directory = DirectorySink(lib)
    if options.keep_sources:
        copy_sources(app_files, os.path.join(lib, "app"), app, suffixes)
    # The application's own place comes first on the search path, so that it
    # shadows everything else. As a directory, each module costs one file
    # read; in an archive, every member costs its share of reading the
    # archive's directory, and zipimport builds each module's code twice.
    if options.keep_sources:
        archive = None
    elif options.layout == "archive":
        archive = ArchiveSink(os.path.join(lib, entry))
    else:
        archive = DirectorySink(os.path.join(lib, entry))
    try:
        if archive is not None:
            # The application goes in first so that it shadows its distributions.
            add_files(archive, [f for f in app_files if top_level(f[1]) not in app_holding],
                      "lib/%s/" % entry, app, suffixes, strict=True)
            add_files(archive, pure_deps, "lib/%s/" % entry, deps_archive, suffixes, strict=False)
        add_files(directory, [f for f in app_files if top_level(f[1]) in app_holding],
                  "lib/", app_lib, suffixes, strict=True)
        add_files(directory, holding_deps, "lib/", deps_lib, suffixes, strict=False)
        if options.layout == "archive":
            add_files(archive, stdlib_files(stdlib_dir, skip_dir, skip_file), "lib/library.zip/", stdlib,
                      suffixes, strict=False)
        else:
            add_files(directory, stdlib_files(stdlib_dir, skip_dir, skip_file), "lib/", stdlib,
                      suffixes, strict=False)
    finally:
        if archive is not None:
            archive.close()
    add_files(directory, stdlib_extension_files(options.with_tests, suffixes[0]), "lib/", extensions,
              suffixes, strict=False)
    tallies += [t for t in (app, app_lib, deps_archive, deps_lib) if t.size or t is app]
    tallies += [stdlib, extensions]

    # Libraries that the launcher itself needs beyond glibc (those of
    # Debian's runtime) go into lib too, where its run-time search path finds them.
    for_launcher = copy_launcher_libraries(staging, name) if options.portable else []
    libraries = shared_libraries.needed_from_system(staging, os.path.join(staging, name), directory.sources)
    runtime_only(libraries, {"lib/" + f[1] for f in stdlib_extension_files(options.with_tests, suffixes[0])})
    if options.bundle_libraries:
        bundled = Tally("lib/", "%d shared libraries from the system" % len(libraries), counted=False)
        for library in libraries:
            if library["path"] is None:
                raise Refusal("%s, needed by %s, is nowhere the dynamic loader looks"
                              % (library["name"], library["needed_by"][0]))
        for size in shared_libraries.bundle(libraries, lib, write_file):
            bundled.add(size, "file")
        if libraries:
            tallies.append(bundled)
    if options.portable:
        runtime_files = {os.path.join(lib, f[1]) for f in stdlib_extension_files(options.with_tests, suffixes[0])}
        tallies += make_portable(lib, os.path.join(staging, name), extensions, bundled,
                                 {library["name"] for library in libraries}, for_launcher, runtime_files,
                                 directory.sources)
        libraries = [library for library in libraries if os.path.exists(os.path.join(lib, library["name"]))]
        bundled.what = "%d shared libraries from the system" % len(libraries)
        floor = shared_libraries.image_report.newest(shared_libraries.image_of(os.path.join(staging, name))[7])
        for library in libraries:
            # As retargeted.
            image = shared_libraries.image_of(os.path.join(lib, library["name"]))
            library["glibc"] = shared_libraries.image_report.newest(image[7])
            library["newer"] = shared_libraries.image_report.newer_than(library["glibc"], floor)
    return tallies, notes, dists, libraries
