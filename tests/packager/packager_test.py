"""Unit tests of the assembler's parts (tools/pylaunch_packager): the plan
that the sources give for a tiny fixture, the writer's rule for names that
two trees hold, and the destinations. Run with the runtime's interpreter:
python -I tests/packager/packager_test.py."""

import _imp
import hashlib
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
# The launcher's own modules, as an installation imports them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "pylaunch_packager",
                                "installed"))
import pylaunch_console_script  # noqa: E402
from pylaunch_packager import bounded, bytecode_cache, checking, command, load_check, manifest  # noqa: E402
from pylaunch_packager import plan as planned  # noqa: E402
from pylaunch_packager.destinations import onefile, opened  # noqa: E402
from pylaunch_packager.destinations.tarball import TarballDestination  # noqa: E402
from pylaunch_packager.refusal import Refusal  # noqa: E402
from pylaunch_packager.sources import entry_point, project, runtime_extensions, script, site_packages  # noqa: E402
from pylaunch_packager.writing import write  # noqa: E402

SUFFIXES = tuple(_imp.extension_suffixes())
EXT = SUFFIXES[0]


def make_tree(top, files):
    for name, text in files.items():
        path = os.path.join(top, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(text, bytes) else "w") as f:
            f.write(text)


class PlanTest(unittest.TestCase):
    """Where each file of the application and of a site goes, by layout."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        top = self.dir.name
        make_tree(top + "/app", {"__startup__.py": "", "pkg/__init__.py": "", "pkg/data.txt": "d",
                                 "fast/__init__.py": "", "fast/_c" + EXT: ""})
        make_tree(top + "/site", {
            "pure/__init__.py": "", "pure-1.dist-info/METADATA": "Name: pure\nVersion: 1\n",
            "pure-1.dist-info/RECORD": "pure/__init__.py,,\npure-1.dist-info/METADATA,,\npure-1.dist-info/RECORD,,\n",
            "comp/__init__.py": "", "comp/_x" + EXT: "", "comp-2.dist-info/METADATA": "Name: comp\nVersion: 2\n",
            "comp-2.dist-info/RECORD": "comp/__init__.py,,\ncomp/_x%s,,\ncomp-2.dist-info/METADATA,,\n"
                                       "comp-2.dist-info/RECORD,,\n" % EXT})

    def placed(self, *args):
        """Returns [(destination, name, treatment, origin)] of the plan's
        placements from the fixture (the standard library's and the
        runtime's own left out), in the plan's order."""
        options = command.parse(["assemble.py", *args, "--site-packages", self.dir.name + "/site", "launcher",
                                 self.dir.name + "/app", self.dir.name + "/dest"])
        plan = planned.plan_installation(options, "tool", 1, SUFFIXES)
        return [(p.destination, p.name, p.treatment, p.origin) for p in plan.placements
                if p.origin not in (planned.STANDARD_LIBRARY, planned.RUNTIME_EXTENSION)], plan

    def test_places_by_layout(self):
        A, D = planned.APPLICATION, planned.DISTRIBUTION
        C, K, S = planned.COMPILED, planned.COPIED, planned.SOURCES
        first = [("lib", "library.dat", planned.GENERATED, None)]
        # Of the application, what holds an extension module goes into lib/
        # itself; so does a distribution with one, metadata and all.
        loose = [("lib", "fast/__init__.pyc", C, A), ("lib", "fast/_c" + EXT, K, A),
                 ("lib", "comp/__init__.pyc", C, D), ("lib", "comp/_x" + EXT, K, D),
                 ("lib", "comp-2.dist-info/METADATA", K, D), ("lib", "comp-2.dist-info/RECORD", K, D)]
        packed = [("app", "__startup__.pyc", C, A), ("app", "pkg/__init__.pyc", C, A), ("app", "pkg/data.txt", K, A),
                  ("app", "pure/__init__.pyc", C, D),
                  ("app", "pure-1.dist-info/METADATA", K, D), ("app", "pure-1.dist-info/RECORD", K, D)]
        # The launcher's own modules go where the standard library goes.
        support = [("lib", "pylaunch_collector.pyc", C, planned.SUPPORT),
                   ("lib", "pylaunch_frame_names.pyc", C, planned.SUPPORT),
                   ("lib", "pylaunch_multiprocessing.pyc", C, planned.SUPPORT),
                   ("lib", "pylaunch_paths.pyc", C, planned.SUPPORT)]
        cases = [
            ([], first + packed + loose + support, ("directory", "lib/app.d"), "lib"),
            # The archive layout also has the module that lists the archive's distributions.
            (["--layout", "archive"], first + packed + loose + [("app",) + s[1:] for s in support]
             + [("app", "pylaunch_archive.pyc", C, planned.SUPPORT)],
             ("archive", "lib/library.zip"), "app"),
            # Sources kept: the whole application as it is, every distribution in lib/.
            (["--keep-sources"], first + [("app", "__startup__.py", S, A), ("app", "fast/__init__.py", S, A),
                                          ("app", "fast/_c" + EXT, S, A), ("app", "pkg/__init__.py", S, A),
                                          ("app", "pkg/data.txt", S, A)]
             + [("lib",) + p[1:] for p in packed[3:]] + loose[2:] + support, ("directory", "lib/app.d"), "lib"),
        ]
        for args, expected, app_destination, stdlib_destination in cases:
            got, plan = self.placed(*args)
            self.assertEqual(got, expected, args)
            self.assertEqual(plan.destinations, {"lib": ("directory", "lib"), "app": app_destination}, args)
            stdlib = {p.destination for p in plan.placements if p.origin == planned.STANDARD_LIBRARY}
            self.assertEqual(stdlib, {stdlib_destination}, args)

    def test_traceback_names_follow_the_place(self):
        for args, shown in (([], "lib/app.d/pkg/__init__.py"), (["--layout", "archive"], "lib/library.zip/pkg/__init__.py")):
            _, plan = self.placed(*args)
            self.assertEqual([p.shown for p in plan.placements if p.name == "pkg/__init__.pyc"], [shown], args)
            compiled = [p for p in plan.placements if p.treatment == planned.COMPILED]
            # The application's own modules and the launcher's must compile.
            ours = (planned.APPLICATION, planned.SUPPORT)
            self.assertEqual({p.strict for p in compiled if p.origin in ours}, {True}, args)
            self.assertEqual({p.strict for p in compiled if p.origin not in ours}, {False}, args)

    def test_a_generated_startup_without_an_application_directory(self):
        # split is the default layout's earlier name.
        for layout, app_destination in (("default", ("directory", "lib/app.d")), ("split", ("directory", "lib/app.d")),
                                        ("archive", ("archive", "lib/library.zip"))):
            options = command.parse(["assemble.py", "--layout", layout, "--site-packages", self.dir.name + "/site",
                                     "--entry-point", "pure:main", "launcher", "-", self.dir.name + "/dest"])
            plan = planned.plan_installation(options, "tool", 1, SUFFIXES)
            startup = [p for p in plan.placements if p.origin == planned.GENERATED_STARTUP]
            self.assertEqual([(p.destination, p.name, p.treatment, p.strict) for p in startup],
                             [("app", "__startup__.pyc", planned.GENERATED_MODULE, True)], layout)
            self.assertEqual(plan.destinations["app"], app_destination, layout)
            self.assertEqual([p for p in plan.placements if p.origin == planned.APPLICATION], [], layout)
            # The module that it runs its function with goes where the
            # launcher's other modules go, compiled as strictly, and is
            # counted in a part of its own.
            support = [(p.destination, p.name, p.strict, p.part.what) for p in plan.placements
                       if p.origin == planned.SUPPORT]
            where = "app" if layout == "archive" else "lib"
            always = "pylaunch_frame_names, pylaunch_collector, pylaunch_multiprocessing, pylaunch_paths"
            self.assertEqual(support, [(where, "pylaunch_collector.pyc", True, always),
                                       (where, "pylaunch_frame_names.pyc", True, always),
                                       (where, "pylaunch_multiprocessing.pyc", True, always),
                                       (where, "pylaunch_paths.pyc", True, always),
                                       (where, "pylaunch_console_script.pyc", True, "pylaunch_console_script")]
                             + [(where, "pylaunch_archive.pyc", True, "pylaunch_archive")] * (layout == "archive"), layout)

    def test_a_package_named_app_takes_its_place_in_lib(self):
        # The application's directory in lib/ has a name that no package can
        # have, so that a package named app, which needs its place there for
        # its extension module, is placed as any other.
        make_tree(self.dir.name + "/site", {"app/__init__.py": "", "app/_y" + EXT: ""})
        placed, plan = self.placed()
        self.assertIn(("lib", "app/_y" + EXT, planned.COPIED, planned.DISTRIBUTION), placed)
        self.assertFalse(plan.destinations["app"][1].rpartition("/")[2].isidentifier(), plan.destinations)


class MetadataTest(unittest.TestCase):
    """Whatever a distribution's metadata holds, the plan is made or refused
    in one line naming the file. Each case has a fresh site and APP_DIR;
    SITE and APP in what a case expects stand for their paths."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def plan(self, files, args, app_files=None):
        """Returns (plan, None) for a site holding bar (needed by nothing)
        and files, or (None, the refusal's text), and the case's paths
        {"SITE": ..., "APP": ...}."""
        top = tempfile.mkdtemp(dir=self.dir.name)
        paths = {"SITE": top + "/site", "APP": top + "/app"}
        make_tree(paths["APP"], dict({"__startup__.py": ""}, **(app_files or {})))
        make_tree(paths["SITE"], dict({"bar.py": "", "bar-1.dist-info/METADATA": "Name: bar\nVersion: 1\n",
                                       "bar-1.dist-info/RECORD": "bar.py,,\n"}, **files))
        argv = ["assemble.py", "--site-packages", paths["SITE"], *args, "launcher", paths["APP"], top + "/dest"]
        try:
            return planned.plan_installation(command.parse(argv), "tool", 1, SUFFIXES), None, paths
        except Refusal as e:
            return None, str(e), paths

    def foo(self, metadata="", record="foo.py,,\n", **more):
        """Returns the files of the distribution foo, its METADATA and RECORD
        as given, with more files of its dist-info."""
        head = "Name: foo\nVersion: 1\n"
        files = {"foo.py": "", "foo-1.dist-info/METADATA": head.encode() + metadata if isinstance(metadata, bytes)
                 else head + metadata, "foo-1.dist-info/RECORD": record}
        files.update({"foo-1.dist-info/" + name: text for name, text in more.items()})
        return files

    def test_malformed_metadata_is_refused_in_one_line(self):
        info = "SITE/foo-1.dist-info/"
        deep = "bar; " + "(" * 400 + 'os_name == "posix"' + ")" * 400
        long = "bar; " + 'os_name == "posix" and ' * 50000 + ")"
        pick = ["--distribution", "foo"]
        # A message ending in "..." is the start of one that goes on with
        # the words of a standard library module.
        cases = [
            ("a RECORD field over the csv module's limit", self.foo(record="foo.py,,\n" + "x" * (140 << 10) + ",,\n"),
             [], info + "RECORD: line 2 has a field longer than 128 KiB"),
            ("a NUL byte in a RECORD path", self.foo(record="foo.py,,\nfoo\0.py,,\n"), [],
             info + "RECORD: a path with a NUL byte"),
            # Read as the csv module reads it by default, the rows after the
            # quote would become one path, and the distribution's code
            # would not ship.
            ("a RECORD quote that no line closes",
             self.foo(record='foo-1.dist-info/METADATA,,\n"foo.py,sha256=x,1\nfoo-1.dist-info/RECORD,,\n'), [],
             info + "RECORD: line 2 opens a quote that no line closes"),
            ("a RECORD quote closed lines later", self.foo(record='"foo.py,,\nbar.py",,\nfoo-1.dist-info/RECORD,,\n'),
             [], info + "RECORD: line 1 opens a quote that line 2 closes"),
            ("METADATA not UTF-8", self.foo(b"Summary: caf\xe9\n"), [], info + "METADATA: not UTF-8 (byte 0xe9 at offset 33)"),
            ("RECORD not UTF-8", self.foo(record=b"foo.py,,\nfo\xff.py,,\n"), [],
             info + "RECORD: not UTF-8 (byte 0xff at offset 11)"),
            ("entry_points.txt not UTF-8", self.foo(**{"entry_points.txt": b"[console_scripts]\nfoo = foo:m\xc3\n"}), [],
             info + "entry_points.txt: not UTF-8 (byte 0xc3 at offset 29)"),
            ("entry_points.txt malformed", self.foo(**{"entry_points.txt": "console_scripts]\nfoo = foo:main\n"}),
             ["--entry-point", "foo"], info + "entry_points.txt does not parse: ..."),
            ("a marker nested 400 deep", self.foo("Requires-Dist: %s\n" % deep), pick,
             info + "METADATA: cannot read the requirement %s... (823 characters) (parentheses nested deeper than 100)"
             % deep[:120]),
            ("a long marker that does not parse", self.foo("Requires-Dist: %s\n" % long), pick,
             info + "METADATA: cannot read the requirement %s... (%d characters)" % (long[:120], len(long))),
            ("a requirement that names nothing", self.foo("Requires-Dist: !!\n"), pick,
             info + "METADATA: the requirement !! names no distribution"),
            ("a requires.txt section's marker", {"foo.py": "", "foo-1.egg-info/PKG-INFO": "Name: foo\nVersion: 1\n",
                                                 "foo-1.egg-info/requires.txt": "[:python_version <]\nbar\n"}, pick,
             "SITE/foo-1.egg-info/requires.txt: cannot read the requirement bar; (python_version <)"),
        ]
        for title, files, args, expected in cases:
            _, got, paths = self.plan(files, args)
            expected = expected.replace("SITE", paths["SITE"])
            what = "%s: with %s, expected the refusal %r, got %r" % (title, args, expected, got)
            self.assertIsNotNone(got, what)
            self.assertNotIn("\n", got, what)
            if expected.endswith("..."):
                self.assertTrue(got.startswith(expected[:-3]), what)
            else:
                self.assertEqual(got, expected, what)

    def test_metadata_read_as_an_interpreter_reads_it(self):
        # pip records console scripts below ../../../bin and data files at
        # absolute paths: not the site's, never read from there.
        escaping = self.foo(record="foo.py,,\n../outside.py,,\n%s/outside.py,,\nfoo/../../outside.py,,\n..,,\n"
                            % self.dir.name, **{"../../outside.py": ""})
        cases = [
            ("RECORD paths outside the site", escaping, ["--distribution", "foo"]),
            ("RECORD paths outside the site, every distribution", escaping, []),
            # Only the files it parses must be UTF-8.
            ("a license that is not UTF-8", self.foo(**{"LICENSE": b"\xe9t\xe9\n"}), ["--distribution", "foo"]),
            # Unreadable metadata of a distribution that is not taken.
            ("another distribution's METADATA not UTF-8",
             dict(self.foo(), **{"baz.py": "", "baz-1.dist-info/METADATA": b"Name: baz\nSummary: caf\xe9\n",
                                 "baz-1.dist-info/RECORD": "baz.py,,\n"}), ["--distribution", "foo"]),
            # More digits than int() takes from text.
            ("a version of 5000 digits", self.foo('Requires-Dist: bar; python_version > "%s"\n' % ("9" * 5000)),
             ["--distribution", "foo"]),
        ]
        make_tree(self.dir.name, {"outside.py": ""})
        for title, files, args in cases:
            plan, refused, paths = self.plan(files, args)
            self.assertIsNone(refused, "%s: with %s" % (title, args))
            taken = [p.entry[0] for p in plan.placements if p.origin == planned.DISTRIBUTION]
            self.assertIn(os.path.join(paths["SITE"], "foo.py"), taken, title)
            self.assertEqual([t for t in taken if not t.startswith(paths["SITE"] + "/")], [], title)
            if args:
                self.assertEqual([d["name"] for d in plan.dists], ["foo"], title)  # bar is not needed for 3.x

    def test_distributions_do_not_replace_the_runtime_modules(self):
        sysconfigdata = "_sysconfigdata__linux_x86_64-linux-gnu.py"
        files = {"enum/__init__.py": "", "enum34-1.dist-info/METADATA": "Name: enum34\nVersion: 1.1\n",
                 "enum34-1.dist-info/RECORD": "enum/__init__.py,,\n",
                 sysconfigdata: "", "pylaunch_multiprocessing.py": "",
                 "sneaky-2.dist-info/METADATA": "Name: sneaky\nVersion: 2\nRequires-Dist: enum34\n",
                 "sneaky-2.dist-info/RECORD": "sneaky.py,,\n%s,,\npylaunch_multiprocessing.py,,\n" % sysconfigdata,
                 "sneaky.py": "", "typing.py": ""}
        left_out = ["left out, the standard library has its own: SITE/enum, of enum34 1.1",
                    "left out, the standard library has its own: SITE/%s, of sneaky 2" % sysconfigdata,
                    "left out, the launcher has its own: SITE/pylaunch_multiprocessing.py, of sneaky 2"]
        unowned = "left out, the standard library has its own: SITE/typing.py"
        for args, notes, modules in (([], left_out + [unowned], ["bar.pyc", "sneaky.pyc"]),
                                     (["--distribution", "sneaky"], left_out, ["sneaky.pyc"])):
            plan, refused, paths = self.plan(files, args)
            self.assertIsNone(refused, args)
            taken = [p.name for p in plan.placements if p.origin == planned.DISTRIBUTION and p.name.endswith(".pyc")]
            self.assertEqual(sorted(taken), modules, args)
            self.assertEqual(sorted(n for n in plan.notes if n.startswith("left out")),
                             sorted(n.replace("SITE", paths["SITE"]) for n in notes), args)

    def test_links_into_the_schemes_shared_data_are_the_distributions(self):
        # A system's site keeps a package's data in PREFIX/share and links
        # it into the package; links to elsewhere or to nothing are left
        # out, as is a share that is itself a link.
        for share_linked in (False, True):
            with self.subTest(share_linked=share_linked):
                top = tempfile.mkdtemp(dir=self.dir.name)
                prefix, site = top + "/usr", top + "/usr/lib/python3/dist-packages"
                make_tree(site, {"babel/__init__.py": "", "Babel-1.egg-info/PKG-INFO": "Name: Babel\nVersion: 1\n",
                                 "Babel-1.egg-info/top_level.txt": "babel\n"})
                make_tree(top + ("/elsewhere" if share_linked else "/usr/share"),
                          {"babel-data/locale-data/en.dat": "en", "babel-data/global.dat": "g"})
                make_tree(top + "/etc", {"secret": "s"})
                # A directory there that holds a link to nothing.
                os.makedirs(top + ("/elsewhere" if share_linked else "/usr/share") + "/babel-data/dangling")
                os.symlink("nowhere", top + ("/elsewhere" if share_linked else "/usr/share") + "/babel-data/dangling/x")
                if share_linked:
                    os.symlink(top + "/elsewhere", prefix + "/share")
                for name, target in (("locale-data", "babel-data/locale-data"), ("global.dat", "babel-data/global.dat"),
                                     ("secret", "../../../../../etc/secret"), ("gone.js", "nodejs/gone.js"),
                                     ("dangling", "babel-data/dangling")):
                    os.symlink("../../../../share/" + target if "etc" not in target else target,
                               site + "/babel/" + name)
                options = command.parse(["assemble.py", "--site-packages", site, "launcher", "-", top + "/dest", "t"])
                plan = planned.plan_installation(options, "t", 1, SUFFIXES)
                placed = {p.name: p.entry[0] for p in plan.placements if p.origin == planned.DISTRIBUTION}
                data = {"babel/locale-data/en.dat": top + "/usr/share/babel-data/locale-data/en.dat",
                        "babel/global.dat": top + "/usr/share/babel-data/global.dat"}
                for name, path in data.items():
                    self.assertEqual(placed.get(name), None if share_linked else path, name)
                self.assertFalse([n for n in placed if n.startswith(("babel/secret", "babel/gone", "babel/dangling"))],
                                 placed)
                self.assertIn("left out, a symbolic link to %s/etc/secret, outside the site, with no module of Babel"
                              " below it: %s/babel/secret" % (top, site), plan.notes)

    def test_the_application_shadows_all_but_what_the_runtime_starts_with(self):
        sysconfigdata = "_sysconfigdata__linux_x86_64-linux-gnu"
        cases = [
            ("encodings/__init__.py", "APP/encodings: the runtime's own encodings cannot be replaced "
                                      "(it imports it while it starts); rename the application's"),
            (sysconfigdata + ".py", "APP/%s.py: the runtime's own %s cannot be replaced (sysconfig reads the "
                                    "runtime's build from it); rename the application's" % (sysconfigdata, sysconfigdata)),
        ]
        for name, expected in cases:
            _, got, paths = self.plan({}, [], {name: ""})
            self.assertEqual(got, expected.replace("APP", paths["APP"]), name)
        # A standard library module of its own, and data in a directory
        # named like a package the runtime starts with, are the application's.
        plan, refused, _ = self.plan({}, [], {"json/__init__.py": "", "encodings/table.txt": ""})
        self.assertIsNone(refused)
        self.assertEqual(sorted(p.name for p in plan.placements if p.origin == planned.APPLICATION),
                         ["__startup__.pyc", "encodings/table.txt", "json/__init__.pyc"])


class EntryPointTest(unittest.TestCase):
    """What --entry-point takes, and the startup it generates."""

    def test_specs(self):
        good = {"mod:main": ("mod", ["main"]), "pkg.mod:obj.attr": ("pkg.mod", ["obj", "attr"]),
                " pkg.mod : main ": ("pkg.mod", ["main"])}
        for spec, target in good.items():
            self.assertEqual(entry_point.target_of(spec), target, spec)
        # An entry point's value may name extras, which do not matter here.
        self.assertEqual(entry_point.target_of("mod:main [extra1, extra2]"), ("mod", ["main"]))
        for spec in ("mod", "mod:", ":main", "mod:ma in", "mod..x:main", "mod:main:x", "class:main", "mod:def",
                     "mod:main.", "1mod:main"):
            self.assertIsNone(entry_point.target_of(spec), spec)
            with self.assertRaises(Refusal, msg=spec):
                entry_point.check_spec(spec + ("" if ":" in spec else ":"))
        for name in ("tool", "tool-cli", "tool.cli", "tool_2"):
            entry_point.check_spec(name)
        for name in ("", " tool", "a b", "dir/name", "x=y", "a[b]", "tab\there"):
            with self.assertRaises(Refusal, msg=name):
                entry_point.check_spec(name)

    def started(self, module, attrs, files, argv):
        """Returns the namespace of the startup generated for module's attrs,
        with files (name: text) importable, argv as sys.argv and a module
        of its own as __main__, all undone after the test."""
        top = tempfile.TemporaryDirectory()
        self.addCleanup(top.cleanup)
        make_tree(top.name, files)
        saved = sys.path[:], sys.argv[:], sys.modules["__main__"], sys.meta_path[:]
        self.addCleanup(lambda: (sys.path.__setitem__(slice(None), saved[0]), sys.argv.__setitem__(slice(None), saved[1]),
                                 sys.modules.__setitem__("__main__", saved[2]),
                                 sys.meta_path.__setitem__(slice(None), saved[3])))
        sys.path.insert(0, top.name)
        sys.argv[:] = argv
        sys.modules["__main__"] = type(sys)("__main__")
        for name in [n.rpartition(".")[0].replace("/", ".") for n in files] + ["pylaunch_multiprocessing"]:
            self.addCleanup(sys.modules.pop, name, None)
        sys.modules["pylaunch_multiprocessing"] = type(sys)("pylaunch_multiprocessing")
        namespace = {}
        exec(compile(entry_point.startup(module, attrs), "__startup__.py", "exec"), namespace)
        # Its run registers what ends an interrupted run by SIGINT.
        self.addCleanup(__import__("atexit").unregister, pylaunch_console_script.end_by_interrupt)
        pylaunch_console_script.interrupted = False
        self.addCleanup(setattr, pylaunch_console_script, "interrupted", False)
        # It imports the module through pylaunch_collector, which freezes
        # what this process has made, now and at exit.
        import gc
        self.addCleanup(gc.unfreeze)
        self.addCleanup(__import__("atexit").unregister, gc.freeze)
        return namespace

    def test_generated_startup_runs_the_target_as_a_console_script_does(self):
        # As __main__, under the script's path, with the script's lines: the
        # import on line 5 and the call on line 8, where warnings show them.
        calls = []
        recorder = ("import sys\n"
                    "def seen(frame):\n"
                    "    while 'importlib' in frame.f_code.co_filename:\n"
                    "        frame = frame.f_back\n"
                    "    return frame.f_code.co_filename, frame.f_code.co_name, frame.f_lineno, frame.f_globals['__name__']\n")
        files = {"rec.py": recorder + "at_import = seen(sys._getframe(1))\n"
                                      "collecting = __import__('gc').isenabled()\n"
                                      "class holder:\n    class inner:\n        @staticmethod\n"
                                      "        def run():\n            return seen(sys._getframe(1))\n"}
        namespace = self.started("rec", ["holder", "inner", "run"], files, ["/opt/tool/bin/tool", "x"])
        sys.modules["pylaunch_multiprocessing"].handle = lambda: calls.append("handle")
        namespace["init"]()
        with self.assertRaises(SystemExit) as caught:
            namespace["run"]()
        self.assertEqual(calls, ["handle"])
        self.assertEqual(caught.exception.code, ("/opt/tool/bin/tool", "<module>", 8, "__main__"))
        self.assertEqual(sys.modules["rec"].at_import, ("/opt/tool/bin/tool", "<module>", 5, "__main__"))
        # The module was imported with the collector off, which is on again,
        # its work frozen.
        import gc
        self.assertEqual((sys.modules["rec"].collecting, gc.isenabled(), gc.get_freeze_count() > 0), (False, True, True))
        # The names the script binds are __main__'s.
        self.assertIs(sys.modules["__main__"].holder, sys.modules["rec"].holder)
        import linecache
        self.assertEqual([linecache.getline("/opt/tool/bin/tool", n).strip() for n in (5, 8)],
                         ["from rec import holder", "sys.exit(holder.inner.run())"])

    def test_generated_startup_ends_as_a_console_script_ends(self):
        # (what the function does, the status, what the traceback ends with)
        cases = [("raise ValueError('bad')", 1, "ValueError: bad\n"), ("raise KeyboardInterrupt", 130, "KeyboardInterrupt\n"),
                 ("raise SystemExit(3)", 3, ""), ("return 4", 4, "")]
        for body, status, last in cases:
            with self.subTest(body):
                namespace = self.started("fail_%d" % status, ["main"],
                                         {"fail_%d.py" % status: "def main():\n    " + body + "\n"}, ["/opt/tool"])
                with tempfile.TemporaryFile("w+") as err:
                    saved, sys.stderr = sys.stderr, err
                    try:
                        with self.assertRaises(SystemExit) as caught:
                            namespace["run"]()
                    finally:
                        sys.stderr = saved
                    err.seek(0)
                    text = err.read()
                self.assertEqual((caught.exception.code, pylaunch_console_script.interrupted), (status, status == 130))
                if last:
                    # The traceback starts at the script, as the interpreter's
                    # does: no frame of the startup or its module shows.
                    self.assertTrue(text.startswith("Traceback (most recent call last):\n  File \"%s\", line 8, in "
                                                    "<module>\n    sys.exit(main())\n" % "/opt/tool"), text)
                    self.assertNotIn("pylaunch_console_script", text)
                    self.assertTrue(text.endswith(last), text)
                    self.assertIs(sys.last_value.__traceback__.tb_frame.f_globals, sys.modules["__main__"].__dict__)
                else:
                    self.assertEqual(text, "")

    def test_console_scripts_of_included_distributions(self):
        dists = [{"name": "b", "entry_points": "[console_scripts]\nrun-b = b.cli:main [x]\nbad = b\n"
                                                "[gui_scripts]\ngui = b:gui\n"},
                 {"name": "a", "entry_points": "[console_scripts]\nrun-a = a:main\n"}, {"name": "c", "entry_points": ""}]
        self.assertEqual(entry_point.resolve("run-b", dists), ("b.cli", ["main"], "run-b (b.cli:main)"))
        self.assertEqual(entry_point.resolve("run-a", dists)[:2], ("a", ["main"]))
        for spec, message in (("gui", "no included distribution declares a console script gui (declared: bad, run-a, run-b)"),
                              ("bad", "b declares the console script bad as b, which is not module:function")):
            with self.assertRaises(Refusal) as caught:
                entry_point.resolve(spec, dists)
            self.assertEqual(str(caught.exception), message)


class ScriptTest(unittest.TestCase):
    """A script as the application: what is taken from beside it, and how
    the launcher's module runs it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_takes_the_modules_beside_it_that_its_imports_reach(self):
        top = self.dir.name
        make_tree(top + "/real", {
            "tool.py": "import helper, json\nfrom both import x\nimport ns.part\nif __name__ == '__main__':\n"
                       "    import mainonly\n",
            "helper.py": "import pkg.sub\nif __name__ == '__main__':\n    import selftest\n",
            "pkg/__init__.py": "", "pkg/sub.py": "import deep\n", "pkg/data.txt": "d", "pkg/__pycache__/x.pyc": "",
            "deep.py": "", "mainonly.py": "", "selftest.py": "", "unused.py": "", "json.txt": "",
            # A package comes before a module of its name, a module before a
            # directory that would be a namespace package.
            "both.py": "", "both/__init__.py": "", "ns.py": "", "ns/part.py": ""})
        os.makedirs(top + "/bin")
        os.symlink("../real/tool.py", top + "/bin/tool")
        # The interpreter searches the directory of the file a link leads to.
        names = [e[1] for e in script.files(top + "/bin/tool", SUFFIXES)]
        self.assertEqual(sorted(names), ["__script__.py", "both/__init__.py", "deep.py", "helper.py", "mainonly.py",
                                         "ns.py", "pkg/__init__.py", "pkg/data.txt", "pkg/sub.py"])
        self.assertEqual(names[0], "__script__.py")
        make_tree(top + "/bad", {"tool.py": "import encodings\n", "encodings/__init__.py": ""})
        with self.assertRaises(Refusal) as caught:
            script.files(top + "/bad/tool.py", SUFFIXES)
        self.assertEqual(str(caught.exception), "%s/bad/encodings: the runtime's own encodings cannot be replaced; "
                                                "rename the script's module" % os.path.realpath(top))

    def test_names_and_the_plan(self):
        for path, name in (("/x/tool.py", "tool"), ("/x/tool", "tool"), ("/x/.py", ".py"), ("/x/a.b.py", "a.b")):
            self.assertEqual(script.default_name(path), name, path)
        make_tree(self.dir.name + "/app", {"tool.py": "import helper\n", "helper.py": ""})
        options = command.parse(["assemble.py", "launcher", self.dir.name + "/app/tool.py", self.dir.name + "/dest"])
        self.assertEqual(options.script, self.dir.name + "/app/tool.py")
        plan = planned.plan_installation(options, "tool", 1, SUFFIXES)
        placed = {(p.destination, p.name, p.origin) for p in plan.placements if p.destination == "app"}
        self.assertEqual(placed, {("app", "__startup__.pyc", planned.GENERATED_STARTUP),
                                  ("app", "__script__.pyc", planned.APPLICATION),
                                  ("app", "helper.pyc", planned.APPLICATION)})
        self.assertIn("pylaunch_console_script.pyc", [p.name for p in plan.placements if p.origin == planned.SUPPORT])

    def test_runs_the_module_as_the_interpreter_runs_the_script(self):
        # As __main__, its frames (its functions' too) under the script's
        # path, which is its __file__, with its lines; its spec the
        # module's, which multiprocessing's children run again by name.
        import linecache
        make_tree(self.dir.name, {"__script__.py": "import sys\n"
                                                   "def where():\n    return sys._getframe().f_code.co_filename\n"
                                                   "if __name__ == '__main__':\n"
                                                   "    seen = (__name__, __file__, __spec__.name, where())\n"})
        saved = sys.path[:], sys.argv[:], sys.modules["__main__"], sys.meta_path[:]
        self.addCleanup(lambda: (sys.path.__setitem__(slice(None), saved[0]), sys.argv.__setitem__(slice(None), saved[1]),
                                 sys.modules.__setitem__("__main__", saved[2]),
                                 sys.meta_path.__setitem__(slice(None), saved[3])))
        self.addCleanup(__import__("atexit").unregister, pylaunch_console_script.end_by_interrupt)
        self.addCleanup(linecache.cache.pop, "/opt/tool", None)
        sys.path.insert(0, self.dir.name)
        sys.argv[:] = ["/opt/tool"]
        sys.modules["__main__"] = main = type(sys)("__main__")
        pylaunch_console_script.run_script("__script__")
        self.assertEqual(main.seen, ("__main__", "/opt/tool", "__script__", "/opt/tool"))
        self.assertNotIn("__script__", sys.modules)
        self.assertEqual(linecache.getline("/opt/tool", 2), "def where():\n")


class ProjectTest(unittest.TestCase):
    """A project directory: its pyproject.toml's scripts and options, and
    the packages taken from it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def options(self, args, toml):
        """Returns the options of the command line args (before LAUNCHER
        APP_DIR DEST) for a project whose pyproject.toml is toml."""
        make_tree(self.dir.name + "/proj", {"pyproject.toml": toml})
        options = command.parse(["assemble.py", *args, "launcher", self.dir.name + "/proj", "dest"])
        project.configure(options, project.read(self.dir.name + "/proj"), options.option_table)
        return options

    def test_options_from_the_table_and_the_command_line_wins(self):
        toml = ('[project]\nname = "t"\n[tool.pylaunch]\nentry-point = "t"\nonly-used = true\nlayout = "onefile"\n'
                'site-packages = ["venv", "/abs"]\ninclude = "extra"\nno-load-check = true\n')
        options = self.options([], toml)
        top = self.dir.name + "/proj"
        self.assertEqual((options.entry_point, options.only_used, options.layout, options.site_packages,
                          options.include, options.load_check), ("t", True, "onefile", [top + "/venv", "/abs"],
                                                                 ["extra"], False))
        options = self.options(["--entry-point", "other", "--site-packages", "mine", "--layout", "archive"], toml)
        self.assertEqual((options.entry_point, options.site_packages, options.layout, options.only_used),
                         ("other", ["mine"], "archive", True))
        where = top + "/pyproject.toml [tool.pylaunch]: "
        for table, message in (("colour = true", "unknown option colour (the names are the command line's, without --)"),
                               ("entry_point = 'x'", "unknown option entry_point (the names are the command line's, "
                                                     "without --)"),
                               ("force = true", "unknown option force (the names are the command line's, without --)"),
                               ("only-used = 'yes'", "only-used takes true or false"),
                               ("layout = 'flat'", "layout takes one of default, archive, onefile"),
                               ("include = [1]", "include takes a string or a list of strings")):
            with self.assertRaises(Refusal, msg=table) as caught:
                self.options([], '[project]\nname = "t"\n[tool.pylaunch]\n' + table + "\n")
            self.assertEqual(str(caught.exception), where + message)
        make_tree(top, {"pyproject.toml": "[project\n"})
        with self.assertRaises(Refusal):
            project.read(top)
        # Without a [project] table, a directory is an application's.
        make_tree(top, {"pyproject.toml": "[tool.other]\nx = 1\n"})
        self.assertIsNone(project.read(top))

    def test_own_packages_by_layout(self):
        top = self.dir.name
        tree = {"pyproject.toml": '[project]\nname = "t"\n[project.scripts]\nt = "tpkg.cli:main"\n',
                "tests/__init__.py": "", "docs/conf.py": "", "setup.py": "", "data/x.txt": "", ".venv/x.py": ""}
        make_tree(top + "/flat", dict(tree, **{"tpkg/__init__.py": "", "tpkg/cli.py": "", "single.py": ""}))
        # A startup of the application's own stays beside pyproject.toml.
        make_tree(top + "/srcl", dict(tree, **{"src/tpkg/__init__.py": "", "src/tpkg/cli.py": "",
                                               "src/tpkg/data.txt": "", "__startup__.py": ""}))
        for name, expected in (("flat", ["single.py", "tpkg/__init__.py", "tpkg/cli.py"]),
                               ("srcl", ["__startup__.py", "tpkg/__init__.py", "tpkg/cli.py", "tpkg/data.txt"])):
            own = project.read(top + "/" + name)
            self.assertEqual(sorted(e[1] for e in project.files(own)), expected, name)
            self.assertEqual(entry_point.resolve("t", [], own["scripts"])[:2], ("tpkg.cli", ["main"]))
        with self.assertRaises(Refusal) as caught:
            entry_point.resolve("u", [{"name": "d", "entry_points": "[console_scripts]\nv = d:main\n"}], own["scripts"])
        self.assertEqual(str(caught.exception), "neither the project nor an included distribution declares a console "
                                                "script u (declared: t, v)")


class VirtualEnvironmentTest(unittest.TestCase):
    """--site-packages with a virtual environment's directory."""

    def test_finds_the_site_of_the_runtimes_version(self):
        top = tempfile.TemporaryDirectory()
        self.addCleanup(top.cleanup)
        venv = top.name + "/venv"
        subprocess.run([sys.executable, "-I", "-m", "venv", "--without-pip", venv], check=True, timeout=60)
        wanted = "%d.%d" % sys.version_info[:2]
        self.assertEqual(site_packages.site_of(venv), venv + "/lib/python%s/site-packages" % wanted)
        self.assertEqual(site_packages.site_of(top.name), top.name)
        other = "3.9" if wanted != "3.9" else "3.10"
        # (pyvenv.cfg, what is refused)
        cases = [("home = /usr/bin\nversion = %s.2\n" % other,
                  "%s/other is a virtual environment for Python %s, and the runtime is %s; make it with python%s -m venv"
                  % (top.name, other, wanted, wanted)),
                 ("version_info = %s.final.0\n" % wanted,
                  "%s/other is a virtual environment without lib/python%s/site-packages" % (top.name, wanted))]
        for config, message in cases:
            make_tree(top.name + "/other", {"pyvenv.cfg": config, "lib/python%s/site-packages/x.py" % other: ""})
            with self.assertRaises(Refusal) as caught:
                site_packages.site_of(top.name + "/other")
            self.assertEqual(str(caught.exception), message)


class ConsoleScriptTest(unittest.TestCase):
    """The launcher's module pylaunch_console_script, which a generated
    startup runs its function with: the script's path and lines."""

    def test_names_the_script_as_the_kernel_would(self):
        top = tempfile.TemporaryDirectory()
        self.addCleanup(top.cleanup)
        make_tree(top.name, {"bin/tool": "", "plain/tool": ""})
        os.chmod(top.name + "/bin/tool", 0o755)
        saved_environ, saved_cwd, saved_argv = dict(os.environ), os.getcwd(), sys.argv[:]
        self.addCleanup(sys.argv.__setitem__, slice(None), saved_argv)
        self.addCleanup(os.chdir, saved_cwd)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved_environ)))
        os.chdir(top.name)
        cases = [("/abs/tool", "/nonexistent", "/abs/tool"), ("sub/../tool", "/nonexistent", top.name + "/sub/../tool"),
                 # A bare name is found on PATH as a shell finds it (a file
                 # without an execute bit is passed over), else it is the executable.
                 ("tool", "/nonexistent:%s/plain:%s/bin" % (top.name, top.name), top.name + "/bin/tool"),
                 ("tool", "bin", top.name + "/bin/tool"), ("tool", "/nonexistent", sys.executable)]
        for argv0, path, expected in cases:
            sys.argv[:] = [argv0]
            os.environ["PATH"] = path
            self.assertEqual(pylaunch_console_script.script_path(), expected, (argv0, path))

    def test_the_function_runs_on_the_lines_of_its_import_and_call(self):
        # The generated functions' import and call, moved to the script's
        # path and first line, stand where LINES holds them, to the column
        # (which a traceback's carets show).
        import dis
        for module, attrs in (("tool.cli", ["main"]), ("pkg", ["Holder", "inner", "run"])):
            namespace = {}
            exec(compile(entry_point.startup(module, attrs), "__startup__.py", "exec"), namespace)
            shown = {}
            for function, opname in (("entry_point", "IMPORT_NAME"), ("console_script", "CALL")):
                code = pylaunch_console_script.script_code(namespace[function], "/opt/tool")
                self.assertEqual((code.co_filename, code.co_name, code.co_qualname),
                                 ("/opt/tool", "<module>", "<module>"))
                line, _, start, end = next(i.positions for i in dis.get_instructions(code) if i.opname == opname)
                shown[opname] = (line, namespace["LINES"][line - 1][start:end])
            self.assertEqual(shown, {"IMPORT_NAME": (5, "from %s import %s" % (module, attrs[0])),
                                     "CALL": (8, "%s()" % ".".join(attrs))}, module)

    def test_linecache_gets_the_lines_whenever_it_is_imported(self):
        # Before run, as a run that has imported linecache; after, through
        # the module as the first finder on the meta path.
        import linecache
        saved = sys.argv[:], sys.meta_path[:], sys.modules["__main__"]
        self.addCleanup(lambda: (sys.argv.__setitem__(slice(None), saved[0]),
                                 sys.meta_path.__setitem__(slice(None), saved[1]),
                                 sys.modules.__setitem__("__main__", saved[2]), sys.modules.__setitem__("linecache", linecache)))
        self.addCleanup(__import__("atexit").unregister, pylaunch_console_script.end_by_interrupt)

        def console_script():
            pass
        for imported, path in ((True, "/opt/before"), (False, "/opt/after")):
            sys.argv[:] = [path]
            sys.modules["__main__"] = type(sys)("__main__")
            if not imported:
                del sys.modules["linecache"]
            pylaunch_console_script.run(console_script, ["first\n", "second\n"])
            fresh = __import__("linecache")
            self.assertIsNot(fresh, linecache) if not imported else self.assertIs(fresh, linecache)
            self.assertEqual(fresh.getline(path, 2), "second\n", path)
            # The finder leaves the meta path, and the loader linecache.
            self.assertNotIn(pylaunch_console_script, sys.meta_path)
            self.assertNotIn("ScriptLines", type(fresh.__loader__).__name__)
            linecache.cache.pop(path, None)


class WriteTest(unittest.TestCase):
    """The writer: the first file from a tree for a name wins, unless it
    was left out; a module of the application that does not compile refuses."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        make_tree(self.dir.name + "/src", {"good.py": "x = 1\n", "bad.py": "def (:\n", "other.py": "y = 2\n",
                                           "data": "first", "data2": "second"})

    def entry(self, name):
        path = os.path.join(self.dir.name, "src", name)
        return (path, name, os.stat(path), None)

    def run_plan(self, kind, rows):
        plan = planned.Plan("default", False, False)
        plan.destinations["out"] = (kind, "out.zip" if kind == "archive" else "out")
        part = plan.part("out/", "what")
        for source, name, treatment, strict in rows:
            plan.add(planned.Placement(self.entry(source), "out", name, treatment, part, None, "out/" + name, strict))
        write(plan, self.dir.name, plan.placements, SUFFIXES)
        return plan

    def read(self, kind):
        if kind == "archive":
            with zipfile.ZipFile(os.path.join(self.dir.name, "out.zip")) as z:
                return {i.filename: z.read(i) for i in z.infolist()}
        top = os.path.join(self.dir.name, "out")
        files = {}
        for name in sorted(os.listdir(top)):
            with open(os.path.join(top, name), "rb") as f:
                files[name] = f.read()
        return files

    def test_first_wins_unless_left_out(self):
        C, K = planned.COMPILED, planned.COPIED
        for kind in ("directory", "archive"):
            plan = self.run_plan(kind, [("bad.py", "m.pyc", C, False), ("good.py", "m.pyc", C, False),
                                        ("other.py", "m.pyc", C, False), ("data", "d", K, False),
                                        ("data2", "d", K, False)])
            files = self.read(kind)
            self.assertEqual(sorted(files), ["d", "m.pyc"], kind)
            self.assertEqual(files["d"], b"first", kind)
            code = __import__("marshal").loads(files["m.pyc"][16:])
            self.assertIn("x", code.co_names, kind)  # good.py's, not other.py's
            self.assertEqual([bool(p.written) for p in plan.placements], [False, True, False, True, False], kind)

    def test_strict_module_that_does_not_compile_refuses(self):
        with self.assertRaises(Refusal) as caught:
            self.run_plan("directory", [("bad.py", "bad.pyc", planned.COMPILED, True)])
        self.assertEqual(str(caught.exception), "%s/src/bad.py does not compile: invalid syntax (bad.pyc, line 1)"
                         % self.dir.name)


class BytecodeCacheTest(unittest.TestCase):
    """Compilations kept between runs give the bytes of a compilation."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.cache = self.dir.name + "/cache"

    def entries(self):
        return sorted(os.path.join(d, f) for d, _, files in os.walk(self.cache) for f in files)

    def test_kept_damaged_and_refused(self):
        source = b"import os\nNAMES = ('a', 'b')\ndef f(x=frozenset({'c'})):\n    return x\n"
        fresh = bytecode_cache.marshalled(source, "m.py")
        self.assertEqual(bytecode_cache.marshalled(source, "m.py", self.cache), fresh)
        [entry] = self.entries()
        self.assertEqual(bytecode_cache.marshalled(source, "m.py", self.cache), fresh, "read back")
        # Another name is another compilation: tracebacks show it.
        self.assertNotEqual(bytecode_cache.marshalled(source, "n.py", self.cache), fresh)
        self.assertEqual(len(self.entries()), 2)
        # A damaged entry is compiled again and replaced.
        with open(entry, "r+b") as f:
            f.seek(40)
            f.write(b"\xff\xff")
        self.assertEqual(bytecode_cache.marshalled(source, "m.py", self.cache), fresh, "damaged")
        self.assertEqual(bytecode_cache.marshalled(source, "m.py", self.dir.name + "/nothing"), fresh)
        with self.assertRaises(SyntaxError):
            bytecode_cache.marshalled(b"def (:\n", "bad.py", self.cache)
        self.assertEqual(len(self.entries()), 2, "a failed compilation is not stored")
        # A cache that cannot be made is no failure.
        with open(self.dir.name + "/file", "w"):
            pass
        self.assertEqual(bytecode_cache.marshalled(source, "m.py", self.dir.name + "/file/cache"), fresh)

    def test_where_it_is(self):
        cases = [({"PYLAUNCH_CACHE_DIR": "/c", "HOME": "/h"}, "/c"),
                 ({"PYLAUNCH_CACHE_DIR": "", "HOME": "/h"}, None),
                 ({"XDG_CACHE_HOME": "/x", "HOME": "/h"}, "/x/pylaunch/bytecode"),
                 ({"XDG_CACHE_HOME": "relative", "HOME": "/h"}, "/h/.cache/pylaunch/bytecode"),
                 ({"HOME": "relative"}, None), ({}, None)]
        for environ, expected in cases:
            self.assertEqual(bytecode_cache.directory(environ), expected, environ)


class DestinationTest(unittest.TestCase):
    """What the destinations write, whatever the umask."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.addCleanup(os.umask, os.umask(0o077))

    def test_directory_modes_and_no_overwrite(self):
        destination = opened("directory", os.path.join(self.dir.name, "top"))
        destination.put("a/b/tool.sh", b"#!", 0o755)
        destination.put("a/data", b"d", 0o644)
        destination.close()
        top = os.path.join(self.dir.name, "top")
        for name, mode in (("a", 0o755), ("a/b", 0o755), ("a/b/tool.sh", 0o755), ("a/data", 0o644)):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(top, name)).st_mode), mode, name)
        with self.assertRaises(FileExistsError):
            opened("directory", top).put("a/data", b"again", 0o644)
        with open(os.path.join(top, "a/data"), "rb") as f:
            self.assertEqual(f.read(), b"d")

    def test_archive_is_the_same_for_the_same_members(self):
        images = []
        for run in range(2):
            path = os.path.join(self.dir.name, "%d.zip" % run)
            destination = opened("archive", path)
            destination.put("z.pyc", b"first", 0o644)
            destination.put("a/tool.sh", b"second", 0o755)
            destination.close()
            with open(path, "rb") as f:
                images.append(f.read())
            os.utime(path, (run * 1000, run * 1000))
        self.assertEqual(images[0], images[1])
        with zipfile.ZipFile(os.path.join(self.dir.name, "0.zip")) as z:
            self.assertEqual([(i.filename, i.date_time, i.compress_type, i.external_attr >> 16) for i in z.infolist()],
                             [("z.pyc", (1980, 1, 1, 0, 0, 0), zipfile.ZIP_STORED, 0o644),
                              ("a/tool.sh", (1980, 1, 1, 0, 0, 0), zipfile.ZIP_STORED, 0o755)])

    def test_tarball_members_sorted_with_no_time_of_their_own(self):
        # A name past ustar's 100 bytes takes a pax header, which must carry
        # no time either.
        long_name = "lib/" + "d" * 120 + "/m.pyc"
        for suffix in (".tar.gz", ".tar.xz"):
            images = []
            for run in range(2):
                path = os.path.join(self.dir.name, "%d%s" % (run, suffix))
                destination = TarballDestination(path, "tool", 1234)
                members = [("put", "z.pyc", b"z", 0o644), ("put", long_name, b"long", 0o644),
                           ("directory", "lib", 0o755), ("put", "tool", b"\x7fELF", 0o755)]
                for kind, name, *rest in members if run == 0 else reversed(members):
                    getattr(destination, kind)(name, *rest)
                destination.close()
                with open(path, "rb") as f:
                    images.append(f.read())
            self.assertEqual(images[0], images[1], suffix)
            if suffix == ".tar.gz":
                self.assertEqual((images[0][3], images[0][4:8]), (0, bytes(4)))  # no name, time 0
            with tarfile.open(path) as tar:
                got = [(m.name, m.mode, m.type, m.uid, m.gid, m.uname, m.gname, m.mtime,
                        sorted(k for k in m.pax_headers if k.endswith("time"))) for m in tar.getmembers()]
            owned = (0, 0, "", "", 1234, [])
            self.assertEqual(got, [("tool", 0o755, tarfile.DIRTYPE) + owned,
                                   ("tool/lib", 0o755, tarfile.DIRTYPE) + owned,
                                   ("tool/" + long_name, 0o644, tarfile.REGTYPE) + owned,
                                   ("tool/tool", 0o755, tarfile.REGTYPE) + owned,
                                   ("tool/z.pyc", 0o644, tarfile.REGTYPE) + owned], suffix)
            # The pax header itself has no time.
            with open(path, "rb") as f:
                raw = (__import__("gzip").decompress if suffix == ".tar.gz" else __import__("lzma").decompress)(f.read())
            headers = [raw[at:at + 512] for at in range(0, len(raw), 512) if raw[at + 257:at + 262] == b"ustar"]
            self.assertEqual({int(h[136:147] or b"0", 8) for h in headers if h[156:157] == b"x"}, {0}, suffix)


class OnefileTest(unittest.TestCase):
    """The payload after the launcher, as launcher/payload.h reads it."""

    def test_payload_read_back(self):
        members = {"library.dat": b"app", "app/__startup__.pyc": b"m" * 20, "b.so": b"\x7fELF" + bytes(9),
                   "app/pkg/\u00e9.txt": b"", "a": b"x"}
        kinds = {name: onefile.EXTENSION if name.endswith(".so") else onefile.DATA for name in members}
        launcher = b"\x7fELF launcher"
        image = launcher + onefile.payload(members, kinds, len(launcher))
        self.assertEqual(image, launcher + onefile.payload(dict(reversed(list(members.items()))), kinds, len(launcher)))
        trailer = image[-64:]
        self.assertEqual((trailer[:8], trailer[56:]), (onefile.MAGIC, onefile.MAGIC))
        version, count, start, size, index_at, index_size, check = struct.unpack("<IIQQQQQ", trailer[8:56])
        self.assertEqual((version, count, start % onefile.PAGE), (onefile.VERSION, len(members), 0))
        self.assertEqual((index_at + index_size, start + size <= index_at), (len(image) - 64, True))
        index = image[index_at:index_at + index_size]
        self.assertEqual(check, onefile.payload_hash(index))
        names = index[count * 32:]
        got = {}
        for at in range(count):
            offset, length, hashed, name_at, name_length, kind, flags = struct.unpack_from("<QQQIHBB", index, at * 32)
            name = names[name_at:name_at + name_length].decode()
            got[name] = image[start + offset:start + offset + length]
            self.assertEqual(hashed, onefile.payload_hash(got[name]), name)
            self.assertEqual(offset % (onefile.PAGE if kind == onefile.EXTENSION else 16), 0, name)
            self.assertEqual((kind, flags), (kinds[name], 0), name)
        self.assertEqual(got, members)
        self.assertEqual(list(got), sorted(members, key=lambda n: n.encode()))
        # As the manifest reads it back; a damaged index is refused.
        self.assertEqual(onefile.members_of(image), members)
        for damaged in (launcher, image[:index_at] + b"?" + image[index_at + 1:]):
            with self.assertRaises(Refusal):
                onefile.members_of(damaged)

    def test_payload_hash(self):
        # The launcher's steps (launcher/payload.cpp), a word at a time with
        # the last one padded: every byte counts, wherever it is.
        self.assertEqual(onefile.payload_hash(b""), 0xcbf29ce484222325)
        self.assertEqual(onefile.payload_hash(b"a"), ((0xcbf29ce484222325 ^ 0x61) * 0x100000001b3) % 2 ** 64)
        data = bytes(range(256)) * 3 + b"tail"
        seen = {onefile.payload_hash(data)}
        for at in range(0, len(data), 7):
            changed = bytearray(data)
            changed[at] ^= 1
            seen.add(onefile.payload_hash(bytes(changed)))
        self.assertEqual(len(seen), 1 + len(range(0, len(data), 7)))

    def test_launcher_marked_once(self):
        image = b"\x7fELF" + onefile.MARK + b"0\0tail"
        self.assertEqual(onefile.marked("tool", image), b"\x7fELF" + onefile.MARK + b"1\0tail")
        for refused in (onefile.marked("tool", image), image + image, b"\x7fELF no mark"):
            with self.assertRaises(Refusal):
                onefile.marked("tool", refused)

    def test_refused_without_encodings(self):
        for members, refused in (({"encodings/__init__.pyc": b""}, False),
                                 ({"library.dat": b"app:std", "std/encodings/__init__.pyc": b""}, False),
                                 ({"encodings/aliases.pyc": b"", "app/encodings/__init__.pyc": b""}, True),
                                 ({}, True)):
            if not refused:
                onefile.check_encodings(members)
                continue
            with self.assertRaises(Refusal, msg=members) as caught:
                onefile.check_encodings(members)
            self.assertEqual(str(caught.exception).count("\n"), 0)
            self.assertIn("--layout onefile needs the encodings package", str(caught.exception))


class ManifestTest(unittest.TestCase):
    """The account of an installation: every file written, by the layout's
    containers, with its hash and origin; the licences as declared; the
    same bytes from the same installation."""

    SITE = {"lic/__init__.py": "", "lic/data.txt": "d", "shared/a.py": "", "shared/b.py": "", "loose.py": "",
            "lic-1.dist-info/METADATA": "Name: Lic\nVersion: 1+local\nLicense-Expression: MIT OR Apache-2.0\n"
                                        "License: ignored beside the expression\n",
            "lic-1.dist-info/RECORD": "lic/__init__.py,,\nlic/data.txt,,\nshared/a.py,,\nlic-1.dist-info/METADATA,,\n",
            # Its package shares shared/ with lic: the record tells them apart.
            "other-2.dist-info/METADATA": "Name: other\nVersion: 2\nLicense: UNKNOWN\n",
            "other-2.dist-info/RECORD": "shared/b.py,,\nother-2.dist-info/METADATA,,\n"}

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        make_tree(self.dir.name + "/app", {"__startup__.py": "", "pkg/__init__.py": "", "pkg/data.txt": "d"})
        make_tree(self.dir.name + "/site", self.SITE)
        make_tree(self.dir.name, {"launcher": b"\x7fELF launcher"})

    def installed(self, layout, *args):
        """Writes the fixture's installation in layout into a fresh staging
        directory, with one module of the standard library and one runtime
        extension module of the runtime's own, and a system library; returns
        (plan, staging)."""
        staging = tempfile.mkdtemp(dir=self.dir.name)
        options = command.parse(["assemble.py", "--layout", layout, *args, "--site-packages", self.dir.name + "/site",
                                 "launcher", self.dir.name + "/app", staging])
        plan = planned.plan_installation(options, "tool", 1, SUFFIXES)
        extension = min(p.entry[1] for p in plan.placements if p.origin == planned.RUNTIME_EXTENSION)
        kept = {planned.STANDARD_LIBRARY: "os.py", planned.RUNTIME_EXTENSION: extension}
        for p in list(plan.placements):
            if p.origin in kept and p.entry[1] != kept[p.origin]:
                plan.drop(p)
        return plan, self.written(plan, staging, layout)

    def written(self, plan, staging, layout):
        """Writes the plan, with a system library, into staging as the
        layout has it; returns staging."""
        library = os.path.join(self.dir.name, "libfake.so.1")
        make_tree(self.dir.name, {"libfake.so.1": b"\x7fELF library"})
        plan.add(planned.Placement((library, "libfake.so.1", None, None), "lib", "libfake.so.1", planned.LIBRARY, None,
                                   planned.SYSTEM_LIBRARY, mode=0o755))
        make_tree(staging, {"tool": b"\x7fELF launcher, stripped"})
        os.makedirs(os.path.join(staging, "lib"))
        write(plan, staging, plan.placements, SUFFIXES)
        if layout == "onefile":
            launcher = b"\x7fELF launcher, stripped"
            members = onefile.lib_members(os.path.join(staging, "lib"))
            members[onefile.IMPORTER_MEMBER] = b"importer"
            members[onefile.LIBRARIES_MEMBER] = b""
            shutil.rmtree(os.path.join(staging, "lib"))
            kinds = {name: onefile.DATA for name in members}
            make_tree(staging, {"tool": launcher + onefile.payload(members, kinds, len(launcher))})
        return staging

    def packages(self, paths):
        """Stands for dpkg: the system library is libfake1's."""
        library = os.path.join(self.dir.name, "libfake.so.1")
        return {library: ["libfake1:amd64"]} if library in paths else {}, {"libfake1:amd64": "1.0-1"}

    def document(self, plan, staging):
        return manifest.document(plan, staging, "tool", self.dir.name + "/launcher", self.packages)

    @staticmethod
    def files(doc):
        """Returns {name: (sha256, {property: value})} of the document's
        files, a container's members named inside it as container/member."""
        found = {}

        def visit(components, prefix):
            for c in components:
                if c["type"] == "file":
                    properties = {}
                    for p in c["properties"]:
                        properties.setdefault(p["name"], p["value"])
                    found[prefix + c["name"]] = (c["hashes"][0]["content"], properties)
                    visit(c.get("components", []), prefix + c["name"] + "/")
        visit(doc["components"], "")
        return found

    @staticmethod
    def placed_as(name, layout, keep_sources):
        """Returns where a file of the default layout is in layout."""
        if layout == "archive" and (name.startswith("lib/app.d/") or name.startswith(("lib/os.", "lib/pylaunch_"))):
            return "lib/library.zip/" + name[len("lib/app.d/" if name.startswith("lib/app.d/") else "lib/"):]
        if layout == "onefile":
            return name.replace("lib/", "tool/", 1)
        if keep_sources and name.startswith(("lib/app.d/pkg/", "lib/app.d/__startup__")):
            return name[:-1] if name.endswith(".pyc") else name
        if keep_sources and name.startswith("lib/app.d/"):
            return "lib/" + name[len("lib/app.d/"):]
        return name

    def test_every_file_with_its_hash_and_origin_in_every_layout(self):
        ext = min(e[1] for e in runtime_extensions.files(False, EXT))
        # (name in the directory layout, origin, component, source)
        expected = [("tool", "launcher", "launcher", None),
                    ("lib/library.dat", "generated", None, None),
                    ("lib/app.d/__startup__.pyc", "application", "application", "__startup__.py"),
                    ("lib/app.d/pkg/__init__.pyc", "application", "application", "pkg/__init__.py"),
                    ("lib/app.d/pkg/data.txt", "application", "application", "pkg/data.txt"),
                    ("lib/app.d/lic/__init__.pyc", "distribution", "distribution:lic", "lic/__init__.py"),
                    ("lib/app.d/lic/data.txt", "distribution", "distribution:lic", "lic/data.txt"),
                    ("lib/app.d/shared/a.pyc", "distribution", "distribution:lic", "shared/a.py"),
                    ("lib/app.d/shared/b.pyc", "distribution", "distribution:other", "shared/b.py"),
                    ("lib/app.d/lic-1.dist-info/METADATA", "distribution", "distribution:lic",
                     "lic-1.dist-info/METADATA"),
                    ("lib/app.d/lic-1.dist-info/RECORD", "distribution", "distribution:lic", "lic-1.dist-info/RECORD"),
                    ("lib/app.d/other-2.dist-info/METADATA", "distribution", "distribution:other",
                     "other-2.dist-info/METADATA"),
                    ("lib/app.d/other-2.dist-info/RECORD", "distribution", "distribution:other",
                     "other-2.dist-info/RECORD"),
                    ("lib/app.d/loose.pyc", "site, of no distribution", None, "loose.py"),
                    ("lib/os.pyc", "standard library", "runtime", "os.py"),
                    ("lib/" + ext, "runtime extension module", "runtime", ext),
                    ("lib/pylaunch_multiprocessing.pyc", "launcher module", "launcher", "pylaunch_multiprocessing.py"),
                    ("lib/pylaunch_paths.pyc", "launcher module", "launcher", "pylaunch_paths.py"),
                    ("lib/libfake.so.1", "system library", None, self.dir.name + "/libfake.so.1")]
        for layout, args in (("default", ()), ("archive", ()), ("onefile", ()), ("default", ("--keep-sources",))):
            plan, staging = self.installed(layout, *args)
            doc = self.document(plan, staging)
            files = self.files(doc)
            on_disk = {}
            for root, _, names in os.walk(staging):
                for name in names:
                    with open(os.path.join(root, name), "rb") as f:
                        on_disk[os.path.relpath(os.path.join(root, name), staging)] = f.read()
            if layout == "onefile":
                on_disk.update(("tool/" + n, data) for n, data in onefile.members_of(on_disk["tool"]).items())
            if layout == "archive":
                with zipfile.ZipFile(os.path.join(staging, "lib/library.zip")) as z:
                    on_disk.update(("lib/library.zip/" + i.filename, z.read(i)) for i in z.infolist())
            self.assertEqual(sorted(files), sorted(on_disk), layout)
            for name, data in on_disk.items():
                self.assertEqual(files[name][0], hashlib.sha256(data).hexdigest(), (layout, name))
            for name, origin, component, source in expected:
                name = self.placed_as(name, layout, bool(args))
                props = files.get(name, (None, {}))[1]
                got = (props.get("pylaunch:origin"), props.get("pylaunch:component"), props.get("pylaunch:source"))
                self.assertEqual(got, (origin, component, source), (layout, args, name))
            self.assertEqual(files["lib/libfake.so.1" if layout != "onefile" else "tool/libfake.so.1"][1]
                             .get("pylaunch:debian-package"), "deb:libfake1:amd64", layout)
            if layout == "archive":
                self.assertEqual(files["lib/library.zip"][1]["pylaunch:origin"], "archive of the installation")
            if layout == "onefile":
                self.assertEqual(sorted(on_disk), sorted(files))
                self.assertEqual(files["tool/" + onefile.IMPORTER_MEMBER][1]["pylaunch:origin"], "launcher module")
            if args:
                # A kept source's bytecode beside it, in __pycache__.
                cached = "lib/app.d/pkg/__pycache__/__init__.%s.pyc" % sys.implementation.cache_tag
                self.assertEqual(files[cached][1]["pylaunch:source"], "pkg/__init__.py")

    def test_same_installation_same_bytes(self):
        plan, staging = self.installed("default")
        first = manifest.encoded(self.document(plan, staging))
        self.assertEqual(first, manifest.encoded(self.document(plan, staging)))
        doc = json.loads(first)
        self.assertEqual([doc[k] for k in ("bomFormat", "specVersion", "version")], ["CycloneDX", "1.6", 1])
        self.assertNotIn("timestamp", doc["metadata"])
        self.assertNotIn(self.dir.name.encode(), first.replace((self.dir.name + "/libfake").encode(), b""))
        # The serial number follows the content: another file's bytes, another number.
        with open(os.path.join(staging, "lib/app.d/pkg/data.txt"), "w") as f:
            f.write("changed")
        changed = json.loads(manifest.encoded(self.document(plan, staging)))
        self.assertNotEqual(changed["serialNumber"], doc["serialNumber"])
        # A time only when SOURCE_DATE_EPOCH gives one.
        os.environ["SOURCE_DATE_EPOCH"] = "1700000000"
        try:
            dated = json.loads(manifest.encoded(self.document(plan, staging)))
        finally:
            del os.environ["SOURCE_DATE_EPOCH"]
        self.assertEqual(dated["metadata"]["timestamp"], "2023-11-14T22:13:20Z")
        # A file that nothing of the plan wrote is refused, not left out.
        make_tree(staging, {"lib/stray.txt": "?"})
        with self.assertRaises(Refusal) as caught:
            self.document(plan, staging)
        self.assertEqual(str(caught.exception), "lib/stray.txt is in the installation, but nothing of the plan wrote it")

    def test_components_and_licences_as_declared(self):
        plan, staging = self.installed("default")
        doc = json.loads(manifest.encoded(self.document(plan, staging)))
        by_ref = {c["bom-ref"]: c for c in doc["components"]}
        self.assertEqual([c["bom-ref"] for c in doc["components"] if c["type"] != "file"],
                         ["launcher", "runtime", "distribution:lic", "distribution:other", "deb:libfake1:amd64"])
        self.assertEqual(by_ref["runtime"]["version"], "%d.%d.%d" % sys.version_info[:3]
                         + ("" if sys.version_info.releaselevel == "final" else
                            {"alpha": "a", "beta": "b", "candidate": "rc"}[sys.version_info.releaselevel]
                            + str(sys.version_info.serial)))
        self.assertTrue(by_ref["runtime"]["cpe"].startswith("cpe:2.3:a:python:python:%d.%d.%d:"
                                                            % sys.version_info[:3]), by_ref["runtime"]["cpe"])
        self.assertEqual(by_ref["deb:libfake1:amd64"]["purl"], "pkg:deb/%s/libfake1@1.0-1?arch=amd64"
                         % manifest.distribution_id())
        self.assertEqual((by_ref["distribution:lic"]["version"], by_ref["distribution:lic"]["purl"]),
                         ("1+local", "pkg:pypi/lic@1%2Blocal"))
        self.assertEqual(by_ref["distribution:lic"]["licenses"], [{"expression": "MIT OR Apache-2.0",
                                                                   "acknowledgement": "declared"}])
        self.assertNotIn("licenses", by_ref["distribution:other"])  # UNKNOWN is none
        # Two distributions of one name, from two sites: each its own bom-ref.
        two = [{"name": "Foo_Bar", "entry": "foo_bar-2.dist-info"}, {"name": "foo-bar", "entry": "foo_bar-1.dist-info"}]
        self.assertEqual(sorted(manifest.distribution_refs(two).values()),
                         ["distribution:foo-bar", "distribution:foo_bar-2.dist-info"])
        text = "BSD\n\n        Copyright (c) someone\n        All rights reserved."
        cases = [((None, None, []), []),
                 ((None, "MIT", ["License :: OSI Approved :: MIT License"]),
                  [{"license": {"name": "MIT", "acknowledgement": "declared"}},
                   {"license": {"name": "License :: OSI Approved :: MIT License", "acknowledgement": "declared"}}]),
                 ((None, text, []), [{"license": {"name": "BSD", "acknowledgement": "declared",
                                                  "text": {"contentType": "text/plain", "content": text}}}])]
        for licence, licences in cases:
            self.assertEqual(manifest.declared_licences(licence), licences, licence)


class CommandLineTest(unittest.TestCase):
    """What the command line gives the checks."""

    def test_check_takes_what_follows_as_its_value(self):
        cases = [
            (["--check", "--version"], ["--version"]),
            (["--check", "-h", "--check=--help", "--chec", "--force"], ["-h", "--help", "--force"]),
            (["--check", "a 'b c'"], ["a 'b c'"]),
        ]
        for args, checks in cases:
            options = command.parse(["assemble.py"] + args + ["launcher", "app", "dest"])
            self.assertEqual((options.check, options.force), (checks, False), args)
        # After '--' everything is a positional argument.
        self.assertEqual(command.check_values_joined(["--", "--check", "x"]), ["--", "--check", "x"])

    def test_arguments_that_do_not_split_are_refused_in_one_line(self):
        for text, message in (("'open", "--check 'open: no closing quotation (ARGS is split as a shell splits it)"),
                              ("a\\", "--check a\\: no escaped character (ARGS is split as a shell splits it)")):
            with self.assertRaises(Refusal) as caught:
                checking.split_arguments(text)
            self.assertEqual(str(caught.exception), message)


class BoundedRunTest(unittest.TestCase):
    """A check's run ends with every process that it started, whatever
    session they are in and whatever they keep open."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    @staticmethod
    def helper(pids, closed=False):
        """Returns code that starts a helper in a session of its own, which
        writes its number into pids and sleeps, and waits until it has."""
        streams = ", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL" if closed else ""
        sleeper = "import os, time; open(%r, 'a').write('%%d\\n' %% os.getpid()); time.sleep(100)" % pids
        return ("import os, subprocess, sys, time\n"
                "subprocess.Popen([sys.executable, '-I', '-c', %r], start_new_session=True%s)\n"
                "while not os.path.exists(%r) or not open(%r).read().endswith('\\n'):\n"
                "    time.sleep(0.01)\n" % (sleeper, streams, pids, pids))

    def test_no_process_outlives_the_run(self):
        cases = [
            # (what the program does, given its helpers' file; its limit;
            # whether it runs out of time)
            ("keeps standard error open", lambda pids: self.helper(pids) + "sys.stderr.write('done\\n')\n", 60, False),
            ("closes its standard streams", lambda pids: self.helper(pids, closed=True), 60, False),
            # The helper's parent ends first: the helper is an orphan.
            ("orphaned", lambda pids: "import subprocess, sys\nsubprocess.run([sys.executable, '-I', '-c', %r])\n"
             % self.helper(pids, closed=True), 60, False),
            ("runs out of time", lambda pids: self.helper(pids) + "time.sleep(100)\n", 1, True),
        ]
        for at, (title, body, limit, timed_out) in enumerate(cases):
            with self.subTest(title):
                program = os.path.join(self.dir.name, "program%d" % at)
                pids = program + ".pids"
                with open(program, "w") as f:
                    f.write("#!%s -I\n%s" % (sys.executable, body(pids)))
                os.chmod(program, 0o755)
                outcome = bounded.run_bounded([program], limit)
                alive = []
                with open(pids) as f:
                    for pid in map(int, f.read().split()):
                        try:
                            os.kill(pid, 9)
                            alive.append(pid)
                        except ProcessLookupError:
                            pass
                self.assertEqual((outcome.timed_out, alive), (timed_out, []))
                if at == 0:
                    self.assertEqual((outcome.status, outcome.errors), (0, "done\n"))


class LoadTrialTest(unittest.TestCase):
    """The startup that the load check runs in the installation: what it
    writes of an application's startup and entry point, under this
    interpreter with the application's directory next on its path."""

    def test_outcomes(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        os.makedirs(top + "/trial")
        shutil.copy(load_check.TRIAL, top + "/trial/__startup__.py")
        init = "def init(): pass\n"
        cases = [
            # (the application's files, the entry point, what is written)
            ({"__startup__.py": init}, [], ["loaded"]),
            ({"__startup__.py": "import nosuch\n" + init}, [],
             ["failed", "ModuleNotFoundError", "No module named 'nosuch'", "nosuch", "APP/__startup__.py", "1"]),
            ({"__startup__.py": init, "pkg/__init__.py": ""}, ["pkg"], ["loaded"]),
            ({"__startup__.py": "import importlib\nimportlib.import_module('nosuch')\n" + init}, [],
             ["failed", "ModuleNotFoundError", "No module named 'nosuch'", "nosuch", "APP/__startup__.py", "2"]),
            ({"__startup__.py": init, "pkg/__init__.py": "", "cli.py": "\n\nfrom pkg import gone\n"}, ["cli", "main"],
             ["failed", "ImportError", "cannot import name 'gone' from 'pkg' (APP/pkg/__init__.py)", "pkg.gone",
              "APP/cli.py", "3"]),
            ({"__startup__.py": init, "pkg/__init__.py": "try:\n    import yaml\nexcept ImportError as e:\n"
                                                          "    raise RuntimeError('needs yaml') from e\n"}, ["pkg"],
             ["failed", "RuntimeError", "needs yaml", "yaml", "APP/pkg/__init__.py", "4"]),
            ({"__startup__.py": init, "pkg/__init__.py": "class A:\n    pass\n"}, ["pkg", "A", "main"],
             ["failed", "AttributeError", "type object 'A' has no attribute 'main'", "", "", ""]),
            ({"__startup__.py": "def run(): pass\n"}, [],
             ["failed", "AttributeError", "module '__startup__' has no attribute 'init'", "", "", ""]),
            # A startup that does its work while it is imported.
            ({"__startup__.py": "import sys\nsys.exit(0)\n"}, [], ["loaded"]),
            ({"__startup__.py": "import sys\nsys.exit(3)\n"}, [],
             ["failed", "SystemExit", "the import ended the process with status 3", "", "APP/__startup__.py", "2"]),
        ]
        for at, (files, target, expected) in enumerate(cases):
            with self.subTest(files=files, target=target):
                app = "%s/app%d" % (top, at)
                make_tree(app, files)
                result = "%s/result%d" % (top, at)
                code = ("import sys\nsys.path[:0] = [%r, %r]\nsys.argv = ['tool', %r] + %r\nimport __startup__\n"
                        % (top + "/trial", app, result, target))
                done = subprocess.run([sys.executable, "-I", "-S", "-c", code], stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
                with open(result, encoding="utf-8") as f:
                    self.assertEqual(f.read().split("\0"), [e.replace("APP", app) for e in expected])


class LoadJudgeTest(unittest.TestCase):
    """The load check's one line, from what the trial wrote or how its run
    ended."""

    def test_lines(self):
        view = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, view)
        what = "the entry point tool"
        found = ["failed", "ModuleNotFoundError", "No module named 'yaml'", "yaml", view + "/lib/app/tool/cli.py", "3"]
        cases = [
            # (what the trial wrote, or None; status; timed out; left out;
            # the line, or None for none)
            (["loaded"], 0, False, set(), None),
            (found, 0, False, set(),
             "the entry point tool does not load: ModuleNotFoundError: No module named 'yaml' (lib/app/tool/cli.py, "
             "line 3)"),
            (found, 0, False, {"yaml.cyaml", "yaml"},
             "the entry point tool does not load: ModuleNotFoundError: No module named 'yaml' (lib/app/tool/cli.py, "
             "line 3); --include yaml brings it"),
            (None, -11, False, set(), "the entry point tool did not load: the run was killed by SIGSEGV while it "
                                      "loaded (Fatal Python error: Segmentation fault)"),
            (None, 1, False, set(), "the entry point tool did not load: the run ended with status 1 while it loaded "
                                    "(Fatal Python error: Segmentation fault)"),
            (None, -9, True, set(), "the entry point tool did not load within 60 seconds"),
        ]
        for written, status, timed_out, dropped, expected in cases:
            with self.subTest(written=written, status=status):
                result = os.path.join(view, "result")
                if os.path.exists(result):
                    os.remove(result)
                if written is not None:
                    with open(result, "w") as f:
                        f.write("\0".join(written))
                outcome = bounded.Outcome(status, "Fatal Python error: Segmentation fault\n\n", timed_out)
                try:
                    load_check.judge(outcome, result, view, what, dropped)
                    got = None
                except Refusal as e:
                    got = str(e)
                self.assertEqual(got, expected)


if __name__ == "__main__":
    unittest.main()
