"""Assembles an installation for trying the launcher out.

    python3.X tools/assemble.py [options] LAUNCHER APP_DIR DEST [NAME]

The command of the package beside it, pylaunch_packager (its command module
describes the options).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pylaunch_packager import build, command  # noqa: E402  (beside this file)


def assemble(*args):
    """Writes the installation into its staging directory; returns what the
    summary reads (build.assemble)."""
    return build.assemble(*args)


def main(argv):
    # Through this module's assemble, looked up when it is called, so that a
    # caller can wrap that step.
    command.main(argv, lambda *args: assemble(*args))


if __name__ == "__main__":
    main(sys.argv)
