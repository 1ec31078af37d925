"""Runs the child processes that multiprocessing starts through the launcher.

The assembler puts this module into every installation. multiprocessing
starts a child by running sys.executable, which here is the launcher and so
the whole application again, with a command line meant for an interpreter:

    NAME -c 'from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=5, pipe_handle=7)' --multiprocessing-fork
    NAME --multiprocessing-fork tracker_fd=5 pipe_handle=7      the same spawn worker, sys.frozen set
    NAME -S -E -c 'from multiprocessing.resource_tracker import main;main(5)'
    NAME -S -E -c 'from multiprocessing.forkserver import main; main(...)'
    NAME -S -E -c 'import sys; from multiprocessing.forkserver import main; main(...)' ARG...   (3.15)

Call handle() first thing in the startup module's init:

    import pylaunch_multiprocessing

    def init():
        pylaunch_multiprocessing.handle()

In a child it runs what the command line asks for and ends the process, so
that the application's run is never entered there; otherwise it returns and
the application starts as usual.

The first is what multiprocessing gives an interpreter; the second what it
gives when the application has set sys.frozen. This module leaves
sys.frozen alone, because libraries take it to mean a build unlike an
installation's, whose files are laid out as an interpreter's: black then
imports multiprocessing (with socket and array) at every start, HTTPie
looks for its plugins under every minor version's site directory and runs
pip from the system instead of sys.executable -m pip, and borg, where a
bundler's own attribute is set beside it, drops LD_LIBRARY_PATH from its
subprocesses' environment.

Only these exact forms are taken, and their arguments are read as numbers
and literals: a command line never gets to run code of its own choosing.
They are also taken only when the parent process runs this same executable.
That check is a guard against such a command line passed by accident (by a
user, a script or a shell history), not authentication: any program can
start the application as its own child and run this command line from it,
with a descriptor of its choosing whose pickled data the worker then loads.

So in a privileged process (setuid, setgid or file capabilities, which the
kernel marks with AT_SECURE) every such command line is refused: there the
caller may be someone the process's rights must be kept from. A privileged
application that uses multiprocessing uses the fork start method, whose
children are forks and not new starts.
"""

import sys

# Only a child's command line pays for more imports than sys.
_TRACKER = r"from multiprocessing\.resource_tracker import main;main\((\d+)\)"
# 3.15 passes the parent's arguments after the command instead, which the
# server is not given here.
_FORKSERVER = (r"(?:import sys; )?from multiprocessing\.forkserver import main; "
               r"main\((\d+), (\d+), (.*?), (?:sys_argv=sys\.argv\[1:\], )?\*\*(.*)\)")


# The auxiliary vector's entry that the kernel sets for a privileged start.
_AT_SECURE = 23


def _privileged():
    # Fails closed: a vector that cannot be read counts as privileged.
    try:
        with open("/proc/self/auxv", "rb") as auxv:
            data = auxv.read()
    except OSError:
        return True
    for at in range(0, len(data) - 15, 16):
        if int.from_bytes(data[at:at + 8], sys.byteorder) == _AT_SECURE:
            return int.from_bytes(data[at + 8:at + 16], sys.byteorder) != 0
    return True


def _started_by_this_executable():
    import os
    parent = os.getppid()
    try:
        parent_exe = os.readlink("/proc/%d/exe" % parent)
    except OSError:
        return False
    # A parent that ended meanwhile leaves this process to another one, and
    # its number to whoever gets it next.
    return os.getppid() == parent and parent_exe == os.path.realpath(sys.executable)


def _writers_gone(fd):
    """Returns whether fd is a pipe's reading end that no process can write
    to any more."""
    import select
    poller = select.poll()
    poller.register(fd, 0)
    return any(events & select.POLLHUP and not events & select.POLLNVAL for _, events in poller.poll(0))


def _check_allowed(what, fd=None):
    """Ends the process with a one-line refusal, status 1, unless this
    process may run a child's command line whose pipe from its parent is
    fd, if any. A child whose parent ended before it could tell who that
    was, and whose pipe nobody can write to any more, ends with status 1
    without a word: a short run's resource tracker may start after the
    run, and it has nothing left to do."""
    if _privileged():
        sys.exit("%s: refusing to run a %s in a privileged process (use the fork start method)"
                 % (sys.argv[0], what))
    if not _started_by_this_executable():
        if fd is not None and _writers_gone(fd):
            sys.exit(1)
        sys.exit("%s: refusing to run a %s that this application did not start" % (sys.argv[0], what))


# The interpreter options that multiprocessing passes on and that take a value
# of their own.
_WITH_VALUE = ("-X", "-W")
_SPAWN = (r"from multiprocessing\.spawn import spawn_main; "
          r"spawn_main\(((?:\w+=(?:\d+|None))(?:, \w+=(?:\d+|None))*)?\)")
_SPAWN_ARGUMENTS = ("pipe_handle", "parent_pid", "tracker_fd")


def _spawn_worker(arguments):
    """Runs the worker whose keyword arguments are the text arguments, as
    multiprocessing's own -c command runs it, then ends the process."""
    _check_allowed("multiprocessing worker")
    kwds = {}
    for item in arguments.split(", ") if arguments else ():
        name, value = item.split("=")
        if name not in _SPAWN_ARGUMENTS or name in kwds:
            _refuse_arguments("multiprocessing worker")
        kwds[name] = None if value == "None" else int(value)
    if kwds.get("pipe_handle") is None:
        _refuse_arguments("multiprocessing worker")
    from multiprocessing import spawn
    # The interpreter's sys.argv for that command line, which spawn_main checks.
    sys.argv[1:] = ["--multiprocessing-fork"]
    spawn.spawn_main(**kwds)  # runs the worker, then exits
    sys.exit(1)


def handle():
    args = sys.argv[1:]
    if args[:1] == ["--multiprocessing-fork"]:
        _check_allowed("multiprocessing worker")
        from multiprocessing import spawn
        spawn.freeze_support()  # runs the worker, then exits
        sys.exit(1)
    # The interpreter options that multiprocessing passes on come before -c.
    while args and args[0].startswith("-") and args[0] != "-c":
        args = args[2:] if args[0] in _WITH_VALUE else args[1:]
    if len(args) < 2 or args[0] != "-c" or "from multiprocessing." not in args[1]:
        return
    import ast
    import re
    worker = re.fullmatch(_SPAWN, args[1]) if args[2:] == ["--multiprocessing-fork"] else None
    if worker is not None:
        _spawn_worker(worker.group(1))
    tracker = re.fullmatch(_TRACKER, args[1]) if len(args) == 2 else None
    server = re.fullmatch(_FORKSERVER, args[1], re.DOTALL)
    if tracker is None and server is None:
        return
    _check_allowed("multiprocessing helper", int(tracker.group(1)) if tracker is not None else None)
    if tracker is not None:
        from multiprocessing import resource_tracker
        resource_tracker.main(int(tracker.group(1)))
        sys.exit(0)
    preload = ast.literal_eval(server.group(3))
    options = ast.literal_eval(server.group(4))
    # The children of the fork server are forks of it, so they already have
    # this installation's search path; neither a search path nor a main
    # script is taken from the command line.
    if not (isinstance(preload, list) and all(isinstance(m, str) for m in preload) and isinstance(options, dict)):
        _refuse_arguments("fork server")
    # From 3.14 the fork server authenticates its clients with a key that it
    # reads from this descriptor.
    key = {}
    if "authkey_r" in options:
        if type(options["authkey_r"]) is not int:
            _refuse_arguments("fork server")
        key["authkey_r"] = options["authkey_r"]
    from multiprocessing import forkserver
    forkserver.main(int(server.group(1)), int(server.group(2)), [m for m in preload if m != "__main__"], **key)
    sys.exit(0)


def _refuse_arguments(what):
    sys.exit("%s: refusing to run a %s with these arguments" % (sys.argv[0], what))
