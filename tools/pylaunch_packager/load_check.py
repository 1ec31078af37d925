"""The load check: before the packager reports success, the finished
installation loads its entry point in a child process (its __startup__ and,
for a generated one, the entry point's module and attribute), calling
nothing; an installation that cannot is refused in one line. An entry
point whose module nothing provides is refused before anything is written.

The child is the installation's own launcher, run from a view of the
installation beside it: the same files as hard links (copies where links
cannot be made), with a library.dat that puts the trial startup
(trial/startup.py) first on the search path, before the installation's own
places. The launcher finds everything relative to itself, so the view runs
as the installation would, but what a module writes when it is imported
lands in the view, which is removed after the run. The one-file layout is
checked in its directory form, just before that is packed into the file:
the file's own finder would take __startup__ from the file, before any
place of the search path, and start the application."""

import os
import shutil
import sys

import _imp

from . import bounded
from .bytecode import compiled
from .checking import include_advice, signal_name
from .refusal import Refusal, clipped, shown
from .staging import beside

TRIAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trial", "startup.py")
# The trial's place in the view's lib/, named so that nothing imports it.
TRIAL_PLACE = "pylaunch-load-check"
# Loading takes a second or two; a module that waits on something while it
# is imported gets as long as a --check run.
TIME_LIMIT = 60


def target_of(options, plan):
    """Returns (module, attributes, what) of the generated startup's entry
    point, or None for an application's own __startup__: as the plan
    resolved it, since --only-used may drop the distribution that declares
    the console script (one whose RECORD Debian removed lists no module)."""
    return plan.target if options.entry_point else None


def provided_tops(plan, suffixes):
    """Returns the top-level names that the plan's modules, packages and
    extension modules give, on the search path of the installation."""
    tops = set()
    for placement in plan.placements:
        if placement.destination not in ("app", "lib"):
            continue
        top, slash, _ = placement.name.partition("/")
        if slash:
            tops.add(top)
            continue
        for suffix in (".pyc", ".py") + tuple(suffixes):
            if top.endswith(suffix):
                tops.add(top[:-len(suffix)])
    return tops


def check_provided(plan, options, suffixes):
    """Refuses an entry point whose top-level module neither the plan nor
    the runtime (built in or frozen) provides, before anything is written."""
    target = target_of(options, plan)
    if target is None:
        return
    top = target[0].split(".")[0]
    if top in sys.builtin_module_names or _imp.is_frozen(top) or top in provided_tops(plan, suffixes):
        return
    raise Refusal("the entry point %s names the module %s, which nothing included provides (neither the "
                  "application, the distributions taken from the sites nor the runtime)" % (target[2], shown(top)))


def make_view(staging, name, view):
    """Fills view with staging's files as hard links (copies where a link
    cannot be made), links as links, but no lib/library.dat."""
    def link(source, destination):
        try:
            os.link(source, destination)
        except OSError:
            shutil.copy2(source, destination)

    link(os.path.join(staging, name), os.path.join(view, name))
    lib = os.path.join(staging, "lib")
    for root, dirs, files in os.walk(lib):
        into = os.path.join(view, "lib", os.path.relpath(root, lib))
        os.makedirs(into, exist_ok=True)
        for entry in dirs + files:
            source = os.path.join(root, entry)
            if os.path.islink(source):
                os.symlink(os.readlink(source), os.path.join(into, entry))
                if entry in dirs:
                    dirs.remove(entry)
            elif entry in files and not (root == lib and entry == "library.dat"):
                link(source, os.path.join(into, entry))


def search_text(staging, view):
    """Returns (library.dat's text for the view, the working directory to
    run it from): the trial's place, then the installation's places as the
    launcher composes them from its library.dat. A ':' in the view's path
    would cut its entries: they are then given relative to the view."""
    try:
        with open(os.path.join(staging, "lib", "library.dat"), "rb") as f:
            text = f.read()
    except FileNotFoundError:
        return TRIAL_PLACE.encode(), view
    lib = os.fsencode(os.path.join(view, "lib"))
    if b":" in lib:
        lib = b"lib"
    return TRIAL_PLACE.encode() + b":" + lib + b"/" + text, view


def judge(outcome, result_path, view, what, left_out):
    """Refuses the installation unless the trial's run (outcome) wrote that
    it loaded into result_path."""
    try:
        with open(result_path, encoding="utf-8", errors="replace") as f:
            result = f.read().split("\0")
    except FileNotFoundError:
        result = None
    if result == ["loaded"]:
        return
    if outcome.timed_out:
        raise Refusal("%s did not load within %d seconds" % (what, TIME_LIMIT))
    if result is None or len(result) != 6:
        if outcome.status < 0:
            ended = "was killed by %s" % signal_name(-outcome.status)
        else:
            ended = "ended with status %d" % outcome.status
        last = (outcome.errors.strip().splitlines() or ["no message"])[-1]
        raise Refusal("%s did not load: the run %s while it loaded (%s)" % (what, ended, clipped(last)))
    _, kind, message, missing, where, line = result
    for top in (view, os.path.realpath(view)):
        if where.startswith(top + "/"):
            where = where[len(top) + 1:]
    place = " (%s, line %s)" % (clipped(where), line) if where else ""
    advice = include_advice(missing, left_out) if missing else ""
    raise Refusal("%s does not load: %s: %s%s%s" % (what, kind, clipped(" ".join(message.split()), 200), place,
                                                   "; %s brings it" % advice if advice else ""))


def load_check(plan, options, staging, name):
    """Loads the entry point of the installation written in staging (the
    launcher as name) in a child process; refuses it when that fails,
    naming what is missing and the --include that brings it, or the error."""
    target = target_of(options, plan)
    what = "the entry point %s" % target[2] if target else "the application's __startup__"
    left_out = set(plan.trimmed["left_out"]) if plan.trimmed else set()
    view = None
    try:
        view = beside(staging, "load-check")
        make_view(staging, name, view)
        os.makedirs(os.path.join(view, "lib", TRIAL_PLACE))
        with open(TRIAL, "rb") as f:
            trial = compiled(f.read(), "<pylaunch load check>")
        with open(os.path.join(view, "lib", TRIAL_PLACE, "__startup__.pyc"), "wb") as f:
            f.write(trial)
        text, cwd = search_text(staging, view)
        with open(os.path.join(view, "lib", "library.dat"), "wb") as f:
            f.write(text)
        result_path = os.path.join(view, "load-check-result")
        argv = [os.path.join(view, name), result_path] + (([target[0]] + list(target[1])) if target else [])
        try:
            outcome = bounded.run_bounded(argv, TIME_LIMIT, cwd=cwd)
        except OSError as e:
            raise Refusal("%s could not be loaded: %s; --no-load-check skips this check" % (what, e))
        judge(outcome, result_path, view, what, left_out)
    finally:
        if view is not None:
            shutil.rmtree(view, ignore_errors=True)
