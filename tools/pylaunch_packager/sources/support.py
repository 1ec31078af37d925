"""Modules of the launcher's own (installed/ beside the package):
pylaunch_multiprocessing, pylaunch_paths and pylaunch_collector, which every
installation holds,
and pylaunch_console_script, which a generated startup runs its function
with."""

import os

INSTALLED = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "installed")


def files(names=None):
    """Returns the entries of the launcher's modules named names (by module
    name), or of all of them."""
    entries = []
    for name in sorted(os.listdir(INSTALLED)):
        path = os.path.join(INSTALLED, name)
        if name.endswith(".py") and (names is None or name[:-3] in names):
            entries.append((os.path.realpath(path), name, os.stat(path), None))
    return entries
