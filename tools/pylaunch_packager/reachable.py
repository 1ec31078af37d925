"""--only-used: a step over the whole plan that keeps only the modules that
the startup reaches through the imports in their bytecode, and what those
need (their packages' data, their distributions' metadata), and drops the
rest from the plan."""

import _imp
import configparser
import re
import sys

from . import bytecode
from . import plan as planned
from .entries import top_level
from .imports import constant_strings, imports_of, LAZY_ATTRIBUTES, LISTS_DIRECTORY
from .refusal import Refusal, shown
from .sources import script
from .sources.requirements import marker_environment, marker_holds, normalized, requirement
from .runtime_imports import STDLIB_DYNAMIC, from_c, imported_from_c, names_from_c, startup_modules, \
    WHEN_CALLED
from .trees import read_checked
from .why import explain

# What the step chooses among; library.dat and the libraries stay as planned.
CHOSEN = {planned.APPLICATION, planned.DISTRIBUTION, planned.STANDARD_LIBRARY, planned.RUNTIME_EXTENSION,
          planned.SUPPORT, planned.GENERATED_STARTUP}
# A distribution's test suites, left out unless --with-tests.
TEST_DIRS = {"tests", "test"}
# What a distribution ships for building against it or checking its types
# (stubs, Cython declarations, C headers, static libraries): no running
# code reads them.
BUILD_FILES = (".pyi", ".pxd", ".pxi", ".h", ".hpp", ".a")
# The launcher's module imports multiprocessing only in a child that
# multiprocessing started: for an application that ships multiprocessing.
DEFERRED = {"pylaunch_multiprocessing": "multiprocessing"}
# What a module that lists its directory for sources or bytecode compares
# names with.
SOURCE_SUFFIX, BYTECODE_SUFFIX = ".py", ".pyc"
# The entry points that name commands rather than plugins.
SCRIPT_GROUPS = {"console_scripts", "gui_scripts"}
# An extension module built for a CPython runtime, by its file name: Debian
# installs one for each runtime it supports (name.cpython-315-x86_64-linux-gnu.so
# beside name.cpython-314-x86_64-linux-gnu.so), and no other runtime's loads.
CPYTHON_EXTENSION = re.compile(r"\.cpython-[0-9]+[a-z]*-[A-Za-z0-9_]+(-[A-Za-z0-9_]+)*\.so$")


def module_of(name, suffixes):
    """Returns (module name, whether it is a package) of a file named name
    in a destination, or None for a file that is no module's."""
    for suffix in sorted((".pyc", ".py") + tuple(suffixes), key=len, reverse=True):
        if name.endswith(suffix):
            parts = name[:-len(suffix)].split("/")
            package = parts[-1] == "__init__"
            if package:
                parts.pop()
            # A top-level module may have any name that importlib takes
            # (sysconfig imports _sysconfigdata_{abiflags}_{platform}-{multiarch}).
            if parts and all(p.isidentifier() for p in parts[1:]) and (parts[0].isidentifier() or len(parts) == 1
                                                                      and "." not in parts[0]):
                return ".".join(parts), package
            return None
    return None


def with_packages(name):
    """Returns the packages of a dotted name, outermost first, then name."""
    parts = name.split(".")
    return [".".join(parts[:end]) for end in range(1, len(parts) + 1)]


def is_extension(placement, suffixes):
    return placement.name.endswith(tuple(suffixes)) and placement.treatment == planned.COPIED


class Walk:
    """The modules of a plan (name: placement, the first on the search path
    winning) and what the walk from the roots found: modules reached, names
    that nothing provides, and calls whose module is not a constant."""

    def __init__(self, modules, packages, suffixes, excluded=(), owners=None, c_names=None, sources=None,
                 data=None):
        self.modules, self.packages, self.suffixes, self.excluded = modules, packages, suffixes, set(excluded)
        # The sources beside compiled modules (index): what the compiled
        # code imports when a function runs, which importing it does not
        # show, its source does.
        self.sources = sources or {}
        # The data files of the application's and the distributions'
        # packages, by the package they come with ({package: [placement]}).
        self.data = data or {}
        # With the private names that the runtime's C code holds, the
        # standard library's private functions are followed once named too.
        self.private = c_names is not None
        # The distribution of each top-level name that a distribution installed.
        self.dist_of = {name.split(".")[0]: id(owner_of(p, owners)) for name, p in modules.items()
                        if p.origin == planned.DISTRIBUTION and owners and owner_of(p, owners)}
        # The distributions that each distribution requires (not for an
        # extra), by their normalized names.
        dists = {id(d): d for d in (owners or {}).values()}
        self.dist_names = {key: normalized(d["name"]) for key, d in dists.items()}
        self.required = {key: {normalized(requirement_name(r)) for r in d.get("requires") or ()
                               if "extra" not in r.partition(";")[2]} for key, d in dists.items()}
        # Imports of another distribution made where their failure is
        # expected ({module: (importer, line)}). One that a module makes as
        # it is imported, of a module that an import reaches, is tried on
        # every run that imports it, and the application behaves otherwise
        # without it: it is followed (shipped_optional). Any other (in a
        # function, in a fallback, in a module that only came with its
        # package) comes only when shipped for another reason (optional).
        self.optional, self.shipped_optional, self.pending = {}, {}, []
        # The distributions by id, and the imports in functions of another
        # distribution that the importer's does not require, which come
        # only when that one is shipped for another reason ({module:
        # (importer, line)}).
        self.dists = {id(d): d for d in (owners or {}).values()}
        self.undeclared, self.unless_shipped = {}, set()
        # The distributions whose modules the startup imports: the
        # application's own (by id).
        self.applications = set()
        # Imports of another distribution by a module that came only with
        # its package (a package with extension modules comes whole): what
        # they bring comes when the module is imported or that distribution
        # is reached otherwise ({module: (importer, line)}).
        self.with_package = {}
        # Modules that came only with their package and cannot be imported,
        # as their own code imports what nothing provides: left out
        # ({module: (what it imports, line)}).
        self.unimportable = {}
        # The standard library's fallbacks (except ImportError: from
        # _pydecimal import *) of what is shipped: {module: (importer, line)}.
        self.fallbacks = {}
        # What an import statement or call reaches, with its packages.
        self.imported = set()
        # Directories without __init__ that hold modules: namespace packages.
        self.namespaces = {name.rsplit(".", n)[0] for name in modules for n in range(1, name.count(".") + 1)}
        self.reached, self.missing, self.unresolved, self.queue = set(), {}, [], []
        # Where the walk first reached each module: {module: (importer,
        # line, rule)}, rule None for an import statement or call, else why
        # importer brings it; the roots have none. In the order reached.
        self.came_from = {}
        # The shared objects of the application's and the distributions'
        # packages, by the package whose directory holds them: a package
        # may load them by path (ctypes, cffi's dlopen) rather than import
        # them, so they come with it.
        self.native, self.measured = {}, set()
        # The modules that strings of their own distribution name.
        self.named = set()
        # The packages whose own code lists their directory for source
        # files, which an installation then holds beside their bytecode.
        self.listed_sources = set()
        # The installation's search path as the site's files give it: the
        # application's place first.
        self.path = list(dict.fromkeys(p.entry[3] for p in modules.values() if p.entry is not None
                                       and p.origin in (planned.APPLICATION, planned.DISTRIBUTION)))
        for module, placement in modules.items():
            holder = module.rpartition(".")[0]
            while holder and holder not in packages:
                holder = holder.rpartition(".")[0]
            if holder and is_extension(placement, suffixes) \
                    and placement.origin in (planned.APPLICATION, planned.DISTRIBUTION):
                self.native.setdefault(holder, []).append(module)
        # The strings that the code reached holds: the entry-point groups it
        # may look up.
        self.strings = set()
        # The modules of the application and its distributions that use
        # __file__, beside which a one-file installation has no file.
        self.beside_file = set()
        # The names that the code followed uses, and what the public
        # functions of the standard library's modules import or use, by
        # function name, until code followed uses that name.
        # A function's gate is its module's and its name, "module:name":
        # a global of that module uses it, an attribute or a string of that
        # name anywhere uses every function so named ({name: modules}).
        self.used, self.waiting, self.defined = set(c_names or ()), {}, {}
        # Packages and modules with __getattr__, whose attributes may be
        # other modules' functions: used by name alone.
        self.loose = set()
        # The names used with each module ("module:name"), by module.
        self.attributes = {}
        # Modules whose functions are all followed: --include's, what the
        # standard library reaches by names it makes, and what is imported
        # with from M import *. {module: its gates} of the others.
        self.whole, self.gates = set(), {}

    def is_excluded(self, name):
        return any(name == e or name.startswith(e + ".") for e in self.excluded)

    def within(self, name):
        """Returns the modules that are name or below it."""
        return [m for m in self.modules if m == name or m.startswith(name + ".")]

    def reach(self, name, importer=None, line=0, via=None):
        """Marks name and its packages reached, the lazy imports from C of a
        built-in module too; a name that nothing provides is noted with
        where it was imported. via is (module, line, rule) that brings it
        (came_from), None for a root."""
        for current in with_packages(name):
            if current in self.reached or self.is_excluded(current) or current == "__main__":
                continue
            if current not in self.modules:
                for lazy in WHEN_CALLED.get(current, ()):
                    self.reach(lazy, via=(current, 0, "its C code imports it when called"))
                if current in self.namespaces or not importer:
                    continue
                if current not in sys.builtin_module_names and not _imp.is_frozen(current):
                    self.missing.setdefault(current, (importer, line))
                continue
            self.reached.add(current)
            self.queue.append(current)
            if via is not None:
                self.came_from.setdefault(current, via)

    def run(self, roots, vias=None):
        """Reaches roots and everything they import, transitively; vias
        gives what brings a root ({root: (module, line, rule)}), if any."""
        for root in roots:
            self.mark_imported(root)
            self.reach(root, via=(vias or {}).get(root))
        while self.queue:
            while self.queue:
                name = self.queue.pop()
                self.follow(name, self.modules[name])
            for target, imported, importer in list(self.pending):
                # An optional import is followed when it is tried as its
                # module is imported; any other once its module is imported,
                # but one of a distribution not required only when that one
                # is shipped.
                if ((target, importer) in self.unless_shipped and (self.reached_otherwise(target, imported)
                                                                   or target in self.undeclared
                                                                   and target.split(".")[0] in self.reached)) \
                        or (target, importer) not in self.unless_shipped and (target.split(".")[0] in self.reached
                                                                          or (imported.at_top or not imported.guarded)
                                                                          and importer in self.imported):
                    self.pending.remove((target, imported, importer))
                    self.with_package.pop(target, None)
                    self.undeclared.pop(target, None)
                    if self.optional.pop(target, None) and target.split(".")[0] not in self.reached:
                        self.shipped_optional.setdefault(target, (importer, imported.line))
                    self.reach(target, via=(importer, imported.line, None))
        return self

    def lists_requirements(self, importer):
        """Returns whether the metadata of the module importer's
        distribution tells what it needs: a library's always (what it does
        not name is a feature for others), the application's own only when
        it requires something for this runtime, as one that requires
        nothing may have had its requirements stripped (Debian strips
        qrcode's setuptools, which its main imports in the function, and
        img2pdf's pikepdf, which it tries as it is imported)."""
        top = importer.split(".")[0]
        own = self.dists.get(self.dist_of.get(top))
        return own is not None and (self.dist_of.get(top) not in self.applications or bool(declared(own)))

    def reached_otherwise(self, target, imported):
        """Returns whether what an import of target gets (the submodules
        that its fromlist names, else target) is reached."""
        names = [target + "." + item for item in imported.fromlist if target + "." + item in self.modules]
        return all(name in self.reached for name in names or [target])

    def make_whole(self, name):
        """Follows every function of the module name, now or when reached."""
        if name not in self.whole:
            self.whole.add(name)
            self.use(self.gates.pop(name, ()))

    def use(self, names):
        """Marks names used, and follows what the functions so named wait
        with."""
        work = [names]
        while work:
            for name in set(work.pop()) - self.used:
                self.used.add(name)
                module, qualified, attribute = name.partition(":")
                if qualified:
                    self.attributes.setdefault(module, set()).add(attribute)
                else:
                    work.append({module + ":" + name for module in self.defined.get(name, ())})
                for waiting in self.waiting.pop(name, ()):
                    if isinstance(waiting, set):
                        work.append(waiting)
                    else:
                        self.take(*waiting)

    def meant(self, used, module, package):
        """Returns the name that a name used by module's code means: a
        global of its own ":f" is module:f, an attribute of a module that an
        alias names ("?level?name?from?f", imports.qualified) is that
        module's f, else f alone."""
        if used.startswith(":"):
            return module + used
        if not used.startswith("?"):
            return used
        _, level, name, imported, attribute = used.split("?")
        target = absolute(name, int(level), package)
        if target is not None and imported:
            target = target + "." + imported if target + "." + imported in self.modules else None
        if target is None or target in self.loose:
            return attribute
        return target + ":" + attribute

    def is_used(self, module, gate):
        return module + ":" + gate in self.used or gate in self.used

    def wait(self, module, gate, what):
        """Keeps what (names used, or an import) until the function gate of
        module is used."""
        self.defined.setdefault(gate, set()).add(module)
        self.waiting.setdefault(module + ":" + gate, []).append(what)

    def mark_imported(self, name):
        self.imported.update(with_packages(name))

    def is_other_distribution(self, target, importer):
        """Returns whether target is of a distribution not reached yet other
        than the importer's."""
        top = target.split(".")[0]
        return top in self.dist_of and top not in self.reached \
            and self.dist_of[top] != self.dist_of.get(importer.split(".")[0])

    def is_optional(self, imported, target, importer):
        """Returns whether an import is of another distribution, made where
        its failure is expected (except ImportError): the importer works
        without it, which --exclude may then leave out."""
        return imported.guarded and self.is_other_distribution(target, importer)

    def is_undeclared(self, target, importer, placement, extras=False):
        """Returns whether a distribution's module importer imports a module
        of another distribution that its own distribution does not require
        for this runtime: made where its failure is expected or in a
        function, it is a feature for those who installed that one too
        (mando's Sphinx docstrings, Pillow's defusedxml), which comes only
        when an import reaches that module otherwise. With extras, what the
        distribution's extras name counts as required."""
        top = target.split(".")[0]
        if placement.origin != planned.DISTRIBUTION or top not in self.dist_of \
                or self.dist_of[top] == self.dist_of.get(importer.split(".")[0]):
            return False
        own = self.dists.get(self.dist_of.get(importer.split(".")[0]))
        other = self.dists.get(self.dist_of[target.split(".")[0]])
        if own is None or other is None:
            return False
        return normalized(other["name"]) not in declared(own, extras)

    def came_with_package(self, name, placement):
        """Returns whether a distribution's module name was reached only as
        a module of a package that comes whole, not by an import."""
        return placement.origin == planned.DISTRIBUTION and name not in self.imported

    def provides(self, name):
        """Returns whether an import of name finds a module (or what an
        --exclude leaves out on purpose)."""
        return all(current in self.modules or current in self.namespaces or self.is_excluded(current)
                   or current in sys.builtin_module_names or _imp.is_frozen(current) or current == "__main__"
                   for current in with_packages(name))

    def finds(self, name):
        """Returns whether an import of name finds a module that is shipped
        when reached (not one that an --exclude leaves out)."""
        return all(current in self.modules and not self.is_excluded(current) or current in sys.builtin_module_names
                   for current in with_packages(name))

    def submodules(self, target, fromlist):
        """Returns whether every name that an import from target takes is a
        module, found whenever target is: a name that the module may lack
        (from urllib import unquote on Python 3) makes the try fail."""
        return all(target + "." + item in self.modules for item in fromlist)

    def ships_with(self, target, importer):
        """Returns whether an import of target by importer finds a module
        that ships whenever the importer does: of the runtime, or of the
        importer's own distribution or application."""
        top = target.split(".")[0]
        return self.finds(target) and (top not in self.dist_of or top.split(".")[0] == importer.split(".")[0]
                                       or self.dist_of[top] == self.dist_of.get(importer.split(".")[0]))

    def cannot_import(self, found, package):
        """Returns (name, line) of the first import that a module's own code
        makes as it is imported, outside any except ImportError, of a
        top-level name that nothing provides, or None. A missing submodule
        is no proof: a package may make its modules at run time (vendoring
        importers, distutils replaced)."""
        for imported in found:
            target = absolute(imported.name, imported.level, package)
            if imported.at_top and not imported.guarded and target is not None \
                    and not self.provides(target.split(".")[0]):
                return target, imported.line
        return None

    def follow(self, name, placement):
        """Reaches what the module name (placed as placement) imports."""
        for dynamic in STDLIB_DYNAMIC.get(name, ()) if placement.origin == planned.STANDARD_LIBRARY else ():
            if dynamic.endswith("*"):
                for module in self.modules:
                    if module.startswith(dynamic[:-1]):
                        self.make_whole(module)
                        self.reach(module, via=(name, 0, "it imports it by a name it makes"))
            else:
                self.make_whole(dynamic)
                self.reach(dynamic, via=(name, 0, "it imports it by a name it makes"))
        if is_extension(placement, self.suffixes):
            if placement.origin == planned.RUNTIME_EXTENSION:
                for imported in from_c(name):
                    self.reach(imported, via=(name, 0, "its C code imports it"))
            else:
                # What C code imports cannot be read: its package comes
                # whole, with what importing its extension modules imports,
                # and the source it was compiled from is read when it is
                # there.
                top = name.split(".")[0]
                for module in self.within(top):
                    self.reach(module, via=(name, 0, "an extension module, whose package comes whole"))
                if top not in self.measured:
                    self.measured.add(top)
                    native = sorted(m for m in self.within(top) if is_extension(self.modules[m], self.suffixes)
                                    and not self.is_excluded(m))
                    for module in imported_from_c(native, self.path):
                        self.mark_imported(module)
                        self.reach(module, via=(name, 0, "importing its package's extension modules imports it"))
            if name not in self.sources:
                return
            placement = self.sources[name]
        for module in self.native.get(name, ()):
            self.reach(module, via=(name, 0, "its directory holds it, a shared object it may load by path"))
        for data in self.data.get(name, ()):
            # Unpickling its data imports the modules of the classes it holds.
            for module, attribute in pickled_globals(data.entry):
                if module in self.modules:
                    self.use({module + ":" + attribute, attribute})
                    self.mark_imported(module)
                    self.reach(module, via=(name, 0, "a pickle of its data (%s) names it" % data.name))
        found, unresolved, raw_names, strings = scanned(placement, self.private)
        package = name if name in self.packages else name.rpartition(".")[0]
        if LAZY_ATTRIBUTES in raw_names.get(None, ()) or name in self.packages:
            # What a package or a module with __getattr__ holds may come
            # from elsewhere: its attributes are used by name alone.
            self.loose.add(name)
            self.use(self.attributes.get(name, ()))
        names = {gate: {self.meant(n, name, package) for n in used} for gate, used in raw_names.items()}
        if self.came_with_package(name, placement) and name not in self.named and name not in self.sources:
            # Shipping it would change only which name the failure gives.
            cannot = self.cannot_import(found, package)
            if cannot is not None:
                self.reached.discard(name)
                self.unimportable[name] = cannot
                return
        self.unimportable.pop(name, None)
        whole = name in self.whole or placement.origin != planned.STANDARD_LIBRARY
        if not whole:
            self.gates[name] = {name + ":" + gate for gate in names if gate is not None}
        for gate, used in names.items():
            if gate is None or whole or self.is_used(name, gate):
                self.use(used)
            else:
                self.wait(name, gate, used)
        self.strings |= strings
        # What only runs as a script (regenerating a table beside the
        # module, say) is not counted.
        if placement.origin in (planned.APPLICATION, planned.DISTRIBUTION) \
                and any(":__file__" in used or "__file__" in used for used in raw_names.values()):
            self.beside_file.add(name)
        self.unresolved += [(name, line) for line in unresolved]
        if unresolved and placement.origin != planned.STANDARD_LIBRARY and package:
            # A package that imports by names it makes (plugins, lexers by
            # name) imports its own modules: it comes whole.
            for module in self.within(package):
                self.reach(module, via=(name, unresolved[0] or 0, "an import by a name made at run time: its package"
                                        " comes whole"))
        if placement.origin in (planned.APPLICATION, planned.DISTRIBUTION):
            if package and LISTS_DIRECTORY in raw_names.get(None, ()):
                # What it finds there is any module of its package.
                for module in self.within(package):
                    self.reach(module, via=(name, 0, "it lists its package's directory to import what is there"))
                if SOURCE_SUFFIX in strings and BYTECODE_SUFFIX not in strings:
                    # It looks there for source files only.
                    self.listed_sources.add(package)
            for target, loaded in self.named_modules(strings, name, package):
                # Named in full in a table of many modules of its own
                # distribution, it may never be imported: what it imports
                # of another distribution waits for that one. But it is
                # imported by that name, whatever it seems to import that
                # nothing provides (a branch for Python 2).
                self.named.add(target)
                if loaded:
                    self.mark_imported(target)
                self.reach(target, via=(name, 0, "a string constant of it names it"))
        for imported in found:
            if imported.gate is None or whole or self.is_used(name, imported.gate):
                self.take(name, placement, package, imported)
            else:
                self.wait(name, imported.gate, (name, placement, package, imported))

    def made_below(self, target, fromlist):
        """Returns the modules of the standard library that an import of
        target (and its fromlist) below a distribution's module that is no
        package gets: such a module makes its submodules at run time
        (six.moves), and those that its strings name by a trailing part of
        the import's name (from six.moves import queue, six.moves.urllib.parse)
        are the runtime's."""
        holder = made_by(target, self.modules, self.packages)
        if holder is None or self.modules[holder].origin != planned.DISTRIBUTION:
            return []
        strings = scanned(self.modules[holder], self.private)[3]
        found = []
        for name in [target] + [target + "." + item for item in fromlist if item != "*"]:
            parts = name[len(holder) + 1:].split(".")
            for start in range(len(parts)):
                candidate = ".".join(parts[start:])
                if candidate in strings and candidate in self.modules \
                        and self.modules[candidate].origin == planned.STANDARD_LIBRARY:
                    found.append(candidate)
                    break
        return found

    def named_modules(self, strings, name, package):
        """Returns [(module, loaded)] of the modules that name's strings name: the tables of
        modules that a package imports by name when asked (lazy modules,
        dialects, registries, plugins and extensions loaded by their
        dotted name). Of its own distribution, a module named in full
        ("pkg.sub.mod"), with an attribute ("pkg.mod:attr", "pkg.mod.Attr")
        or relative to its package ("._path.local:LocalPath"); of another
        distribution of the sites, a module with an attribute
        ("other.ext.Class", "other.ext:f"), or named in full when its own
        distribution requires that one (sphinx's default theme "alabaster"),
        as another module's bare name may bring a whole distribution that
        is only mentioned; of the standard
        library, whose modules are small, a submodule named in full
        ("lib2to3.fixes.fix_apply"), as a bare "json.dumps" is more often
        text than an import; and the modules that a string "pkg." and
        another string make when joined. loaded is
        whether the string names a thing to load from it (an attribute) or
        a module of elsewhere, which is then meant to be imported."""
        top = name.split(".")[0]
        own = self.dist_of.get(top)
        found = []
        for string in strings:
            attribute = string.count(":") == 1
            module = string.split(":")[0] if attribute else string
            level = len(module) - len(module.lstrip("."))
            target = absolute(module[level:], level, package) if level else module \
                if "." in module or self.requires(own, module) else None
            if target is not None and target not in self.modules and not attribute and "." in target:
                # "module.Attribute", which import_string-like helpers take;
                # "name.ext" of a top-level module is more often a file's
                # name ("setup.py") or text ("yaml.load").
                holder, _, last = target.rpartition(".")
                taken = last.isidentifier() and holder in self.modules and ("." in holder or last[:1].isupper())
                target, attribute = (holder, True) if taken else (None, False)
            if target is None or target not in self.modules:
                continue
            placement = self.modules[target]
            target_top = target.split(".")[0]
            if target_top == top or own is not None and self.dist_of.get(target_top) == own:
                found.append((target, attribute))
            elif level:
                continue
            elif placement.origin == planned.DISTRIBUTION and target_top in self.dist_of \
                    and (attribute or self.requires(own, target)):
                found.append((target, True))
            elif placement.origin == planned.STANDARD_LIBRARY and not attribute and "." in target:
                found.append((target, True))
        # "pkg." + name: a package of its own distribution and the names of
        # its modules, joined at run time (pytest's "_pytest." + "unittest").
        prefixes = [p for p in strings if p.endswith(".") and p[:-1] in self.packages
                    and (p.split(".")[0] == top or own is not None and self.dist_of.get(p.split(".")[0]) == own)]
        found += [(p + string, False) for p in prefixes for string in strings
                  if string.isidentifier() and p + string in self.modules]
        return found

    def requires(self, dist, module):
        """Returns whether the distribution dist (its id) requires the one
        that installed module."""
        other = self.dist_of.get(module.split(".")[0])
        return other is not None and self.dist_names.get(other) in self.required.get(dist, ())

    def take(self, name, placement, package, imported):
        """Reaches what one import of the module name makes."""
        target = absolute(imported.name, imported.level, package)
        if target is None or placement.origin == planned.SUPPORT and target.split(".")[0] == DEFERRED.get(name):
            return
        if imported.fallback_of and all(self.ships_with(absolute(n, level, package) or "", name)
                                        and (placement.origin == planned.STANDARD_LIBRARY
                                             or self.submodules(absolute(n, level, package) or "", fromlist))
                                        for n, level, fromlist in imported.fallback_of):
            # What the try imports is there and ships with the importer (the
            # runtime's accelerator, tomllib for tomli), and so is every name
            # it takes from it (outside the standard library, which imports
            # what it knows): its fallback never runs.
            self.fallbacks.setdefault(target, (name, imported.line))
            return
        if "*" in imported.fromlist:
            self.make_whole(target)
        # Tried on every run as the module is imported, an optional import of
        # another distribution is followed when the importer's metadata names
        # it, an extra's too, whether that one is shipped or not: the module
        # it imports may be one that nothing else needs. Metadata that
        # requires nothing here tells nothing.
        undeclared = imported.guarded and self.is_undeclared(target, name, placement, imported.at_top) \
            and self.lists_requirements(name)
        if undeclared or self.is_optional(imported, target, name):
            if undeclared or not (imported.at_top and name in self.imported):
                self.optional.setdefault(target, (name, imported.line))
                self.pending.append((target, imported, name))
                if undeclared:
                    self.unless_shipped.add((target, name))
                return
            self.shipped_optional.setdefault(target, (name, imported.line))
        elif not imported.at_top and not imported.guarded and self.is_other_distribution(target, name) \
                and self.is_undeclared(target, name, placement) and self.lists_requirements(name):
            self.undeclared.setdefault(target, (name, imported.line))
            self.pending.append((target, imported, name))
            self.unless_shipped.add((target, name))
            return
        elif self.came_with_package(name, placement) and self.is_other_distribution(target, name):
            self.with_package.setdefault(target, (name, imported.line))
            self.pending.append((target, imported, name))
            return
        self.mark_imported(target)
        for made in self.made_below(target, imported.fromlist):
            self.reach(made, via=(name, imported.line, "a module that %s makes at run time names it"
                                  % made_by(target, self.modules, self.packages)))
        # A guarded import of what nothing provides is a fallback, not a loss.
        self.reach(target, None if imported.guarded else name, imported.line, (name, imported.line, None))
        for item in imported.fromlist:
            if item != "*" and target + "." + item in self.modules:
                self.mark_imported(target + "." + item)
                self.reach(target + "." + item, via=(name, imported.line, None))


def made_by(target, modules, packages):
    """Returns the module, no package, that target is below (six for
    six.moves.queue), or None."""
    parts = target.split(".")
    for end in range(len(parts) - 1, 0, -1):
        holder = ".".join(parts[:end])
        if holder in modules:
            return holder if holder not in packages else None
    return None


def declared(dist, extras=False):
    """Returns the normalized names of the distributions that dist
    requires for this runtime, and with extras also those that its extras
    name (cached on it)."""
    if "declared" not in dist:
        required, named = set(), set()
        for text in dist.get("requires") or ():
            parsed = requirement(text)
            if parsed is None:
                continue
            for extra, found in (("", required), (extra_of(parsed[2]), named)):
                try:
                    if parsed[2] is None or marker_holds(parsed[2], dict(marker_environment(), extra=extra)):
                        found.add(parsed[0])
                except ValueError:
                    found.add(parsed[0])
        dist["declared"] = required, required | named
    return dist["declared"][1 if extras else 0]


def extra_of(marker):
    """Returns the extra that a requirement's marker names, or ""."""
    found = re.search(r"""extra\s*==\s*['"]([^'"]*)['"]""", marker or "")
    return found.group(1) if found else ""


# The globals of a pickle: GLOBAL's "module\nname\n" (protocols 0 to 3) and
# STACK_GLOBAL after two short strings, each maybe memoized (from 4).
PICKLED_GLOBAL = re.compile(rb"c([A-Za-z_][\w.]*)\n([A-Za-z_]\w*)\n"
                            rb"|\x8c(.)([A-Za-z_][\w.]*)\x94?\x8c(.)([A-Za-z_]\w*)\x94?\x93", re.DOTALL)


def pickled_globals(entry):
    """Returns {(module, name)} of the globals that the file of a source's
    entry, when it is a pickle of protocol 2 or later, names (what
    unpickling it imports); read without unpickling, for speed and safety:
    what is not a module of the plan is no name."""
    path, _, st, top = entry
    with open(path, "rb") as f:
        head = f.read(2)
    if head[:1] != b"\x80" or head[1:2] not in (b"\x02", b"\x03", b"\x04", b"\x05"):
        return set()
    data = read_checked(path, st, top)
    found = set()
    for match in PICKLED_GLOBAL.finditer(data):
        if match.group(1) is not None:
            found.add((match.group(1).decode(), match.group(2).decode()))
        elif ord(match.group(3)) == len(match.group(4)) and ord(match.group(5)) == len(match.group(6)):
            found.add((match.group(4).decode(), match.group(6).decode()))
    return found


def data_by_package(plan, modules, packages, suffixes):
    """Returns {package: [placement]} of the files of the application and
    the distributions that are no module, by the nearest package holding
    them."""
    data = {}
    for placement in plan.placements:
        if placement.origin not in (planned.APPLICATION, planned.DISTRIBUTION) or placement.entry is None \
                or placement.treatment != planned.COPIED or module_of(placement.name, suffixes) is not None:
            continue
        parts = placement.name.split("/")[:-1]
        for end in range(len(parts), 0, -1):
            package = ".".join(parts[:end])
            if all(p.isidentifier() for p in parts[:end]) and package in packages:
                data.setdefault(package, []).append(placement)
                break
    return data


def strings_of(code):
    """Returns the strings that the constants of code and of the code
    nested in it hold (constant_strings)."""
    found, stack = set(), [code]
    while stack:
        current = stack.pop()
        found.update(constant_strings(current))
        stack.extend(c for c in current.co_consts if hasattr(c, "co_code"))
    return found


def absolute(name, level, package):
    """Returns the absolute name of an import made in package, or None for
    a relative one that goes above the top."""
    if not level:
        return name
    parts = package.split(".") if package else []
    if level - 1 > len(parts) or (level - 1 == len(parts) and not name):
        return None
    base = ".".join(parts[:len(parts) - (level - 1)])
    return base + "." + name if name and base else (name or base) or None


# Each file is read and compiled once per run, however many walks read it.
_scanned = {}


def scanned(placement, private=False):
    """Returns (imports, unresolved lines, names used by gate, strings) of a
    module's code (all empty when it does not compile); with private, the
    standard library's private functions have gates too."""
    if placement.treatment == planned.GENERATED_MODULE:
        key = (placement.data,)
    else:
        st = placement.entry[2]
        key = (placement.entry[0], st.st_ino, st.st_mtime_ns, st.st_size, placement.addition, placement.origin,
               private, placement.name)
    if key not in _scanned:
        code = code_of(placement)
        stdlib = placement.origin == planned.STANDARD_LIBRARY
        # A script's test for __main__ is true: it runs as __main__.
        main = placement.origin == planned.APPLICATION and placement.name.split(".")[0] == script.SCRIPT_MODULE
        _scanned[key] = (imports_of(code, stdlib, stdlib, stdlib and private, main) + (strings_of(code),)
                         if code is not None else ([], [], {}, set()))
    return _scanned[key]


def code_of(placement):
    """Returns the code object of a module's source as it will be compiled
    (with the plan's addition), or None when it does not compile."""
    if placement.treatment == planned.GENERATED_MODULE:
        source = placement.data
    else:
        path, _, st, top = placement.entry
        source = read_checked(path, st, top) + placement.addition
    try:
        return bytecode.code_of(source, placement.name)
    except (SyntaxError, ValueError):
        return None


def index(plan, suffixes, with_tests, sources=None):
    """Returns ({module: placement}, {package names}) of the plan's chosen
    modules in the order of the search path (the application's place comes
    first): a distribution's test suites are left out unless with_tests.
    sources, when given, receives {module: placement} of the Python source
    that lies beside an extension module of the same name in the same
    place, which the import never loads (mypyc's and Cython's compiled
    modules keep theirs)."""
    modules, packages = {}, set()
    seen = {}
    ordered = sorted((p for p in plan.placements if p.origin in CHOSEN), key=lambda p: p.destination != "app")
    for placement in ordered:
        if placement.origin == planned.DISTRIBUTION and not with_tests \
                and TEST_DIRS & set(placement.name.split("/")[:-1]):
            continue
        found = module_of(placement.name, suffixes)
        if found is None or placement.treatment not in (planned.COMPILED, planned.SOURCES, planned.COPIED,
                                                        planned.GENERATED_MODULE):
            continue
        if placement.treatment == planned.COPIED and not placement.name.endswith(tuple(suffixes)):
            continue
        name, package = found
        if name not in modules:
            modules[name] = placement
            if package:
                packages.add(name)
        seen.setdefault(name, []).append(placement)
    for name, placement in modules.items() if sources is not None else ():
        if is_extension(placement, suffixes) and placement.origin in (planned.APPLICATION, planned.DISTRIBUTION):
            sources.update((name, other) for other in seen[name] if not is_extension(other, suffixes)
                           and other.entry is not None and other.entry[3] == placement.entry[3])
    return modules, packages


def dist_tops(plan):
    """Returns {top-level entry: distribution} of the plan's distributions,
    their metadata directories too."""
    owned = {}
    for dist in plan.dists:
        for entry in dist["tops"] | {dist["entry"]}:
            owned.setdefault(entry, dist)
    return owned


def owner_of(placement, owners):
    """Returns the distribution that installed a placement's file (its
    top-level entry in the site, a module's source name), or None."""
    return owners.get(top_level(placement.entry[1])) if placement.entry is not None else None


def plugin_modules(dist, groups):
    """Returns [(module, group)] of the modules that a distribution's entry
    points name in the groups that code of the installation names (plugins
    that it finds through importlib.metadata); commands are no plugins."""
    text = dist.get("entry_points")
    if not text:
        return []
    parser = configparser.ConfigParser(delimiters=("=",), interpolation=None, strict=False)
    parser.optionxform = str
    try:
        parser.read_string(text)
    except configparser.Error:
        return []
    return [(value.split(":", 1)[0].split("[", 1)[0].strip(), group) for group in parser.sections()
            if group not in SCRIPT_GROUPS and group in groups for value in parser[group].values()]


def requirement_name(text):
    return re.split(r"[\s\[(;<>=!~]", text.strip(), maxsplit=1)[0]


def root_vias(options, modules, roots, distributions):
    """Returns {root: (root, 0, rule)} of why each root but the startup is
    one (the distributions' modules named by --distribution), for --why."""
    vias = {root: (root, 0, "the runtime imports it to start") for root in roots}
    for name in options.include:
        vias.update((m, (m, 0, "--include " + name)) for m in modules if m == name or m.startswith(name + "."))
    vias.update((m, (m, 0, "--distribution")) for m in distributions)
    vias.pop("__startup__", None)
    if script.SCRIPT_MODULE in vias:
        vias[script.SCRIPT_MODULE] = (script.SCRIPT_MODULE, 0, "the script, which the startup runs")
    return vias


def roots_of(options, modules):
    """Returns the modules that the walk starts from: the startup, what the
    runtime needs to start, and --include's; refuses an --include or
    --exclude that names no module."""
    for option, names in (("--include", options.include), ("--exclude", options.exclude)):
        for name in names:
            if not any(m == name or m.startswith(name + ".") for m in modules):
                raise Refusal("%s %s names no module of the installation" % (option, shown(name)))
    roots = ["__startup__"] + startup_modules()
    # The script that a script's startup runs by name.
    roots += [script.SCRIPT_MODULE] if getattr(options, "script", None) else []
    roots += [m for m in modules if m == "encodings" or m.startswith("encodings.")]
    for name in options.include:
        roots += [m for m in modules if m == name or m.startswith(name + ".")]
    return roots


def prune(plan, options, suffixes):
    """Drops from plan the modules that the startup does not reach, the
    files of the packages left out, the distributions none of whose modules
    is reached (a --distribution named is reached from its modules), and
    records on plan.trimmed what was shipped of what was available."""
    sources = {}
    modules, packages = index(plan, suffixes, options.with_tests, sources)
    owners = dist_tops(plan)
    c_code = [options.launcher] + [p.entry[0] for p in plan.placements
                                   if p.origin == planned.RUNTIME_EXTENSION and p.entry is not None]
    walk = Walk(modules, packages, suffixes, options.exclude, owners, names_from_c(c_code), sources,
                data_by_package(plan, modules, packages, suffixes))
    named = {requirement_name(r).lower().replace("_", "-") for r in options.distribution}
    roots = roots_of(options, modules)
    for name in options.include:
        for module in walk.within(name):
            walk.make_whole(module)
    distributions = [m for m in modules if modules[m].origin == planned.DISTRIBUTION
                     and (owner_of(modules[m], owners) or {}).get("name", "").lower().replace("_", "-") in named
                     and "." not in m]
    if "__startup__" in modules:
        walk.applications = {walk.dist_of.get((absolute(i.name, i.level, "") or "").split(".")[0])
                             for i in scanned(modules["__startup__"])[0]} - {None}
    walk.run(roots + distributions, root_vias(options, modules, roots, distributions))
    if options.with_tests:
        walk.run([m for m in modules if TEST_DIRS & set(m.split(".")) and m.split(".")[0] in walk.reached
                  and modules[m].origin == planned.DISTRIBUTION], {m: (m, 0, "--with-tests") for m in modules})
    # The plugins that any distribution of the sites declares for a group
    # that shipped code names, as importlib.metadata finds them: they may
    # bring more distributions, and more groups of plugins.
    followed, plugged = set(), {}
    while True:
        found = {}
        for d in plan.dists:
            for m, group in plugin_modules(d, walk.strings):
                if m in modules and not walk.is_excluded(m):
                    plugged.setdefault((m, group), d)
                    found.setdefault(m, (m, 0, "a plugin that %s's entry points name in group %s, which shipped"
                                                " code names" % (d["name"], group)))
        plugins = set(found) - followed
        if not plugins:
            break
        followed |= plugins
        walk.run(sorted(plugins), found)
    taken = {id(d): d for m in walk.reached if modules[m].origin == planned.DISTRIBUTION
             for d in [owner_of(modules[m], owners)] if d is not None}
    kept_dists = list(taken.values())
    kept_names = {id(d) for d in kept_dists}
    # Before the plan drops what is left out: the test modules are there.
    explained = [explain(name, walk, plan, owners, kept_names, options, suffixes) for name in options.why]
    reached_packages = {m for m in walk.reached if m in packages}
    available = shipped = available_size = shipped_size = build_files = build_size = other_runtimes = other_size = 0
    for placement in list(plan.placements):
        if placement.origin not in CHOSEN:
            continue
        found = module_of(placement.name, suffixes)
        is_module = found is not None and (placement.treatment != planned.COPIED or is_extension(placement, suffixes))
        size = placement.entry[2].st_size if placement.entry is not None else len(placement.data or b"")
        if is_module:
            available += 1
            available_size += size
            # A module shadowed on the search path is never imported.
            keep = found[0] in walk.reached and modules.get(found[0]) is placement
            shipped += keep
            shipped_size += size if keep else 0
        elif is_build_file(placement, options.include, modules):
            keep = False
            build_files += 1
            build_size += size
        elif is_other_runtimes(placement, suffixes):
            keep = False
            other_runtimes += 1
            other_size += size
        else:
            keep = keeps_file(placement, reached_packages, owners, kept_names, options.with_tests)
        if not keep:
            plan.drop(placement)
        elif is_module and placement.treatment == planned.COMPILED \
                and plan.destinations[placement.destination][0] == "directory" \
                and any(found[0] == p or found[0].startswith(p + ".") for p in walk.listed_sources):
            source = placement.name[:-len(BYTECODE_SUFFIX)] + SOURCE_SUFFIX
            if plan.layout == "onefile":
                # The one file imports bytecode only: the source is a file
                # beside it, which a listing of the directory finds.
                plan.add(planned.Placement(placement.entry, placement.destination, source, planned.COPIED,
                                           placement.part, placement.origin, placement.shown))
            else:
                placement.treatment, placement.name = planned.SOURCES, source
    plan.dists = [d for d in plan.dists if id(d) in kept_names]
    left_out = sorted(m for m in modules if m not in walk.reached)
    beside_file = {}
    for name in sorted(walk.beside_file):
        dist = owner_of(modules[name], owners) if modules[name].origin == planned.DISTRIBUTION else None
        beside_file.setdefault("%s %s" % (shown(dist["name"]), shown(dist["version"])) if dist else "", []).append(name)
    plan.trimmed = {"modules": (shipped, available), "bytes": (shipped_size, available_size),
                    "unresolved": sorted(set(walk.unresolved)),
                    "missing": sorted((name, where) for name, where in walk.missing.items()
                                      if "." not in name and modules.get(where[0]) is not None
                                      and modules[where[0]].origin != planned.STANDARD_LIBRARY),
                    "optional": sorted(walk.optional.items()), "undeclared": sorted(walk.undeclared.items()), "shipped_optional": sorted(walk.shipped_optional.items()),
                    "with_package": sorted(walk.with_package.items()), "unimportable": sorted(walk.unimportable.items()),
                    "fallbacks": sorted((name, where) for name, where in walk.fallbacks.items()
                                        if name in modules and name not in walk.reached),
                    "build_files": (build_files, build_size), "other_runtimes": (other_runtimes, other_size),
                    "left_out": left_out,
                    "beside_file": sorted(beside_file.items()), "why": explained,
                    "plugins": plugin_sizes(walk, plugged)}
    return plan


def plugin_sizes(walk, plugged):
    """Returns [(module, group, distribution, version, size)] of the plugins
    shipped, size being that of the distributions' modules that came only
    through the plugin (the walk reached them first from it): what
    --exclude of the plugin's module saves of the site (the standard
    library's modules that it brings are not counted)."""
    roots = {}

    def root_of(name):
        seen = []
        while name not in roots and name in walk.came_from and name not in seen:
            seen.append(name)
            importer = walk.came_from[name][0]
            if importer == name:
                break
            name = importer
        found = roots.get(name, name)
        roots.update((n, found) for n in seen)
        return found

    sizes = {}
    for name in walk.reached:
        placement = walk.modules[name]
        if placement.origin != planned.DISTRIBUTION:
            continue
        size = placement.entry[2].st_size if placement.entry is not None else len(placement.data or b"")
        top = root_of(name)
        sizes[top] = sizes.get(top, 0) + size
    return sorted((module, group, dist["name"], dist["version"], sizes.get(module, 0))
                  for (module, group), dist in plugged.items() if module in walk.reached)


def is_other_runtimes(placement, suffixes):
    """Returns whether a file of the application or of a distribution is an
    extension module that only another runtime imports."""
    own = tuple(suffix for suffix in suffixes if CPYTHON_EXTENSION.fullmatch(suffix))
    return placement.origin in (planned.APPLICATION, planned.DISTRIBUTION) \
        and CPYTHON_EXTENSION.search(placement.name) is not None and bool(own) and not placement.name.endswith(own)


def is_build_file(placement, included, modules):
    """Returns whether a file of a distribution is one for building or
    checking types, outside the packages named by --include. A stub beside
    no module of its name is data that a type checker reads (mypy's
    typeshed)."""
    if placement.origin != planned.DISTRIBUTION or not placement.name.endswith(BUILD_FILES):
        return False
    if placement.name.endswith(".pyi"):
        parts = placement.name[:-len(".pyi")].split("/")
        if parts[-1] == "__init__":
            parts.pop()
        if ".".join(parts) not in modules:
            return False
    holder = ".".join(placement.name.split("/")[:-1])
    return not any(holder == name or holder.startswith(name + ".") for name in included)


def keeps_file(placement, reached_packages, owners, kept_dists, with_tests):
    """Returns whether a file that is no module stays: the data of a
    package reached (the nearest package holding it), the metadata and
    other files of a distribution taken outside its packages, and every
    file of the application, whose data the bytecode does not name. The
    data of a distribution's tests goes with them."""
    parts = placement.name.split("/")[:-1]
    if placement.origin == planned.DISTRIBUTION and not with_tests and TEST_DIRS & set(parts):
        return False
    for end in range(len(parts), 0, -1):
        package = ".".join(parts[:end])
        if all(p.isidentifier() for p in parts[:end]) and package in reached_packages:
            return True
    if placement.origin in (planned.APPLICATION, planned.GENERATED_STARTUP):
        return True
    if placement.origin == planned.DISTRIBUTION:
        dist = owners.get(parts[0] if parts else placement.name)
        holder = ".".join(p for p in parts[:1])
        return dist is not None and id(dist) in kept_dists and (
            not holder.isidentifier() or holder in reached_packages)
    return False
