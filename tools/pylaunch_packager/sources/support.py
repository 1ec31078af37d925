"""Modules of the launcher's own that every installation holds (installed/
beside the package): pylaunch_multiprocessing and pylaunch_paths."""

import os

INSTALLED = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "installed")


def files():
    """Returns the entries of the modules that every installation holds."""
    entries = []
    for name in sorted(os.listdir(INSTALLED)):
        path = os.path.join(INSTALLED, name)
        if name.endswith(".py"):
            entries.append((os.path.realpath(path), name, os.stat(path), None))
    return entries
