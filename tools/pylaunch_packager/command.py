"""Assembles an installation for trying the launcher out.

    python3.X tools/assemble.py [options] LAUNCHER APP_DIR DEST [NAME]

Run it with the interpreter whose runtime the launcher was built with; it
checks that first. DEST must not exist or be empty. It writes:

    DEST/NAME              LAUNCHER, stripped (NAME defaults to APP_DIR's name,
                           or with --entry-point and APP_DIR - to the console
                           script's name or the module's last part)
    DEST/lib/library.dat   "app", without a newline
    DEST/lib/app/          APP_DIR: its modules compiled to bytecode without
                           their sources, every other file (package data)
                           as it is, and the pure Python distributions of
                           --site-packages with their metadata
    DEST/lib/              the interpreter's standard library compiled to
                           bytecode with its data files, its extension
                           modules, and every package that holds an
                           extension module (of APP_DIR or a distribution),
                           compiled, as a directory
    DEST/lib/pylaunch_multiprocessing.pyc
                           in every installation, where the standard library
                           goes: runs the children that multiprocessing
                           starts (spawn, forkserver, ProcessPoolExecutor)
                           when the startup's init calls
                           pylaunch_multiprocessing.handle() first

options:
  --entry-point SPEC  the assembler generates __startup__: its init calls
                    pylaunch_multiprocessing.handle(), its run imports the
                    module and calls the function as a console script does,
                    sys.exit(function()); SPEC is module:function,
                    module:obj.attr, or the name of a console script that an
                    included distribution declares (entry_points.txt,
                    [console_scripts]); APP_DIR may then be - (none), and may
                    not hold a __startup__.py of its own

  --site-packages DIR  the distributions installed in DIR (a virtual
                    environment's site-packages, a system dist-packages), with
                    their metadata; repeatable, the first DIR holding a name
                    wins
  --distribution NAME  only the distribution NAME (NAME[extra,...] with those
                    extras) of the --site-packages DIRs and, transitively,
                    what it requires; repeatable
  --bundle-libraries  copies the shared libraries that the extension modules
                    need from the system (outside the glibc baseline), and
                    what they need in turn, into DEST/lib
  --layout archive  what goes into DEST/lib/app and the standard library go
                    into DEST/lib/library.zip (library.dat names it): one
                    archive, but every member of it costs start-up time, and
                    the runtime's zipimport builds each module's code twice
  --keep-sources    APP_DIR goes into DEST/lib/app (library.dat names it) as
                    sources with their bytecode, so that tracebacks show the
                    lines of the application; distributions go into DEST/lib
  --with-tests      also the standard library's test packages and the
                    runtime's test-only extension modules
  --force           replace DEST when it exists and is not empty
  --portable        the installation runs wherever the launcher runs: the
                    shared libraries are bundled (--bundle-libraries), and
                    every ELF object in DEST/lib is retargeted for the
                    launcher's glibc floor (tools/retarget.py); a module of
                    the runtime's own that cannot be made safe for it is left
                    out, with the reason in the summary, and any other
                    (of APP_DIR or a distribution) refuses the run, naming
                    it and the symbol; where the bundled OpenSSL's
                    own certificate places do not exist, the ssl module
                    looks for the running system's CA certificates where
                    Debian, Ubuntu, RHEL, Fedora, SUSE and Alpine keep them
  --keep-debug      DEST/NAME is LAUNCHER as built; without it, it is
                    LAUNCHER through strip --strip-debug ($STRIP, else strip
                    on PATH): no debug information, the dynamic and the
                    static symbol table whole
  --archive PATH    also writes the installation into PATH (NAME.tar.gz or
                    NAME.tar.xz) below a top directory NAME, the same bytes
                    from the same inputs: members sorted, owned by 0:0 with
                    no names, at their installed modes, all at the time
                    SOURCE_DATE_EPOCH when set, else 1980-01-01 00:00:00 UTC;
                    no time or file name in the gzip header. An existing
                    PATH is replaced only with --force

Extension modules cannot be loaded from an archive: whatever holds one (a
top-level package, with every distribution it belongs to) goes into DEST/lib
in every layout. Of APP_DIR and the DIRs only regular files and directories
are taken, and symbolic links that stay inside them; anything else refuses
the run, except that a link out of a DIR in a distribution is left out, with
a line in the summary, when no module of the distribution lives below it
(numpy's headers in a system dist-packages). Files are written with mode
0644, or 0755 when the source had an execute bit. Without --keep-sources,
tracebacks name each module by its place in the installation, such as
lib/app/pkg/mod.py (lib/library.zip/pkg/mod.py with --layout archive), as
they name the standard library's. This is a convenience for trying pylaunch,
not a packaging tool.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile

from .build import assemble
from .destinations.directory import make_dirs
from .destinations.tarball import archive_installation, check_suffix, member_time
from .elf_tools import shared_libraries
from .launcher_copy import copy_launcher
from .refusal import Interrupted, Refusal, shown
from .runtime import check_runtime
from .sources import entry_point
from .staging import interrupted, place
from .summary import print_summary, size_text
from .trees import inside


def parse(argv):
    parser = argparse.ArgumentParser(prog="assemble.py", usage=__doc__.split("\n\n")[1].strip(),
                                     description="Assembles an installation for trying the launcher out.")
    parser.add_argument("launcher")
    parser.add_argument("app_dir")
    parser.add_argument("dest")
    parser.add_argument("name", nargs="?")
    parser.add_argument("--layout", choices=("split", "archive"), default="split")
    parser.add_argument("--keep-sources", action="store_true")
    parser.add_argument("--with-tests", action="store_true")
    parser.add_argument("--force", action="store_true")
    parser.add_argument("--site-packages", action="append", default=[], metavar="DIR")
    parser.add_argument("--distribution", action="append", default=[], metavar="NAME")
    parser.add_argument("--bundle-libraries", action="store_true")
    parser.add_argument("--portable", action="store_true")
    # What is shipped: the launcher's copy, and an archive of the whole.
    parser.add_argument("--keep-debug", action="store_true",
                        help="DEST/NAME is LAUNCHER as built, with its debug information; without it, LAUNCHER "
                             "through strip --strip-debug ($STRIP, else strip on PATH), which keeps the symbol tables")
    parser.add_argument("--archive", metavar="PATH",
                        help="also writes the installation into PATH, NAME.tar.gz or NAME.tar.xz, below a top "
                             "directory NAME, the same bytes from the same inputs: members sorted, owned by 0:0 "
                             "with no names, at their installed modes and the time SOURCE_DATE_EPOCH (else "
                             "1980-01-01 00:00:00 UTC); --force replaces an existing PATH")
    parser.add_argument("--entry-point", metavar="SPEC",
                        help="generate __startup__: its init calls pylaunch_multiprocessing.handle(), its run "
                             "calls SPEC as a console script does, sys.exit(function()); SPEC is module:function, "
                             "module:obj.attr or the name of a console script of an included distribution; "
                             "APP_DIR may then be - (none)")
    parser.epilog = ("Every installation holds the module pylaunch_multiprocessing: a startup's init that calls "
                     "pylaunch_multiprocessing.handle() first runs the children that multiprocessing starts "
                     "(spawn, forkserver, ProcessPoolExecutor) there.")
    options = parser.parse_args(argv[1:])
    options.bundle_libraries = options.bundle_libraries or options.portable
    if options.keep_sources and options.layout == "archive":
        parser.error("--keep-sources puts the application beside the standard library, which --layout archive keeps in the archive")
    if options.distribution and not options.site_packages:
        parser.error("--distribution names a distribution of the --site-packages DIRs")
    return options


def check_places(options, dest, name):
    """Refuses what would make the installation anywhere else than a fresh
    DEST, or read what it writes."""
    if options.entry_point is not None:
        entry_point.check_spec(options.entry_point)
    if "/" in name or name in ("", ".", "..", "lib"):
        raise Refusal("%s cannot name the application in DEST; give another NAME" % shown(name))
    if options.app_dir == "-":
        if options.entry_point is None:
            raise Refusal("APP_DIR - (no application directory) needs --entry-point")
    elif options.entry_point is not None:
        if os.path.lexists(os.path.join(options.app_dir, "__startup__.py")):
            raise Refusal("%s holds a __startup__.py of its own, and --entry-point generates one; give one of them"
                          % shown(options.app_dir))
        if not os.path.isdir(options.app_dir):
            raise Refusal("%s is not a directory" % shown(options.app_dir))
    elif not os.path.isfile(os.path.join(options.app_dir, "__startup__.py")):
        raise Refusal("%s holds no __startup__.py" % shown(options.app_dir))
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
    for tree in [t for t in [options.app_dir] if t != "-"] + options.site_packages:
        if inside(real_dest, os.path.realpath(tree)) or inside(os.path.realpath(tree), real_dest):
            raise Refusal("%s and %s overlap" % (shown(dest), shown(tree)))
    if options.archive is not None:
        check_archive(options, real_dest)


def check_archive(options, real_dest):
    """Refuses an archive PATH that could not be written as asked, or would
    land in DEST or in a tree that is read."""
    path = options.archive
    check_suffix(path)
    member_time(os.environ)
    if os.path.islink(path):
        raise Refusal("%s is a symbolic link; name the archive itself" % shown(path))
    if os.path.lexists(path) and not os.path.isfile(path):
        raise Refusal("%s exists and is not a regular file" % shown(path))
    if os.path.lexists(path) and not options.force:
        raise Refusal("%s exists; --force replaces it" % shown(path))
    real = os.path.join(os.path.realpath(os.path.dirname(os.path.abspath(path))), os.path.basename(path))
    for tree in [real_dest, options.app_dir] + options.site_packages:
        if inside(real, os.path.realpath(tree)):
            raise Refusal("%s is inside %s" % (shown(path), shown(tree)))


def main(argv, assemble=assemble):
    """Runs the command line argv; assemble(options, staging, name, suffixes)
    writes the installation into the staging directory and returns its plan.
    Ends the process with status 1 on a refusal, or by the signal that
    interrupted it."""
    options = parse(argv)
    dest = os.path.abspath(options.dest)
    if options.name:
        name = options.name
    elif options.app_dir == "-" and options.entry_point is not None:
        name = entry_point.default_name(options.entry_point)
    else:
        name = os.path.basename(os.path.abspath(options.app_dir))
    staging = archived = None
    caught = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    for signum in caught:
        signal.signal(signum, interrupted)
    try:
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
        floor = shared_libraries.image_report.newest((shared_libraries.image_of(exe) or [[]] * 8)[7])
        if options.archive is not None:
            # Written beside PATH and moved there with DEST.
            archive = os.path.abspath(options.archive)
            os.makedirs(os.path.dirname(archive), exist_ok=True)
            signal.pthread_sigmask(signal.SIG_BLOCK, caught)
            fd, archived = tempfile.mkstemp(prefix=".writing-", suffix="-" + os.path.basename(archive),
                                            dir=os.path.dirname(archive))
            os.close(fd)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, caught)
            archive_installation(staging, archived, name, member_time(os.environ))
            os.chmod(archived, 0o644)
            plan.notes.append("archive %s: the installation below %s/, %s" % (
                shown(archive), shown(name), size_text(os.path.getsize(archived))))
        signal.pthread_sigmask(signal.SIG_BLOCK, caught)
        place(staging, dest)
        staging = None
        if archived is not None:
            os.replace(archived, archive)
            archived = None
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
    if status < 0:
        # Ended by the signal, as the caller expects of a signal it sent.
        signal.signal(-status, signal.SIG_DFL)
        os.kill(os.getpid(), -status)
    if status:
        sys.exit(status)
    print_summary(dest, plan, floor)
