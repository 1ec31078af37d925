"""--check ARGS: the finished installation run once, on a copy, before it is
put in place; a run that ends with a traceback refuses it."""

import os
import re
import shlex
import shutil
import signal

from . import bounded
from .refusal import Refusal, clipped, shown
from .staging import beside

# Long enough for a command that does its work, short enough for one that
# waits for input that never comes (its standard input is empty).
TIME_LIMIT = 60

# The runtime's words; from 3.15 a module of its own that is missing is
# named as such. An import from a package that did not find a name may
# have missed a module of it.
NAMED = re.compile(r"(?:No module named|Standard library module) '([^']+)'")
CANNOT_IMPORT = re.compile(r"cannot import name '([^']+)' from '([^']+)'")

# The first line of what the runtime or the launcher prints when a run
# fails: a traceback, one of an exception group, a fatal error.
REPORT = re.compile(r"^(?:Traceback \(most recent call last\):|  \+ Exception Group Traceback "
                    r"\(most recent call last\):|Fatal error: |Fatal Python error: )", re.MULTILINE)
# The exception's own line, at the start of a line after its frames.
EXCEPTION = re.compile(r"^([A-Za-z_][\w.]*)(?:: (.*))?$")
# The run-time hint's line after a traceback (left_out.py).
HINT = re.compile(r": the packager left out the module \S+ \(--only-used\); --include \S+ brings it$")
# The frames of the runtime's import machinery, which tell nothing of the
# application.
FROZEN_FRAME = re.compile(r'^ *(?:\| )?  File "<frozen importlib\._bootstrap(?:_external)?>", line \d+, in ')
# Of a long report, what is shown.
SHOWN_LINES = 40


def split_arguments(text):
    """Returns the words of --check's ARGS as a shell splits them; refuses
    ARGS that do not split (an unbalanced quote) in one line."""
    try:
        return shlex.split(text)
    except ValueError as e:
        raise Refusal("--check %s: %s (ARGS is split as a shell splits it)" % (clipped(text), str(e).lower()))


def include_advice(name, left_out):
    """Returns the --include that brings the module name when --only-used
    left it or one of its packages out (left_out), else ""."""
    parts = name.split(".")
    if any(".".join(parts[:end]) in left_out for end in range(1, len(parts) + 1)):
        return "--include %s" % name
    return ""


def missing_module(message):
    """Returns the module that an import error's message names as missing,
    or ""; for a name that an import from a package did not find, that
    name as a module of the package."""
    cannot = CANNOT_IMPORT.search(message)
    if cannot:
        return "%s.%s" % (cannot.group(2), cannot.group(1))
    named = NAMED.search(message)
    return named.group(1) if named else ""


def failure_report(errors):
    """Returns the lines of the last failure report in errors (a run's
    standard error) to its end, without the run-time hint's line and the
    frames of the import machinery, or None when there is none."""
    starts = [m.start() for m in REPORT.finditer(errors)]
    if not starts:
        return None
    lines = errors[starts[-1]:].rstrip("\n").split("\n")
    return [line for line in lines if not HINT.search(line) and not FROZEN_FRAME.match(line)]


def exception_line(report):
    """Returns the match of EXCEPTION for the exception of a traceback's
    lines (report): the first line after its last frame that is not
    indented; for an exception group, its own. None when there is none."""
    lines = [line[4:] if line.startswith("  | ") else line for line in report[1:]]
    frames = [at for at, line in enumerate(lines) if line.startswith("  File ")]
    for line in lines[frames[-1] + 1 if frames else 0:]:
        if line and not line[0].isspace():
            return EXCEPTION.match(line)
    return None


def signal_name(number):
    """Returns the name of the signal number (SIGSEGV), or "signal N"."""
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def judge_run(arguments, outcome, left_out, renamed=()):
    """Refuses the installation when the run (outcome, of ARGS arguments)
    did not end in time, was killed by a signal, or ended with a failure
    report and a status other than 0; shows the report, with the paths of
    renamed [(path, shown as)] as shown."""
    what = "--check %s" % clipped(arguments)
    if outcome.timed_out:
        raise Refusal("%s: the run did not end within %d seconds" % (what, TIME_LIMIT))
    if outcome.status < 0:
        raise Refusal("%s: the run was killed by %s" % (what, signal_name(-outcome.status)))
    errors = outcome.errors
    for path, shown_as in renamed:
        errors = errors.replace(path + "/", shown_as + "/")
    report = failure_report(errors) if outcome.status != 0 else None
    if report is None:
        return
    exception = exception_line(report)
    if report[0].startswith("Fatal"):
        headline = clipped(report[0], 200)
    elif exception:
        kind, message = exception.group(1), exception.group(2) or ""
        headline = "%s: %s" % (kind, clipped(message, 200)) if message else kind
        if kind in ("ModuleNotFoundError", "ImportError"):
            advice = include_advice(missing_module(message), left_out)
            if advice:
                headline += "; %s would bring it" % advice
    else:
        headline = "a traceback"
    if len(report) > SHOWN_LINES:
        report = report[:1] + ["... (%d lines)" % (len(report) - SHOWN_LINES + 1)] + report[-(SHOWN_LINES - 2):]
    raise Refusal("%s: the run ended with %s (status %d):\n%s" % (
        what, headline, outcome.status, "\n".join("  " + shown(line) for line in report)))


def check_runs(staging, name, checks, left_out, dest):
    """Runs the installation in staging (the launcher as name) once for
    each of checks ([(ARGS, words)]), in order, on one copy of it beside
    staging, removed after; refuses it as judge_run does, naming the
    copy's files after their place in dest. left_out: what --only-used
    left out."""
    copy = None
    try:
        copy = beside(staging, "checking")
        os.rmdir(copy)
        shutil.copytree(staging, copy, symlinks=True)
        for arguments, words in checks:
            try:
                outcome = bounded.run_bounded([os.path.join(copy, name)] + words, TIME_LIMIT)
            except OSError as e:
                raise Refusal("--check %s: the run could not start: %s" % (clipped(arguments), e))
            judge_run(arguments, outcome, left_out, [(copy, dest), (os.path.realpath(copy), dest)])
    finally:
        if copy is not None:
            shutil.rmtree(copy, ignore_errors=True)
