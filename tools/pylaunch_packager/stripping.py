"""The runtime's extension modules without their debug information, as
the launcher's copy is (--keep-debug keeps both as built)."""

import os
import subprocess

from .launcher_copy import strip_program
from .plan import RUNTIME_EXTENSION
from .refusal import Refusal, shown


def strip_runtime_extensions(plan, staging):
    """Runs strip --strip-debug once over the runtime's extension modules
    written into staging/lib, which keeps their dynamic and static symbol
    tables, and gives their placements the sizes written; refuses when
    there is no strip or it fails. A runtime built with debug information
    (as a self-built one is) ships its modules at about half the size; a
    distribution's, stripped already, do not change."""
    placements = [p for p in plan.of("lib", RUNTIME_EXTENSION) if p.written]
    if not placements:
        return
    paths = [os.path.join(staging, "lib", p.name) for p in placements]
    program = strip_program()
    if not program:
        raise Refusal("no strip program on PATH (binutils) to take the debug information out of the runtime's "
                      "extension modules; set STRIP or give --keep-debug")
    try:
        done = subprocess.run([program, "--strip-debug", *paths], env=dict(os.environ, LC_ALL="C"),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace", timeout=300)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Refusal("%s could not be run: %s" % (shown(program), e))
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["status %d" % done.returncode])[-1]
        raise Refusal("%s could not strip the runtime's extension modules: %s" % (shown(program), last))
    for placement, path in zip(placements, paths):
        placement.written = [(kind, os.path.getsize(path)) for kind, _ in placement.written]
