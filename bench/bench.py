"""bench.py PEAK_RSS ARCHIVE_PYTHON LAUNCHER [OTHER_LAUNCHER [LABEL]]: start-up figures
of the launcher beside those of its runtime's own interpreter. Run it with that
interpreter.

Measures, in one run:
  (a) the launcher running an empty application (encodings in lib_dir),
  (b) this interpreter doing `-I -S -c pass`, and
  (c) ARCHIVE_PYTHON (the runtime's own main linked with the launcher's
      archive) doing the same, with the same text encoding as the launcher
      (UTF-8 mode as the runtime chooses it, on by default from 3.15):
      callgrind instruction counts, wall-clock medians, peak resident memory;
  the launcher's own instructions before the runtime is initialised;
  an application importing about a hundred standard modules from the stored
  archive and from a directory;
  the hello example assembled in each layout, and with unused archive
  members (their cost each), against this interpreter running it from its
  sources;
  the empty application and the hello example as one file (--layout
  onefile) and the hello example with --only-used, against the same
  assembled in the default layout, with the sizes of the two last;
  a real application, this interpreter's own pip doing `--version`, assembled
  in each layout (one file and --only-used included), against this interpreter and ARCHIVE_PYTHON running the
  same tree from its sources (skipped, with the reason, without a pip);
  seven of the system's applications (APPLICATIONS) packaged from the site
  this interpreter imports them from with --entry-point NAME, in the default
  layout with and without --only-used, as one file and in the archive layout
  (both with --only-used), doing `--version` against `python3.X -I
  /usr/bin/NAME --version` (instructions only; each skipped, with the reason,
  where the script does not run or the assembly fails).
With OTHER_LAUNCHER, (a) is measured for that build too (for comparing two
builds of the launcher, such as with and without hardening, or one linked for
an older glibc and one for the build machine's), under LABEL if given.
"""

import importlib.util
import os
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ASSEMBLE = os.path.join(HERE, "..", "tools", "assemble.py")
EXAMPLE = os.path.join(HERE, "..", "examples", "hello")
# What every installation carries beside the standard library, and the
# example imports.
MULTIPROCESSING = os.path.join(HERE, "..", "tools", "pylaunch_packager", "installed", "pylaunch_multiprocessing.py")
PADDING = 2000
WALL_RUNS = 41
# The system's applications: (NAME, the arguments that show its version).
APPLICATIONS = (("http", ["--version"]), ("yamllint", ["--version"]), ("pygmentize", ["-V"]), ("black", ["--version"]),
                ("borg", ["--version"]), ("pip", ["--version"]), ("sphinx-build", ["--version"]))
# Their layouts: (key, label, the assembler's options).
APPLICATION_LAYOUTS = (("d", "default layout", ()), ("u", "--only-used", ("--only-used",)),
                       ("o", "one file", ("--only-used", "--layout", "onefile")),
                       ("w", "archive layout", ("--only-used", "--layout", "archive")))
PEAK_RSS = None  # the peak_rss helper, given on the command line
ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}

CANDIDATE_MODULES = """
abc argparse ast base64 bisect calendar cmd code codecs codeop collections
collections.abc colorsys compileall concurrent.futures configparser contextlib
contextvars copy copyreg csv dataclasses datetime decimal difflib dis email
email.message email.parser email.policy enum filecmp fileinput fnmatch
fractions ftplib functools getopt gettext glob graphlib gzip hashlib heapq hmac
html html.parser http http.client http.cookies imaplib inspect io ipaddress
json keyword linecache locale logging logging.handlers lzma mailbox mimetypes
netrc numbers opcode operator optparse os pathlib pickle pkgutil platform
plistlib poplib pprint queue quopri random re reprlib sched secrets selectors
shelve shlex shutil signal smtplib socket socketserver statistics string
stringprep struct subprocess symtable tarfile tempfile textwrap threading
timeit token tokenize trace traceback types typing urllib.parse urllib.request
uuid warnings wave weakref xml.dom.minidom xml.etree.ElementTree zipfile
zipimport zoneinfo
""".split()


def importable_modules(count):
    """Returns the first count candidates that this interpreter imports."""
    probe = ("import importlib, sys\n"
             "for m in sys.argv[1:]:\n"
             "    try: importlib.import_module(m); print(m)\n"
             "    except Exception: pass\n")
    out = subprocess.run([sys.executable, "-I", "-S", "-c", probe] + CANDIDATE_MODULES,
                         capture_output=True, text=True, check=True).stdout.split()
    return out[:count]


def run_measured(argv, executable):
    """Runs once through peak_rss; returns (wall seconds, peak resident KiB)."""
    start = time.perf_counter()
    proc = subprocess.run([PEAK_RSS, executable, *argv], env=ENV, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    err = proc.stderr.decode(errors="replace")
    if proc.returncode != 0:
        sys.exit(f"{argv} failed with status {proc.returncode}: {err}")
    return wall, int(err.rsplit("peak_rss_kib=", 1)[1])


def wall_and_memory(argv, executable):
    runs = [run_measured(argv, executable) for _ in range(WALL_RUNS)]
    return statistics.median(w for w, _ in runs), max(m for _, m in runs)


def callgrind(argv, executable, workdir, split_at_initialisation=False):
    """Returns (total instructions, instructions from main up to the runtime's
    initialisation or None)."""
    out = os.path.join(workdir, "callgrind.out")
    for old in os.listdir(workdir):
        if old.startswith("callgrind.out"):
            os.remove(os.path.join(workdir, old))
    extra = ["--dump-before=main", "--dump-before=Py_PreInitialize"] if split_at_initialisation else []
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *extra,
                    executable, *argv[1:]], env=ENV, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    parts = sorted(p for p in os.listdir(workdir) if p.startswith("callgrind.out"))
    totals = {}
    for p in parts:
        with open(os.path.join(workdir, p)) as f:
            m = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
            totals[p] = int(m.group(1)) if m else 0
    total = sum(totals.values())
    launcher_own = totals.get("callgrind.out.2") if split_at_initialisation else None
    return total, launcher_own


def make_installation(launcher, top, startup, archive):
    """An installation at top/app: the launcher and lib with encodings (and
    the whole pure standard library when archive is set, stored in
    library.zip; otherwise lib_dir links the interpreter's library
    directory through library.dat)."""
    app_src = os.path.join(top, "src")
    os.makedirs(app_src, exist_ok=True)
    with open(os.path.join(app_src, "__startup__.py"), "w") as f:
        f.write(startup)
    dest = os.path.join(top, "app")
    if archive:
        subprocess.run([sys.executable, "-I", ASSEMBLE, "--layout", "archive", launcher, app_src, dest, "app"],
                       check=True, stdout=subprocess.DEVNULL)
    else:
        lib = os.path.join(dest, "lib")
        os.makedirs(lib)
        shutil.copy2(launcher, os.path.join(dest, "app"))
        shutil.copy2(os.path.join(app_src, "__startup__.py"), lib)
        stdlib = sysconfig.get_paths()["stdlib"]
        os.symlink(stdlib, os.path.join(lib, "stdlib"))
        with open(os.path.join(lib, "library.dat"), "w") as f:
            f.write("stdlib")
        dynload = sysconfig.get_config_var("DESTSHARED")
        for so in os.listdir(dynload):
            os.symlink(os.path.join(dynload, so), os.path.join(lib, so))
    exe = os.path.join(dest, "app")
    run_measured([exe], exe)  # compiles what the importer caches
    return exe


def assemble_example(launcher, top, label, options=(), padding=0):
    """The hello example assembled with options, its archive holding padding
    unused members more; returns its command line."""
    src = os.path.join(top, label, "src")
    shutil.copytree(EXAMPLE, src)
    if padding:
        os.makedirs(os.path.join(src, "padding"))
    for i in range(padding):
        with open(os.path.join(src, "padding", "member%05d.txt" % i), "w") as f:
            f.write("unused\n")
    dest = os.path.join(top, label, "app")
    subprocess.run([sys.executable, "-I", ASSEMBLE, *options, launcher, src, dest, "hello"],
                   check=True, stdout=subprocess.DEVNULL)
    exe = os.path.join(dest, "hello")
    run_measured([exe, "Ada", "Lovelace"], exe)
    return [exe, "Ada", "Lovelace"]


def pip_tree(top):
    """Returns (APP_DIR holding a copy of this interpreter's own pip package
    and a __startup__ that runs its command line, None), or (None, the reason
    when there is no pip to copy)."""
    spec = importlib.util.find_spec("pip")
    if spec is None or not spec.submodule_search_locations:
        return None, f"{sys.executable} has no pip"
    src = os.path.join(top, "pip-app", "src")
    shutil.copytree(spec.submodule_search_locations[0], os.path.join(src, "pip"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    with open(os.path.join(src, "__startup__.py"), "w") as f:
        f.write("def init(): pass\n"
                "def run(): from pip._internal.cli.main import main; main()\n")
    return src, None


def assemble_tree(launcher, src, dest, argv, options=()):
    """The application tree src assembled at dest with options; returns its
    command line, the launcher followed by argv."""
    subprocess.run([sys.executable, "-I", ASSEMBLE, *options, launcher, src, dest, "app"],
                   check=True, stdout=subprocess.DEVNULL)
    exe = os.path.join(dest, "app")
    run_measured([exe, *argv], exe)
    return [exe, *argv]


def installation_size(exe):
    """Returns (bytes, files) of the installation whose launcher is exe:
    everything in its directory."""
    size = files = 0
    for top, _, names in os.walk(os.path.dirname(exe)):
        for name in names:
            size += os.lstat(os.path.join(top, name)).st_size
            files += 1
    return size, files


def application_site(name):
    """Returns (the directory of this interpreter's search path whose
    distribution declares the console script name, None), or (None, the
    reason)."""
    script = os.path.join("/usr/bin", name)
    if not os.path.isfile(script):
        return None, f"no {script}"
    import importlib.metadata
    for dist in importlib.metadata.distributions():
        if any(e.group == "console_scripts" and e.name == name for e in dist.entry_points):
            return str(dist.locate_file("")), None
    return None, "no distribution on the search path declares it"


def applications(launcher, top, measure, rows):
    """Measures APPLICATIONS; returns {name: the reason it was skipped}."""
    skipped = {}
    for name, args in APPLICATIONS:
        site, reason = application_site(name)
        script = [sys.executable, "-I", os.path.join("/usr/bin", name), *args]
        if site and subprocess.run(script, env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL).returncode != 0:
            site, reason = None, f"{' '.join(script)} fails"
        if not site:
            skipped[name] = reason
            continue
        measure("A" + name, "(%s) python%d.%d -I /usr/bin/%s" % ((name,) + sys.version_info[:2] + (name,)), script,
                instructions_only=True)
        for key, label, options in APPLICATION_LAYOUTS:
            dest = os.path.join(top, "applications", name + "-" + key)
            made = subprocess.run([sys.executable, "-I", ASSEMBLE, "--site-packages", site, "--entry-point", name,
                                   *options, launcher, "-", dest], capture_output=True, text=True)
            exe = os.path.join(dest, name)
            if made.returncode != 0:
                last = (made.stderr.strip().splitlines() or ["status %d" % made.returncode])[-1]
                skipped[f"{name}, {label}"] = f"the assembly fails: {last}"
                continue
            ran = subprocess.run([exe, *args], env=ENV, stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if ran.returncode != 0:
                last = (ran.stderr.strip().splitlines() or ["status %d" % ran.returncode])[-1]
                skipped[f"{name}, {label}"] = f"the installation fails: {last}"
                continue
            measure(name + "-" + key, f"{name} {' '.join(args)}, --entry-point, {label}", [exe, *args],
                    instructions_only=True)
    return skipped


def tree_from_source(python, src, argv):
    """python running the application tree src from its sources, bytecode
    cached; returns the command line."""
    line = [python, "-I", "-S", "-c",
            "import sys; sys.path.insert(0, %r); import __startup__ as s; s.init(); s.run()" % src, *argv]
    run_measured(line, python)
    return line


def example_from_source(top):
    """The runtime's own interpreter running the hello example from a copy of
    its source tree, bytecode cached; returns the command line."""
    src = os.path.join(top, "source", "hello")
    shutil.copytree(EXAMPLE, src)
    shutil.copy(MULTIPROCESSING, src)
    argv = [sys.executable, "-I", "-S", "-c",
            "import sys; sys.path.insert(0, %r); import __startup__ as s; s.init(); s.run()" % src,
            "Ada", "Lovelace"]
    run_measured(argv, argv[0])
    return argv


def make_empty(launcher, top):
    dest = os.path.join(top, "empty")
    lib = os.path.join(dest, "lib")
    os.makedirs(lib)
    shutil.copy2(launcher, os.path.join(dest, "app"))
    shutil.copytree(os.path.join(sysconfig.get_paths()["stdlib"], "encodings"),
                    os.path.join(lib, "encodings"), ignore=shutil.ignore_patterns("__pycache__"))
    with open(os.path.join(lib, "__startup__.py"), "w") as f:
        f.write("def init():\n    pass\n\n\ndef run():\n    pass\n")
    exe = os.path.join(dest, "app")
    run_measured([exe], exe)  # writes the bytecode caches of encodings
    return exe


def main(argv):
    global PEAK_RSS
    if len(argv) not in (4, 5, 6):
        sys.exit(__doc__)
    PEAK_RSS = os.path.abspath(argv.pop(1))
    archive_python = os.path.abspath(argv.pop(1))
    launcher = os.path.abspath(argv[1])
    other = os.path.abspath(argv[2]) if len(argv) >= 3 else None
    other_label = argv[3] if len(argv) == 4 else "other launcher"
    python = sys.executable
    rows = {}
    with tempfile.TemporaryDirectory(prefix="pylaunch-bench-") as top:
        work = os.path.join(top, "callgrind")
        os.makedirs(work)

        def measure(key, name, argv, split=False, instructions_only=False):
            ir, own = callgrind(argv, argv[0], work, split_at_initialisation=split)
            wall, rss = (None, None) if instructions_only else wall_and_memory(argv, argv[0])
            rows[key] = (name, ir, wall, rss, own, argv[0])

        measure("a", "(a) launcher, empty application", [make_empty(launcher, top)], split=True)
        measure("b", "(b) python%d.%d -I -S -c pass" % sys.version_info[:2], [python, "-I", "-S", "-c", "pass"])
        measure("c", "(c) same archive, runtime's own main", [archive_python, "-I", "-S", "-c", "pass"])
        if other:
            measure("o", f"(a') {other_label}, empty application",
                    [make_empty(other, os.path.join(top, "other"))])

        modules = importable_modules(100)
        startup = ("import importlib\n\n\ndef init():\n    pass\n\n\ndef run():\n"
                   f"    for name in {modules!r}:\n        importlib.import_module(name)\n")
        measure("z", f"{len(modules)} modules from the stored archive",
                [make_installation(launcher, os.path.join(top, "zip"), startup, archive=True)])
        measure("d", f"{len(modules)} modules from a directory",
                [make_installation(launcher, os.path.join(top, "dir"), startup, archive=False)])

        # The example as the assembler lays it out, against the runtime's
        # own interpreter running it from its sources.
        measure("h", "hello example, default layout", assemble_example(launcher, top, "default"))
        measure("w", "hello example, whole-archive layout",
                assemble_example(launcher, top, "whole", ["--layout", "archive"]))
        measure("k", "hello example, sources kept", assemble_example(launcher, top, "kept", ["--keep-sources"]))
        measure("p", f"hello example, whole-archive layout, {PADDING} unused members",
                assemble_example(launcher, top, "padded", ["--layout", "archive"], padding=PADDING))
        empty_src = os.path.join(top, "empty-app")
        os.makedirs(empty_src)
        with open(os.path.join(empty_src, "__startup__.py"), "w") as f:
            f.write("def init():\n    pass\n\n\ndef run():\n    pass\n")
        measure("e", "empty application, default layout",
                assemble_tree(launcher, empty_src, os.path.join(top, "empty-default"), []))
        measure("eo", "empty application, one file",
                assemble_tree(launcher, empty_src, os.path.join(top, "empty-onefile"), [], ("--layout", "onefile")))
        measure("ho", "hello example, one file", assemble_example(launcher, top, "onefile", ["--layout", "onefile"]))
        measure("hu", "hello example, --only-used", assemble_example(launcher, top, "used", ["--only-used"]))
        sizes = {key: installation_size(rows[key][-1]) for key in ("h", "hu")}
        measure("s", "(s) python%d.%d -I -S running hello from its sources" % sys.version_info[:2],
                example_from_source(top))

        # A real application: several hundred modules and some data files.
        pip_src, pip_skipped = pip_tree(top)
        if pip_src:
            for key, label, options in (("pd", "default layout", ()), ("pw", "whole-archive layout", ("--layout", "archive")),
                                        ("pk", "sources kept", ("--keep-sources",)),
                                        ("po", "one file", ("--layout", "onefile")),
                                        ("pu", "--only-used", ("--only-used",))):
                measure(key, f"pip --version, {label}",
                        assemble_tree(launcher, pip_src, os.path.join(top, "pip-app", key), ["--version"], options))
            measure("ps", "(ps) python%d.%d -I -S running pip from its sources" % sys.version_info[:2],
                    tree_from_source(python, pip_src, ["--version"]))
            measure("pc", "(pc) the same, runtime's own main, same archive",
                    tree_from_source(archive_python, pip_src, ["--version"]))
            sizes.update({key: installation_size(rows[key][-1]) for key in ("pd", "pu")})
        skipped_applications = applications(launcher, top, measure, rows)

    print(f"runtime: {python} ({sys.version.split()[0]}), launcher: {launcher}")
    width = max(42, max(len(name) for name, *_ in rows.values()))
    print(f"| {'case':{width}} | {'instructions':>13} | {'wall median':>11} | {'peak RSS':>10} |")
    print(f"|{'-' * (width + 2)}|{'-' * 14}:|{'-' * 12}:|{'-' * 11}:|")
    for name, ir, wall, rss, *_ in rows.values():
        if wall is None:
            print(f"| {name:{width}} | {ir:13,} | {'':>11} | {'':>10} |")
        else:
            print(f"| {name:{width}} | {ir:13,} | {wall * 1000:8.2f} ms | {rss:6,} KiB |")

    def ratio(x, y):
        (_, x_ir, x_wall, x_rss, *_), (_, y_ir, y_wall, y_rss, *_) = rows[x], rows[y]
        return f"{x}/{y} instructions: {x_ir / y_ir:.3f}   wall: {x_wall / y_wall:.3f}   peak RSS: {x_rss / y_rss:.3f}"
    print(ratio("a", "b"))
    print(ratio("a", "c"))
    _, a_ir, _, _, own_ir, _ = rows["a"]
    print(f"launcher's own steps before initialisation: {own_ir:,} instructions, {100 * own_ir / a_ir:.2f}% of (a)")
    if other:
        print(ratio("a", "o"))
    print(ratio("h", "s"))
    print(ratio("w", "s"))
    print(ratio("k", "s"))
    print(ratio("eo", "e"))
    print(ratio("ho", "h"))
    print(ratio("hu", "h"))
    print(f"per unused archive member: {(rows['p'][1] - rows['w'][1]) / PADDING:,.0f} instructions")
    if pip_skipped:
        print(f"pip --version: skipped, {pip_skipped}")
    else:
        print(ratio("po", "pd"))
        for key in ("pd", "pw", "pk"):
            print(ratio(key, "ps"))
        for key in ("pd", "pw", "pk"):
            print(ratio(key, "pc"))
        print(ratio("pu", "pd"))
    for name, _ in APPLICATIONS:
        if "A" + name in rows:
            print(f"{name} of (%s) instructions:" % name, "   ".join(
                f"{label} {rows[name + '-' + key][1] / rows['A' + name][1]:.3f}"
                for key, label, _ in APPLICATION_LAYOUTS if name + "-" + key in rows))
    for name, reason in skipped_applications.items():
        print(f"{name}: skipped, {reason}")
    for key, (size, files) in sizes.items():
        print(f"size of {rows[key][0]}: {size / 1048576:.1f} MiB in {files:,} files")

if __name__ == "__main__":
    main(sys.argv)
