"""Packages an application with the launcher into an installation to ship.

    python3.X tools/assemble.py [options] LAUNCHER APP_DIR DEST [NAME]

Packages an application, from APP_DIR or an entry point, with the
distributions it needs into an installation to ship. Run it with the
interpreter the launcher was built with; it checks that first. APP_DIR holds
__startup__.py and the rest of the application (or, with --entry-point, no
__startup__.py, or is - for none). APP_DIR may also be a script (a file),
which runs as python SCRIPT ARGS runs it, with the modules beside it that it
imports; or a project, whose pyproject.toml has a [project] table: its own
packages are taken from it (src/ or flat), --entry-point also finds the
names of its [project.scripts], and its [tool.pylaunch] table may give any
option below by its long name (entry-point = "tool", only-used = true,
site-packages = ["venv"]; the command line wins), so that LAUNCHER . DEST
is the whole command. DEST must not exist or be empty. In the default
layout it writes:

  DEST/NAME             LAUNCHER, stripped
  DEST/lib/library.dat  "app.d", without a newline
  DEST/lib/app.d/       the application: its modules compiled to bytecode
                        without their sources, every other file as it is,
                        and the pure Python distributions with their metadata
  DEST/lib/             the standard library compiled to bytecode with its
                        data files, the runtime's extension modules,
                        pylaunch_multiprocessing, pylaunch_paths,
                        pylaunch_collector, pylaunch_frame_names (with
                        --entry-point or a script also
                        pylaunch_console_script), and
                        every package that holds an extension module,
                        compiled, as a directory

With --layout onefile, DEST holds only NAME: the launcher with all of that
inside it, imported from memory and never unpacked.

Before it reports success, it loads the entry point inside the finished
installation, in a child process, calling nothing (--no-load-check skips
that). At the end it prints what went where, with sizes, and the shared
libraries that the installation still takes from the system.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile

from .build import assemble
from .checking import check_runs, split_arguments
from .destinations.directory import make_dirs
from .destinations.tarball import archive_installation, check_suffix, member_time
from .elf_tools import shared_libraries
from .launcher_copy import copy_launcher
from .manifest import check_manifest, write_manifest
from .refusal import Interrupted, Refusal, shown
from .runtime import check_runtime
from .sources import entry_point, project, script, site_packages
from .staging import interrupted, place
from .summary import print_summary, size_text
from .trees import inside


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="assemble.py", usage=__doc__.split("\n\n")[1].strip(),
        description=__doc__.split("\n\n", 2)[2].strip(), formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Every installation holds the module pylaunch_multiprocessing: a startup's init\n"
               "that calls pylaunch_multiprocessing.handle() first runs there the children that\n"
               "multiprocessing starts (spawn, forkserver, ProcessPoolExecutor).\n"
               "docs/packager.md describes each option.")
    parser.add_argument("launcher", metavar="LAUNCHER", help="the built launcher, build/pylaunch")
    parser.add_argument("app_dir", metavar="APP_DIR",
                        help="the application: __startup__.py and the rest; - for none, with --entry-point; "
                             "a script; a project with its pyproject.toml")
    parser.add_argument("dest", metavar="DEST", help="the installation to make; must not exist or be empty")
    parser.add_argument("name", metavar="NAME", nargs="?",
                        help="the executable's name in DEST (default: APP_DIR's name, the entry point's, or the "
                             "script's without .py)")
    # Where the application and the standard library go.
    parser.add_argument("--layout", choices=("default", "archive", "onefile"), default="default", type=layout_name,
                        help="default: the application in lib/app.d, the standard library in lib; archive: "
                             "both in lib/library.zip; onefile: DEST holds only NAME, the launcher with "
                             "everything else inside it, run from memory and never unpacked")
    parser.add_argument("--keep-sources", action="store_true",
                        help="the application as its sources with their bytecode, so that tracebacks show its "
                             "lines")
    parser.add_argument("--entry-point", metavar="SPEC",
                        help="generates __startup__, which calls SPEC (module:function or a console script's "
                             "name, also of a project's [project.scripts]) as a console script does")
    # What else the application needs.
    parser.add_argument("--site-packages", action="append", default=[], metavar="DIR",
                        help="the distributions installed in DIR, with their metadata, or in a virtual "
                             "environment DIR (repeatable; the first DIR wins)")
    parser.add_argument("--distribution", action="append", default=[], metavar="NAME",
                        help="only that distribution (NAME[extra,...]) of the DIRs and what it requires "
                             "(repeatable)")
    parser.add_argument("--bundle-libraries", action="store_true",
                        help="copies the shared libraries that the extension modules need into DEST/lib")
    parser.add_argument("--portable", action="store_true",
                        help="runs wherever the launcher runs (glibc 2.17 and later): libraries bundled, ELF "
                             "objects retargeted")
    parser.add_argument("--with-tests", action="store_true",
                        help="also the runtime's test packages and test-only extension modules (and, with "
                             "--only-used, the distributions' tests)")
    # Only what the application uses.
    parser.add_argument("--only-used", action="store_true",
                        help="only the modules that the startup reaches through their imports, the "
                             "distributions that provide them and the libraries those need")
    parser.add_argument("--include", action="append", default=[], metavar="NAME",
                        help="with --only-used, also the module or package NAME, whole (repeatable)")
    parser.add_argument("--exclude", action="append", default=[], metavar="NAME",
                        help="with --only-used, never the module or package NAME (repeatable)")
    parser.add_argument("--why", action="append", default=[], metavar="NAME",
                        help="with --only-used, says after the summary which chain of imports from the startup "
                             "brought the module or distribution NAME in, or which rule left it out (repeatable)")
    parser.add_argument("--check", action="append", default=[], metavar="ARGS",
                        help="runs the installation once with ARGS (split as a shell does; --check --version "
                             "works too), on a copy, and refuses it when that run ends with a traceback "
                             "(repeatable)")
    parser.add_argument("--no-load-check", dest="load_check", action="store_false",
                        help="does not load the entry point inside the finished installation before reporting "
                             "success: for an installation that cannot load here but will where it runs (an "
                             "extension module that needs a library or a processor that only that machine "
                             "has)")
    # What is shipped: the launcher's copy, and an archive of the whole.
    parser.add_argument("--keep-debug", action="store_true",
                        help="copies the launcher as built; without it, through strip --strip-debug ($STRIP, "
                             "else strip)")
    parser.add_argument("--archive", metavar="PATH",
                        help="also writes the installation into PATH, a .tar.gz or .tar.xz, the same bytes "
                             "on every run")
    parser.add_argument("--manifest", metavar="FILE",
                        help="also writes FILE, the installation's account as CycloneDX JSON: the launcher, the "
                             "runtime, every distribution with its version and declared licence, every file "
                             "with its SHA-256 and where it came from; the same bytes on every run")
    parser.add_argument("--force", action="store_true",
                        help="replaces a DEST that exists and is not empty (and an existing archive PATH or "
                             "manifest FILE)")
    options = parser.parse_args(check_values_joined(argv[1:]))
    # What a project's [tool.pylaunch] may set: the options by their long names.
    options.option_table = {
        a.option_strings[-1][2:]: (a.dest, a.default, "flag" if a.nargs == 0 else
                                   "list" if isinstance(a.default, list) else "value", a.choices)
        for a in parser._actions if a.option_strings and a.option_strings[-1].startswith("--")
        and a.dest not in ("help", "force")}
    conflict = conflicting(options)
    if conflict:
        parser.error(conflict)
    # A file as APP_DIR is a script, which runs as __main__.
    options.script = options.app_dir if options.app_dir != "-" and os.path.isfile(options.app_dir) else None
    return options


def conflicting(options):
    """Returns what is wrong with the options together, or None; sets
    bundle_libraries for --portable."""
    options.bundle_libraries = options.bundle_libraries or options.portable
    if options.keep_sources and options.layout == "archive":
        return "--keep-sources puts the application beside the standard library, which --layout archive keeps in the archive"
    if options.keep_sources and options.layout == "onefile":
        return "--keep-sources puts the application's sources on disk, and --layout onefile keeps nothing there"
    if options.distribution and not options.site_packages:
        return "--distribution names a distribution of the --site-packages DIRs"
    if (options.include or options.exclude) and not options.only_used:
        return "--include and --exclude choose among what --only-used leaves out"
    if options.why and not options.only_used:
        return "--why tells what --only-used shipped or left out"
    return None


def check_values_joined(args):
    """Returns args with each --check VALUE (or an abbreviation of --check)
    given as --check=VALUE, so that a VALUE that starts with '-' is taken as
    its value rather than as an option; args after '--' are left alone."""
    joined = []
    at = 0
    while at < len(args):
        arg = args[at]
        if arg == "--":
            return joined + args[at:]
        if len(arg) >= 3 and "--check".startswith(arg) and at + 1 < len(args):
            joined.append("--check=" + args[at + 1])
            at += 2
            continue
        joined.append(arg)
        at += 1
    return joined


def layout_name(text):
    """Returns the layout that text names; split, the default layout's
    earlier name, still names it, for command lines written before."""
    return "default" if text == "split" else text


def installation_name(options):
    """Returns NAME, or what it defaults to."""
    if options.name:
        return options.name
    if options.entry_point is not None and (options.app_dir == "-" or options.project):
        return entry_point.default_name(options.entry_point)
    if options.script is not None:
        return script.default_name(options.app_dir)
    return os.path.basename(os.path.abspath(options.app_dir))


def check_places(options, dest, name):
    """Refuses what would make the installation anywhere else than a fresh
    DEST, or read what it writes."""
    if options.entry_point is not None:
        entry_point.check_spec(options.entry_point)
    if "/" in name or name in ("", ".", "..", "lib"):
        raise Refusal("%s cannot name the application in DEST; give another NAME" % shown(name))
    if options.script is not None:
        if options.entry_point is not None:
            raise Refusal("%s is a script, which runs as __main__, and --entry-point names another entry point; "
                          "give one of them" % shown(options.app_dir))
    elif options.app_dir == "-":
        if options.entry_point is None:
            raise Refusal("APP_DIR - (no application directory) needs --entry-point")
    elif options.entry_point is not None:
        if os.path.lexists(os.path.join(options.app_dir, "__startup__.py")):
            raise Refusal("%s holds a __startup__.py of its own, and --entry-point generates one; give one of them"
                          % shown(options.app_dir))
        if not os.path.isdir(options.app_dir):
            raise Refusal("%s is not a directory" % shown(options.app_dir))
    elif not os.path.isfile(os.path.join(options.app_dir, "__startup__.py")) and options.project:
        raise Refusal("%s holds no __startup__.py, and no --entry-point names one of its [project.scripts] (%s)"
                      % (shown(options.app_dir), ", ".join(shown(n) for n in sorted(options.project["scripts"]))
                         or "it declares none"))
    elif not os.path.isfile(os.path.join(options.app_dir, "__startup__.py")):
        raise Refusal("%s holds no __startup__.py" % shown(options.app_dir))
    options.site_packages = [site_packages.site_of(site) for site in options.site_packages]
    for site in options.site_packages:
        if not os.path.isdir(site):
            raise Refusal("%s is not a directory" % shown(site))
    if os.path.islink(dest):
        raise Refusal("%s is a symbolic link; name the directory itself" % shown(dest))
    if os.path.lexists(dest) and not os.path.isdir(dest):
        raise Refusal("%s exists and is not a directory" % shown(dest))
    if os.path.isdir(dest) and os.listdir(dest) and not options.force:
        raise Refusal("%s exists and is not empty; --force replaces it" % shown(dest))
    real_dest = os.path.join(os.path.realpath(os.path.dirname(dest)), os.path.basename(dest))
    # Of a script's directory only the script and the modules it imports are
    # read, of a project's only its own packages.
    read = project.own_trees(options.project) if options.project else [options.app_dir]
    for tree in [t for t in read if t != "-"] + options.site_packages:
        if inside(real_dest, os.path.realpath(tree)) or inside(os.path.realpath(tree), real_dest):
            raise Refusal("%s and %s overlap" % (shown(dest), shown(tree)))
    if options.archive is not None:
        check_archive(options, real_dest)
    if options.manifest is not None:
        check_manifest(options, check_written_file(options, real_dest, options.manifest, "manifest"))


def check_archive(options, real_dest):
    """Refuses an archive PATH that could not be written as asked, or would
    land in DEST or in a tree that is read."""
    check_suffix(options.archive)
    check_written_file(options, real_dest, options.archive, "archive")


def check_written_file(options, real_dest, path, what):
    """Refuses a file path, written beside DEST as what ("archive",
    "manifest"), that could not be written as asked, or would land in DEST
    or in a tree that is read, and a SOURCE_DATE_EPOCH that is no time;
    returns path's real place."""
    member_time(os.environ)
    if os.path.islink(path):
        raise Refusal("%s is a symbolic link; name the %s itself" % (shown(path), what))
    if os.path.lexists(path) and not os.path.isfile(path):
        raise Refusal("%s exists and is not a regular file" % shown(path))
    if os.path.lexists(path) and not options.force:
        raise Refusal("%s exists; --force replaces it" % shown(path))
    real = os.path.join(os.path.realpath(os.path.dirname(os.path.abspath(path))), os.path.basename(path))
    read = project.own_trees(options.project) if getattr(options, "project", None) else [options.app_dir]
    for tree in [real_dest] + [t for t in read if t != "-"] + options.site_packages:
        if inside(real, os.path.realpath(tree)):
            raise Refusal("%s is inside %s" % (shown(path), shown(tree)))
    return real


def written_beside(path, caught):
    """Returns the name of a new empty file beside path, made while the
    signals caught are held, so that an interruption finds it named; the
    caller removes it or moves it to path."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    signal.pthread_sigmask(signal.SIG_BLOCK, caught)
    fd, made = tempfile.mkstemp(prefix=".writing-", suffix="-" + os.path.basename(path), dir=os.path.dirname(path))
    os.close(fd)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, caught)
    return made


def main(argv, assemble=assemble):
    """Runs the command line argv; assemble(options, staging, name, suffixes)
    writes the installation into the staging directory and returns its plan.
    Ends the process with status 1 on a refusal, or by the signal that
    interrupted it."""
    options = parse(argv)
    dest = os.path.abspath(options.dest)
    staging = archived = manifested = None
    caught = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    for signum in caught:
        signal.signal(signum, interrupted)
    try:
        # A project's options first: they may name the entry point, and NAME after it.
        options.project = None if options.script else project.read(options.app_dir)
        if options.project:
            project.configure(options, options.project, options.option_table)
            conflict = conflicting(options)
            if conflict:
                raise Refusal("%s with [tool.pylaunch]: %s" % (shown(options.project["path"]), conflict))
        name = installation_name(options)
        # Every --check's words before anything is built.
        checks = [(arguments, split_arguments(arguments)) for arguments in options.check]
        check_places(options, dest, name)
        # Made beside DEST and moved into place only when whole, so that a
        # failure leaves nothing behind.
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        # A signal is held while the staging directory has no name here yet,
        # and while DEST is being replaced.
        signal.pthread_sigmask(signal.SIG_BLOCK, caught)
        staging = tempfile.mkdtemp(prefix="." + os.path.basename(dest) + ".assembling-", dir=os.path.dirname(dest))
        signal.pthread_sigmask(signal.SIG_UNBLOCK, caught)
        os.chmod(staging, 0o755)
        exe = os.path.join(staging, name)
        copy_launcher(options.launcher, exe, options.keep_debug)
        make_dirs(os.path.join(staging, "lib"))
        suffixes = check_runtime(options.launcher, exe, os.path.join(staging, "lib"))
        plan = assemble(options, staging, name, suffixes)
        if checks:
            check_runs(staging, name, checks, set(plan.trimmed["left_out"]) if plan.trimmed else set(), dest)
        floor = shared_libraries.image_report.newest((shared_libraries.image_of(exe) or [[]] * 8)[7])
        if options.archive is not None:
            # Written beside PATH and moved there with DEST.
            archive = os.path.abspath(options.archive)
            archived = written_beside(archive, caught)
            archive_installation(staging, archived, name, member_time(os.environ))
            os.chmod(archived, 0o644)
            plan.notes.append("archive %s: the installation below %s/, %s" % (
                shown(archive), shown(name), size_text(os.path.getsize(archived))))
        if options.manifest is not None:
            # Written beside FILE and moved there with DEST, as the archive is.
            manifest = os.path.abspath(options.manifest)
            manifested = written_beside(manifest, caught)
            write_manifest(plan, staging, name, options.launcher, manifested)
        signal.pthread_sigmask(signal.SIG_BLOCK, caught)
        place(staging, dest)
        staging = None
        if archived is not None:
            os.replace(archived, archive)
            archived = None
        if manifested is not None:
            os.replace(manifested, manifest)
            manifested = None
        signal.pthread_sigmask(signal.SIG_UNBLOCK, caught)
    except Refusal as e:
        for line in str(e).splitlines():
            print("assemble.py: %s" % line, file=sys.stderr)
        status = 1
    except OSError as e:
        print("assemble.py: %s%s" % (shown(e.filename) + ": " if e.filename else "", e.strerror or e),
              file=sys.stderr)
        status = 1
    except Interrupted as e:
        status = -e.signum
    else:
        status = 0
    finally:
        for signum in caught:
            signal.signal(signum, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, caught)
        if staging is not None:
            shutil.rmtree(staging, ignore_errors=True)
        if archived is not None:
            try:
                os.remove(archived)
            except OSError:
                pass
        if manifested is not None:
            try:
                os.remove(manifested)
            except OSError:
                pass
    if status < 0:
        # Ended by the signal, as the caller expects of a signal it sent.
        signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    if status:
        sys.exit(status)
    try:
        print_summary(dest, plan, floor)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader of the summary went away (| head): the installation is
        # in place, and the process ends as one that does not ignore SIGPIPE.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
