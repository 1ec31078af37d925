"""The launcher's copy in an installation: without its debug information,
or as built (--keep-debug)."""

import os
import shutil
import subprocess

from .destinations.directory import write_file
from .refusal import Refusal, shown


def strip_program():
    """Returns the strip program to run: $STRIP when set (a cross or
    versioned toolchain's), else strip on PATH; None when there is none."""
    return os.environ.get("STRIP") or shutil.which("strip")


def copy_launcher(launcher, exe, keep_debug):
    """Writes the launcher to exe with mode 0755: as built when keep_debug,
    else through strip --strip-debug. That leaves the dynamic symbol table
    whole, so extension modules still bind to the runtime inside the
    launcher, and the static one, so that a crash's backtrace, a profiler
    and the sanitizers' leak suppressions still name its functions (which
    costs about 0.7 MiB). Refuses when
    there is no strip or it fails: an installation that was to be stripped
    is never written with the debug information left in."""
    if keep_debug:
        with open(launcher, "rb") as f:
            write_file(exe, f.read(), 0o755)
        return
    program = strip_program()
    if not program:
        raise Refusal("no strip program on PATH (binutils) to take the debug information out of %s; set STRIP "
                      "or give --keep-debug" % shown(launcher))
    try:
        done = subprocess.run([program, "--strip-debug", "-o", exe, launcher], env=dict(os.environ, LC_ALL="C"),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace", timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Refusal("%s could not be run: %s" % (shown(program), e))
    if done.returncode != 0 or not os.path.isfile(exe):
        last = (done.stderr.strip().splitlines() or ["status %d" % done.returncode])[-1]
        raise Refusal("%s could not strip %s: %s" % (shown(program), shown(launcher), last))
    os.chmod(exe, 0o755)
