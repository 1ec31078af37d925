"""The plan of an installation: for every entry of the sources its place
(a destination of the installation and a name in it), its treatment and
the part of the summary it counts in. Steps may add to the plan or drop
from it; the writer carries it out and the summary reads it."""

import os
import sysconfig

from .entries import holding_extensions, top_level
from .installed_places import additions as installed_places
from .refusal import shown
from .sources import application, entry_point, project, runtime_extensions, script, site_packages, \
    standard_library, support

# Treatments: how an entry becomes files of the installation (treatments.py).
COMPILED = "compiled to bytecode"
COPIED = "copied"
SOURCES = "copied with its bytecode beside it"
GENERATED = "generated"
GENERATED_MODULE = "generated and compiled to bytecode"
LIBRARY = "copied from the system"

# Where an entry came from, which later steps ask.
APPLICATION, DISTRIBUTION, STANDARD_LIBRARY = "application", "distribution", "standard library"
RUNTIME_EXTENSION, SYSTEM_LIBRARY, LAUNCHER_LIBRARY = "runtime extension", "system library", "launcher library"
SUPPORT, GENERATED_STARTUP = "launcher support", "generated startup"

# The application's directory in lib/, which the search path also lists: a
# name that is no identifier, so that it is no namespace package that
# "import app" finds, and that no package beside it in lib/ can take.
# Installations made with lib/app go on working: library.dat names it.
APPLICATION_DIRECTORY = "app.d"


class Part:
    """One line of the summary: what went to one place of the installation.
    optional parts are shown only when something of size went there; size
    counts what the plan did not write (the launcher)."""

    def __init__(self, place, what, counted=True, optional=False, size=0):
        self.place, self.what, self.counted, self.optional, self.size = place, what, counted, optional, size


class Placement:
    """One entry of a source with its place and treatment; written is what
    the writer made of it, [(kind, size)] with kind "module", "extension"
    or "file" (empty when it was left out)."""

    def __init__(self, entry, destination, name, treatment, part, origin, shown=None, strict=False,
                 addition=b"", data=None, mode=None):
        self.entry, self.destination, self.name, self.treatment = entry, destination, name, treatment
        self.part, self.origin, self.shown, self.strict = part, origin, shown, strict
        self.addition, self.data, self.mode = addition, data, mode
        self.written = []


class Plan:
    """The whole installation: its destinations ({key: (kind, path relative
    to DEST)}), placements in the order they are written (the first file
    from a tree for a name wins), the summary's parts, and what the sources
    and steps report for it."""

    def __init__(self, layout, keep_sources, bundle_libraries):
        self.layout, self.keep_sources, self.bundle_libraries = layout, keep_sources, bundle_libraries
        self.destinations, self.placements, self.parts = {}, [], []
        self.notes, self.dists, self.libraries, self.left_out = [], [], [], []
        # What --only-used shipped of what was available (reachable.py).
        self.trimmed = None
        # (module, attributes, what) that a generated startup runs, resolved
        # among the distributions of the sites before any step drops some.
        self.target = None

    def part(self, *args, **keywords):
        part = Part(*args, **keywords)
        self.parts.append(part)
        return part

    def add(self, placement):
        self.placements.append(placement)
        return placement

    def drop(self, placement):
        self.placements.remove(placement)

    def of(self, destination, origin=None):
        """Returns the placements into destination (of origin, when given)."""
        return [p for p in self.placements if p.destination == destination and (origin is None or p.origin == origin)]

    def sources(self, destination):
        """Returns {name: source path} of what was copied as it is into destination."""
        return {p.name: p.entry[0] for p in self.of(destination) if p.treatment == COPIED and p.written}


def add_tree(plan, files, destination, part, origin, shown_prefix, strict, additions):
    """Places (path, name, stat, top) files of a tree into destination:
    modules compiled (their tracebacks naming shown_prefix + name), every
    other file as it is. A module that does not compile refuses the run
    when strict, else it is left out."""
    for entry in files:
        if entry[1].endswith(".py"):
            plan.add(Placement(entry, destination, entry[1] + "c", COMPILED, part, origin,
                               shown_prefix + entry[1], strict, additions.get(entry[0], b"")))
        else:
            plan.add(Placement(entry, destination, entry[1], COPIED, part, origin))


def plan_installation(options, launcher_name, launcher_size, suffixes):
    """Returns the plan of the files that the application, the distributions
    of the sites, the standard library and the runtime's extension modules
    give; refuses what cannot be placed."""
    plan = Plan(options.layout, options.keep_sources, options.bundle_libraries)
    plan.part(launcher_name, "the launcher as built, with its debug information (--keep-debug)"
              if getattr(options, "keep_debug", False) else "the launcher, stripped", counted=False, size=launcher_size)
    entry = "library.zip" if options.layout == "archive" else APPLICATION_DIRECTORY
    # The application's own place comes first on the search path, so that it
    # shadows everything else. As a directory, each module costs one file
    # read; in an archive, every member costs its share of reading the
    # archive's directory, and zipimport builds each module's code twice.
    plan.destinations["lib"] = ("directory", "lib")
    plan.destinations["app"] = ("archive" if options.layout == "archive" else "directory", "lib/" + entry)
    plan.add(Placement(None, "lib", "library.dat", GENERATED, None, None, data=entry.encode(), mode=0o644))

    script_path = getattr(options, "script", None)
    own = getattr(options, "project", None)
    if script_path:
        app_files = script.files(script_path, suffixes)
    elif own:
        app_files = project.files(own)
    else:
        app_files = [] if options.app_dir == "-" else application.files(options.app_dir)
    pure_deps, holding_deps, plan.notes, plan.dists = site_packages.site_parts(
        options.site_packages, options.distribution, suffixes)
    target = plan.target = entry_point.resolve(options.entry_point, plan.dists, own and own["scripts"]) \
        if options.entry_point else None
    app_holding = set() if options.keep_sources else holding_extensions(app_files, suffixes)
    if options.keep_sources:
        holding_deps, pure_deps = pure_deps + holding_deps, []

    app = plan.part("lib/" + entry, "the application", optional=options.app_dir == "-")
    generated = plan.part("lib/" + entry, "the startup generated for %s" % target[2]) if target else None
    if script_path:
        generated = plan.part("lib/" + entry, "the startup that runs the script %s as __main__" % shown(script_path))
    app_lib = plan.part("lib/", "the application's packages with extension modules", optional=True)
    deps_archive = plan.part("lib/" + entry, "distributions without extension modules", optional=True)
    deps_lib = plan.part("lib/", "distributions with extension modules" if not options.keep_sources else "distributions",
                         optional=True)
    stdlib = plan.part("lib/library.zip" if options.layout == "archive" else "lib/", "the standard library")
    extensions = plan.part("lib/", "the runtime's extension modules")
    # The launcher's modules that the standard library's own import, as below;
    # a one file's importer names its code itself.
    onefile = options.layout == "onefile"
    support_modules = ([] if onefile else ["pylaunch_frame_names"]) + ["pylaunch_collector", "pylaunch_multiprocessing",
                                                                       "pylaunch_paths"]
    support_modules += ["pylaunch_ssl"] if options.portable else []
    mp_support = plan.part(stdlib.place, ", ".join(support_modules), optional=True)
    script_support = plan.part(stdlib.place, "pylaunch_console_script", optional=True) \
        if target or script_path else None
    archive_support = plan.part(stdlib.place, "pylaunch_archive", optional=True) if options.layout == "archive" else None

    # The encodings package, which the runtime imports first, names the
    # installation's code after its place; sysconfig and gettext find the
    # installation's places instead of the empty prefixes'. The bundled
    # OpenSSL looks for certificates where the build machine keeps them;
    # --portable adds the running system's places to ssl, the archive layout
    # its distributions to importlib.metadata. Each through an import of a
    # module of the launcher's (installed_places.py).
    additions = installed_places(sysconfig.get_paths()["stdlib"], options.portable, onefile,
                                 options.layout == "archive")
    prefix = "lib/%s/" % entry
    if target:
        plan.add(Placement(None, "app", "__startup__.pyc", GENERATED_MODULE, generated, GENERATED_STARTUP,
                           prefix + "__startup__.py", True, data=entry_point.startup(target[0], target[1])))
    if script_path:
        plan.add(Placement((script.STARTUP, "__startup__.py", os.stat(script.STARTUP), None), "app",
                           "__startup__.pyc", COMPILED, generated, GENERATED_STARTUP, prefix + "__startup__.py", True))
    if options.keep_sources:
        for f in app_files:
            plan.add(Placement(f, "app", f[1], SOURCES, app, APPLICATION, strict=True))
    else:
        # The application goes in first so that it shadows its distributions.
        add_tree(plan, [f for f in app_files if top_level(f[1]) not in app_holding], "app", app, APPLICATION,
                 prefix, True, additions)
        add_tree(plan, pure_deps, "app", deps_archive, DISTRIBUTION, prefix, False, additions)
    add_tree(plan, [f for f in app_files if top_level(f[1]) in app_holding], "lib", app_lib, APPLICATION,
             "lib/", True, additions)
    add_tree(plan, holding_deps, "lib", deps_lib, DISTRIBUTION, "lib/", False, additions)
    # An application's own module of that name shadows the launcher's: its
    # place comes first on the search path, or first into the archive.
    support_destination, support_prefix = ("app", prefix) if options.layout == "archive" else ("lib", "lib/")
    add_tree(plan, support.files(support_modules), support_destination, mp_support, SUPPORT,
             support_prefix, True, {})
    if target or script_path:
        add_tree(plan, support.files(["pylaunch_console_script"]), support_destination, script_support, SUPPORT,
                 support_prefix, True, {})
    if options.layout == "archive":
        add_tree(plan, support.files(["pylaunch_archive"]), support_destination, archive_support, SUPPORT,
                 support_prefix, True, {})
    add_tree(plan, standard_library.files(options.with_tests), "app" if options.layout == "archive" else "lib",
             stdlib, STANDARD_LIBRARY, prefix if options.layout == "archive" else "lib/", False, additions)
    add_tree(plan, runtime_extensions.files(options.with_tests, suffixes[0]), "lib", extensions, RUNTIME_EXTENSION,
             "lib/", False, additions)
    return plan
