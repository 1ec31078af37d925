"""Runs a console script's function as the interpreter runs the script.

The assembler puts this module into every installation whose startup it
generates (--entry-point). That startup holds the block of the script's test
for __main__ as two functions of its own, the import and the rest, compiled
with the startup when the assembler writes it (not at every start), and the
script's lines:

    import pylaunch_console_script

    LINES = ('# -*- coding: utf-8 -*-\\n', ...)

    def entry_point():
        global main
        # (lines 3 and 4)
        from tool.cli import main

    def console_script():
        global sys
        # (lines 3 to 5)
        import sys

        sys.exit(main())

    def run():
        pylaunch_console_script.run(console_script, LINES, entry_point)

run() runs that code as __main__'s, under the path that the interpreter
would give the script, its import on line 5 and its call on line 8 where
LINES has them; the import runs through pylaunch_collector.started, so
without the cyclic collector, whose work it freezes. Warnings and
tracebacks show them as from the script, and leave out this module's
frames. It also ends as the script ends: an
exception is printed through sys.excepthook and gives 1, KeyboardInterrupt
ends the process by SIGINT.

A script given as the application is shipped as the module __script__ of
the application's place, and the startup that the assembler puts beside it
(startups/script.py) calls run_script("__script__"), which runs that
module's code so, with the script's own lines where its source was shipped.
"""

import sys
# The interpreter has imported warnings by the time a script runs, so what it
# shows of a warning comes from linecache; the runtime's own printer would
# read the line from the script's file, which here is the executable.
import warnings  # noqa: F401

# Whether KeyboardInterrupt ended the script (see end_by_interrupt).
interrupted = False


def script_path():
    """Returns the path under which the interpreter would run the script:
    the one the kernel hands it (argv[0] when that holds a /, else where
    PATH finds it), made absolute as the interpreter makes it."""
    # posix rather than os, which a run need not import otherwise.
    import posix
    path = sys.argv[0] if sys.argv else ""
    if "/" not in path:
        search = posix.environ.get(b"PATH", b"").decode(sys.getfilesystemencoding(), "surrogateescape")
        for element in search.split(":"):
            try:
                mode = posix.stat(element + "/" + path).st_mode
            except (OSError, ValueError):
                continue
            if mode & 0o170000 == 0o100000 and mode & 0o111:
                path = element + "/" + path
                break
        else:
            return sys.executable
    if not path.startswith("/"):
        try:
            path = posix.getcwd() + "/" + path
        except OSError:
            pass
    return path


# The script's path and its lines, which linecache gets (see find_spec).
script, lines = None, ()


def find_spec(name, path=None, target=None):
    """Returns linecache's module spec, whose cache then gets the script's
    lines once it has run. run puts this module itself first on the meta
    path until something imports linecache, which costs its imports, and
    most runs show no line; a class for the finder would cost every start
    its definition."""
    if name != "linecache":
        return None
    sys.meta_path.remove(sys.modules[__name__])
    for finder in sys.meta_path:
        spec = finder.find_spec(name, path, target) if hasattr(finder, "find_spec") else None
        if spec is not None:
            spec.loader = lines_loader()(spec.loader)
            return spec
    return None


def lines_loader():
    """Returns the class of the loader that gives linecache the lines once
    it has run, defined only for a run that imports linecache."""

    class ScriptLinesLoader:
        def __init__(self, loader):
            self.loader = loader

        def create_module(self, spec):
            return self.loader.create_module(spec)

        def exec_module(self, module):
            module.__spec__.loader = module.__loader__ = self.loader
            self.loader.exec_module(module)
            give(module)

    return ScriptLinesLoader


def give(linecache):
    """Puts the script's lines into linecache's cache."""
    text = "".join(lines)
    linecache.cache[script] = (len(text), None, list(lines), script)


def display(error):
    """Prints error with its traceback as the interpreter's default hook
    does; before 3.13 that hook reads source lines from the files, so the
    traceback module, which prints the same, prints it from linecache."""
    if sys.version_info >= (3, 13):
        sys.__excepthook__(type(error), error, error.__traceback__)
    elif sys.stderr is not None:
        import traceback
        traceback.print_exception(error)


def report(error):
    """Prints what ended the script as the interpreter does: through
    sys.excepthook, with sys.last_* set first."""
    sys.last_type, sys.last_value, sys.last_traceback = type(error), error, error.__traceback__
    if sys.version_info >= (3, 12):
        sys.last_exc = error
    hook = getattr(sys, "excepthook", None)
    sys.audit("sys.excepthook", hook, type(error), error, error.__traceback__)
    if hook is None or hook is sys.__excepthook__:
        if hook is None and sys.stderr is not None:
            sys.stderr.write("sys.excepthook is missing\n")
        display(error)
        return
    try:
        hook(type(error), error, error.__traceback__)
    except SystemExit:
        raise
    except BaseException as hook_error:
        if sys.stderr is not None:
            sys.stderr.write("Error in sys.excepthook:\n")
        display(hook_error)
        if sys.stderr is not None:
            sys.stderr.write("\nOriginal exception was:\n")
        display(error)


def end_by_interrupt():
    # Registered before the application's own, so it runs after them: the
    # interpreter ends by SIGINT after its finalisation has run them.
    if interrupted:
        import _signal
        import posix
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        _signal.signal(_signal.SIGINT, _signal.SIG_DFL)
        posix.kill(posix.getpid(), _signal.SIGINT)


def script_code(console_script, path):
    """Returns the code of console_script as the script's own: under path,
    named <module>, its lines counted from its def as line 1."""
    return console_script.__code__.replace(co_filename=path, co_name="<module>", co_qualname="<module>",
                                           co_firstlineno=1)


def start(script_lines):
    """Takes the script's path and its lines for linecache, and has the
    process end by SIGINT after a KeyboardInterrupt; returns the path."""
    global script, lines
    import atexit
    script, lines = script_path(), tuple(script_lines)
    if "linecache" in sys.modules:
        give(sys.modules["linecache"])
    elif sys.modules[__name__] not in sys.meta_path:
        sys.meta_path.insert(0, sys.modules[__name__])
    atexit.register(end_by_interrupt)
    return script


def execute(code, first=None):
    """Runs code in __main__ as the interpreter runs a script's, after
    first (a code, when given) run through pylaunch_collector.started: its
    exceptions printed and ending with 1, KeyboardInterrupt ending the
    process by SIGINT."""
    global interrupted
    namespace = sys.modules["__main__"].__dict__
    try:
        # A module's code run as a function runs with its globals as locals.
        if first is not None:
            import pylaunch_collector
            pylaunch_collector.started(type(execute)(first, namespace))
        type(execute)(code, namespace)()
    except SystemExit:
        raise
    except BaseException as error:
        # The interpreter's traceback starts at the script, not here.
        at = error.__traceback__
        while at.tb_next is not None and at.tb_frame.f_globals is not namespace:
            at = at.tb_next
        failed = error.with_traceback(at)
    else:
        return
    report(failed)
    interrupted = isinstance(failed, KeyboardInterrupt)
    # A SIGINT that the application keeps blocked leaves the interpreter's status.
    sys.exit(130 if interrupted else 1)


def run(console_script, script_lines, entry_point=None):
    """Runs the code of entry_point (when given) through
    pylaunch_collector.started, then that of console_script, functions
    without arguments, as the interpreter runs the script whose lines are
    script_lines: as __main__, under the script's path."""
    path = start(script_lines)
    execute(script_code(console_script, path), None if entry_point is None else script_code(entry_point, path))


def run_script(name):
    """Runs the installation's module name, the script that the assembler
    was given, as the interpreter runs python SCRIPT: as __main__, under the
    path the interpreter would give the script (which is also its
    __file__), with its lines where its source was shipped. __main__'s spec
    is the module's, so that multiprocessing's children run it again by
    name as __mp_main__, as for python -m."""
    import _imp
    for finder in sys.meta_path:
        spec = finder.find_spec(name, None) if hasattr(finder, "find_spec") else None
        if spec is not None:
            break
    else:
        raise ModuleNotFoundError("No module named %r" % name, name=name)
    code = spec.loader.get_code(name)
    source = spec.loader.get_source(name) if hasattr(spec.loader, "get_source") else None
    path = start(source.splitlines(True) if source else ())
    # Its functions' code too, as the runtime renames moved bytecode.
    _imp._fix_co_filename(code, path)
    sys.modules["__main__"].__dict__.update(__file__=path, __spec__=spec, __loader__=spec.loader, __cached__=None)
    execute(code)
