"""The staging directory beside DEST, moved into place when whole."""

import os
import shutil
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
