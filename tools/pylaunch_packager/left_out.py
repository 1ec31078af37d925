"""What an installation made with --only-used says when the application
imports a module that the packager left out: a hook added to the encodings
package, which the runtime imports first, and the list it reads."""

from . import plan as planned
from .reachable import with_packages

# Beside the standard library; read only when such an error escapes, through
# the loader of encodings, which reads it from a one file's payload too
# (where no file is beside the modules).
LIST_NAME = "pylaunch_left_out.txt"

# The launcher reports an uncaught exception through the runtime's
# PyErr_Print, which calls sys.excepthook: the runtime's report comes first,
# then one line on the module missing. An import from a package that did not
# find a name ("cannot import name 'X' from 'pkg'") names the package; the
# name may be a module of it that was left out.
HINT = b"""

# Added by assemble.py --only-used.
def _pylaunch_hint_left_out():
    import sys
    runtime_report = sys.excepthook
    loader = __loader__

    def report(kind, value, tb):
        # Before 3.13 the runtime's own report reads source lines from the
        # files and not from linecache, where a generated startup puts its
        # script's; the traceback module prints the same from there.
        if runtime_report is sys.__excepthook__ and sys.version_info < (3, 13):
            try:
                import traceback
            except ImportError:
                pass
            else:
                traceback.print_exception(kind, value, tb)
                return
        runtime_report(kind, value, tb)

    def missing(value):
        seen = set()
        while value is not None and id(value) not in seen:
            seen.add(id(value))
            name = getattr(value, "name", None)
            if isinstance(value, ModuleNotFoundError):
                return name
            start = "cannot import name '"
            text = str(value) if isinstance(value, ImportError) and isinstance(name, str) else ""
            if text.startswith(start):
                return name + "." + text[len(start):].split("'", 1)[0]
            value = value.__cause__ or value.__context__
        return None

    def excepthook(kind, value, traceback):
        report(kind, value, traceback)
        name = missing(value)
        if not isinstance(name, str) or not name:
            return
        try:
            left_out = set(loader.get_data(sys._stdlib_dir + "/LIST_NAME").decode("utf-8").split())
        except (AttributeError, OSError, TypeError, ValueError):
            return
        parts = name.split(".")
        for end in range(1, len(parts) + 1):
            if ".".join(parts[:end]) in left_out:
                sys.stderr.write("%s: the packager left out the module %s (--only-used); --include %s "
                                 "brings it\\n" % (sys.argv[0] if sys.argv else "pylaunch", name, name))
                return

    sys.excepthook = excepthook


_pylaunch_hint_left_out()
del _pylaunch_hint_left_out
""".replace(b"LIST_NAME", LIST_NAME.encode())


def outermost(names):
    """Returns names without those below another of them: the hook matches
    every package of a missing name, so a package left out stands for its
    modules."""
    left_out = set(names)
    return [name for name in names
            if not any(package in left_out for package in with_packages(name)[:-1])]


def add_hint(plan):
    """Adds the hook to the encodings package of plan and the list of the
    modules left out (plan.trimmed) beside the standard library."""
    for placement in plan.placements:
        if placement.origin == planned.STANDARD_LIBRARY and placement.name == "encodings/__init__.pyc":
            placement.addition += HINT
    plan.add(planned.Placement(None, "lib", LIST_NAME, planned.GENERATED, None, None,
                               data="".join(name + "\n" for name in outermost(plan.trimmed["left_out"])).encode(),
                               mode=0o644))
