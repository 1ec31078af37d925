# The startup that the packager's load check has the launcher run in place
# of the installation's: it comes first on the search path, as __startup__.
# While it is imported it imports the installation's own __startup__, looks
# up its init, and for a generated one imports the entry point's module and
# resolves its attribute, calling none of them; it writes what came of that
# into the file that its first argument names and ends the process there.
# Before the installation's modules are imported only the runtime's
# built-in and frozen ones are at hand: it imports no other.


def _pylaunch_trial():
    import posix
    import sys

    own = _pylaunch_trial.__code__.co_filename
    result, target = sys.argv[1], sys.argv[2:]
    del sys.argv[1:]
    # This module's own place; the installation's __startup__ comes next.
    del sys.path[0]
    ours = sys.modules.pop("__startup__")
    sys.dont_write_bytecode = True

    def missing_of(error):
        # Returns the module that error or one of its causes names as not
        # found: a module not found, or a name that an import from a
        # package did not find (a module of it, when one was left out).
        seen = set()
        while error is not None and id(error) not in seen:
            seen.add(id(error))
            name = getattr(error, "name", None)
            if isinstance(error, ModuleNotFoundError) and isinstance(name, str):
                return name
            text = str(error)
            start = "cannot import name '"
            if isinstance(error, ImportError) and isinstance(name, str) and text.startswith(start):
                return name + "." + text[len(start):].split("'", 1)[0]
            error = error.__cause__ or error.__context__
        return ""

    def where(error):
        # Returns [file, line] of the innermost frame of error's traceback
        # outside this module and the runtime's import machinery: the
        # import that failed.
        found = ["", ""]
        tb = error.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            name = code.co_filename
            machinery = name.startswith("<") or name == own or (
                code.co_name == "import_module" and name.endswith("/importlib/__init__.py"))
            if not machinery:
                found = [name, str(tb.tb_lineno)]
            tb = tb.tb_next
        return found

    try:
        startup = __import__("__startup__")
        startup.init
        if target:
            __import__(target[0])
            value = sys.modules[target[0]]
            for name in target[1:]:
                value = getattr(value, name)
        outcome = ["loaded"]
    except SystemExit as e:
        # A startup may do its work while it is imported, and end there.
        code = e.code
        if code is None or code == 0:
            outcome = ["loaded"]
        else:
            outcome = ["failed", "SystemExit", "the import ended the process with %s"
                       % ("status %d" % code if isinstance(code, int) else repr(str(code))), ""] + where(e)
    except BaseException as e:
        kind = type(e).__qualname__
        if type(e).__module__ not in ("builtins", None):
            kind = "%s.%s" % (type(e).__module__, kind)
        try:
            text = str(e)
        except BaseException:
            text = "(its message cannot be shown)"
        outcome = ["failed", kind, text, missing_of(e)] + where(e)
    sys.modules["__startup__"] = ours
    with open(result, "w", encoding="utf-8", errors="backslashreplace") as f:
        f.write("\0".join(outcome))
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except BaseException:
            pass
    # Threads, atexit callbacks and finalisation of what was imported are
    # the application's run, not its loading.
    posix._exit(0)


_pylaunch_trial()
