"""Runs the child processes that multiprocessing starts through the launcher.

multiprocessing starts a child by running sys.executable, which here is the
launcher and so the whole application again, with a command line meant for
an interpreter:

    NAME --multiprocessing-fork tracker_fd=5 pipe_handle=7      a spawn worker
    NAME -S -E -c 'from multiprocessing.resource_tracker import main;main(5)'
    NAME -S -E -c 'from multiprocessing.forkserver import main; main(...)'

Call handle() first thing in the startup module's init. In a child it runs
what the command line asks for and ends the process, so that the
application's run is never entered there; otherwise it returns and the
application starts as usual.

Only these exact forms are taken, their arguments are read as numbers and
literals, and only from a process that this same executable started: a
command line never gets to run code of its own choosing, or to feed the
child pickled data from a descriptor of its choosing.
"""

import sys

# Only a child's command line pays for more imports than sys.
_TRACKER = r"from multiprocessing\.resource_tracker import main;main\((\d+)\)"
_FORKSERVER = r"from multiprocessing\.forkserver import main; main\((\d+), (\d+), (.*), \*\*(.*)\)"


def _started_by_this_executable():
    import os
    try:
        parent = os.readlink("/proc/%d/exe" % os.getppid())
    except OSError:
        return False
    return parent == os.path.realpath(sys.executable)


def _refuse(what):
    sys.exit("%s: refusing to run a %s that this application did not start" % (sys.argv[0], what))


def handle():
    # With sys.frozen set, multiprocessing starts its spawn workers with the
    # short form above, which spawn.freeze_support() recognises.
    sys.frozen = True
    args = sys.argv[1:]
    if args[:1] == ["--multiprocessing-fork"]:
        if not _started_by_this_executable():
            _refuse("multiprocessing worker")
        from multiprocessing import spawn
        spawn.freeze_support()  # runs the worker, then exits
        sys.exit(1)
    # The interpreter options that multiprocessing passes on come before -c.
    while args and args[0].startswith("-") and args[0] != "-c":
        args = args[1:]
    if len(args) != 2 or args[0] != "-c" or not args[1].startswith("from multiprocessing."):
        return
    import ast
    import re
    tracker = re.fullmatch(_TRACKER, args[1])
    server = re.fullmatch(_FORKSERVER, args[1], re.DOTALL)
    if tracker is None and server is None:
        return
    if not _started_by_this_executable():
        _refuse("multiprocessing helper")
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
        _refuse("fork server with these arguments")
    from multiprocessing import forkserver
    forkserver.main(int(server.group(1)), int(server.group(2)), [m for m in preload if m != "__main__"])
    sys.exit(0)
