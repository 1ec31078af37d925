"""--check ARGS: the installation run once before it is put in place; a run
that ends with an import error refuses it."""

import os
import re
import shlex
import signal
import subprocess

from .refusal import Refusal, clipped

# Long enough for a command that does its work, short enough for one that
# waits for input that never comes (its standard input is empty).
TIME_LIMIT = 60

MISSING = re.compile(r"^(ModuleNotFoundError|ImportError): (.*)$", re.MULTILINE)
# The runtime's words; from 3.15 a module of its own that is missing is
# named as such.
NAMED = re.compile(r"(?:No module named|Standard library module) '([^']+)'")


def check_run(exe, arguments, left_out):
    """Runs exe with arguments (a shell's words) in its own process group,
    bounded in time; refuses when the run ends with an import error, naming
    the module and, when it is one of left_out (what --only-used left out),
    the --include that would bring it; also when the run does not end in
    time."""
    argv = [exe] + shlex.split(arguments)
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        _, errors = process.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise Refusal("--check %s: the run did not end within %d seconds" % (clipped(arguments), TIME_LIMIT))
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
    text = errors.decode("utf-8", "replace")
    found = MISSING.findall(text)
    if process.returncode != 0 and found:
        kind, message = found[-1]
        named = NAMED.search(message)
        advice = ""
        if named:
            parts = named.group(1).split(".")
            if any(".".join(parts[:end]) in left_out for end in range(1, len(parts) + 1)):
                advice = "; --include %s would bring it" % named.group(1)
        raise Refusal("--check %s: the run ended with %s: %s%s" % (clipped(arguments), kind, clipped(message),
                                                                   advice))
