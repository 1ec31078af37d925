"""The staging directory beside DEST, moved into place when whole."""

import os
import shutil
import signal
import tempfile

from .refusal import Interrupted


def place(staging, dest):
    """Puts the finished staging directory at dest, replacing what is there."""
    if not os.path.lexists(dest):
        os.rename(staging, dest)
        return
    old = tempfile.mkdtemp(prefix="." + os.path.basename(dest) + ".replaced-", dir=os.path.dirname(dest))
    os.rmdir(old)
    os.rename(dest, old)
    os.rename(staging, dest)
    shutil.rmtree(old)


def interrupted(signum, _frame):
    raise Interrupted(signum)


def beside(staging, label):
    """Returns a new empty directory beside staging, for a check's run;
    the caller removes it. The signals that interrupt the assembler are
    held until it has a name here, so that the caller's clean-up finds it."""
    caught = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    held = signal.pthread_sigmask(signal.SIG_BLOCK, caught)
    try:
        return tempfile.mkdtemp(prefix=os.path.basename(staging) + "." + label + "-", dir=os.path.dirname(staging))
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
