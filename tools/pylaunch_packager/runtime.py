"""The runtime that the launcher carries, which must be this interpreter's."""

import ast
import os
import shutil
import subprocess
import sys
import sysconfig

import _imp

from .refusal import Refusal


# Run by the launcher itself: what its runtime is.
PROBE = """import sys, _imp
def init(): pass
def run():
    print(repr((sys.hexversion, sys.abiflags, _imp.extension_suffixes())))
"""


def describe(hexversion, abiflags, suffixes):
    v = "%d.%d.%d" % (hexversion >> 24, (hexversion >> 16) & 255, (hexversion >> 8) & 255)
    level = {0xA: "a", 0xB: "b", 0xC: "rc"}.get((hexversion >> 4) & 15)
    if level:
        v += "%s%d" % (level, hexversion & 15)
    return "Python %s%s (extension modules %s)" % (v, abiflags, suffixes[0] if suffixes else "none")


def check_runtime(launcher, exe, lib):
    """Returns the extension-module suffixes of the launcher's runtime.
    Refuses unless the launcher copied to exe, started with this
    interpreter's encodings package, reports this interpreter's version, ABI
    flags and extension-module suffixes: bytecode and extension modules made
    for another runtime fail only when the application runs."""
    with open(os.path.join(lib, "__startup__.py"), "w") as f:
        f.write(PROBE)
    os.symlink(os.path.join(sysconfig.get_paths()["stdlib"], "encodings"), os.path.join(lib, "encodings"))
    try:
        done = subprocess.run([exe], env={}, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Refusal("%s could not be run here: %s" % (launcher, e))
    finally:
        os.remove(os.path.join(lib, "__startup__.py"))
        os.remove(os.path.join(lib, "encodings"))
        shutil.rmtree(os.path.join(lib, "__pycache__"), ignore_errors=True)
    ours = (sys.hexversion, sys.abiflags, _imp.extension_suffixes())
    try:
        theirs = ast.literal_eval(done.stdout.strip()) if done.returncode == 0 else None
    except (ValueError, SyntaxError):
        theirs = None
    if theirs is None:
        last = (done.stderr.strip().splitlines() or ["no message"])[-1]
        raise Refusal("%s does not start with the standard library of %s, %s (status %d: %s); "
                      "run the assembler with the interpreter whose runtime the launcher carries"
                      % (launcher, sys.executable, describe(*ours), done.returncode, last))
    if tuple(theirs) != ours:
        raise Refusal("%s carries %s, but %s is %s; run the assembler with the interpreter whose "
                      "runtime the launcher carries" % (launcher, describe(*theirs), sys.executable, describe(*ours)))
    return tuple(theirs[2])
