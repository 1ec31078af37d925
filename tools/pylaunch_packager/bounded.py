"""A run of the installation for the packager's checks: in a session of its
own, standard input empty, standard output discarded, standard error kept,
for at most a time limit that covers every process it starts; none of them
outlives the run.

The packager makes itself the child subreaper of its descendants for the
run (PR_SET_CHILD_SUBREAPER), so that a process whose parent ended, also
one in a session of its own, becomes the packager's child rather than
init's; when the command ends, or its time is up, the packager kills its
process group and then every child it has left, round after round, until
none is left. Standard error is read from a pipe by a thread and not
waited for: a helper that keeps it open is killed with the rest. A PID
namespace is not used: without a /proc of its own, which needs a mount
namespace as well, the run would find other processes under the numbers it
sees (multiprocessing's check of its parent process). Where the subreaper
cannot be set (an interpreter without ctypes), only the process group is
killed, and a process that left it may outlive the run."""

import os
import signal
import subprocess
import threading

PR_SET_CHILD_SUBREAPER = 36

# Of standard error, the end is what the checks read: a traceback comes last.
KEPT_BYTES = 256 << 10

# Rounds of killing what is left: each takes the children that the round
# before made orphans; a run that forks faster than that is cut off there.
ROUNDS = 1000


class Outcome:
    """What a bounded run came to: its status (negative: the signal that
    ended it), the end of its standard error as text, and whether its time
    ran out (it was killed then)."""

    def __init__(self, status, errors, timed_out):
        self.status, self.errors, self.timed_out = status, errors, timed_out


def set_subreaper(on):
    """Makes this process the subreaper of its descendants, or no longer;
    returns whether that took effect."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1 if on else 0, 0, 0, 0) == 0
    except (ImportError, OSError, AttributeError):
        return False


def children():
    """Returns the process numbers of this process's children, those of
    every thread of it."""
    found = set()
    pid = os.getpid()
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found.update(int(p) for p in f.read().split())
        return found
    except OSError:
        pass
    # Without the kernel's list of children: the parent of every process.
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry, "rb") as f:
                    fields = f.read().rpartition(b")")[2].split()
            except OSError:
                continue
            if len(fields) > 1 and int(fields[1]) == pid:
                found.add(int(entry))
    return found


def end_all(process, others):
    """Kills the process group of process (a session leader), process
    itself, and, unless others is None, every child of this process but
    others until none is left; reaps them all."""
    for kill in (lambda: os.killpg(process.pid, signal.SIGKILL), process.kill):
        try:
            kill()
        except OSError:
            pass
    process.wait()
    for _ in range(ROUNDS if others is not None else 0):
        left = children() - others
        if not left:
            return
        for pid in left:
            for kill in (os.killpg, os.kill):
                try:
                    kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        for pid in left:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


def read_end(stream, kept):
    """Reads stream to its end, keeping its last KEPT_BYTES in kept."""
    while True:
        data = os.read(stream.fileno(), 1 << 16)
        if not data:
            return
        kept += data
        del kept[:-KEPT_BYTES]


def run_bounded(argv, limit, cwd=None):
    """Runs argv bounded as the module describes, at most limit seconds;
    returns its Outcome. OSError when it cannot be started."""
    reaping = set_subreaper(True)
    others = children() if reaping else set()
    kept = bytearray()
    try:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, cwd=cwd, start_new_session=True)
        reader = threading.Thread(target=read_end, args=(process.stderr, kept), daemon=True)
        reader.start()
        try:
            process.wait(timeout=limit)
            timed_out = False
        except subprocess.TimeoutExpired:
            timed_out = True
        finally:
            end_all(process, others if reaping else None)
        # Every writer is gone: the end comes at once, unless a process
        # outside the run was handed the pipe.
        reader.join(5)
        if not reader.is_alive():
            process.stderr.close()
        status = process.returncode
    finally:
        if reaping:
            set_subreaper(False)
    return Outcome(status, bytes(kept).decode("utf-8", "replace"), timed_out)
