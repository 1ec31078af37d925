"""How a placement becomes files of its destination. Each treatment
writes through destination.put and returns what it wrote, [(kind, size)]."""

import importlib.util
import os

from . import plan as planned
from .bytecode import compiled, sourced
from .refusal import Refusal, shown
from .trees import file_mode, read_checked


def kind_of(name, suffixes):
    """Returns the summary's kind of a file that is not bytecode."""
    return "extension" if name.endswith(suffixes) else "file"


def compile_module(placement, destination, suffixes):
    """Writes the module's bytecode; a module that does not compile refuses
    the run when strict (the application's own), else it is left out (test
    data)."""
    path, _, st, top = placement.entry
    try:
        image = compiled(read_checked(path, st, top) + placement.addition, placement.shown)
    except (SyntaxError, ValueError) as e:
        if placement.strict:
            raise Refusal("%s does not compile: %s" % (shown(path), e))
        return []
    destination.put(placement.name, image, 0o644)
    return [("module", len(image))]


def compile_generated(placement, destination, suffixes):
    """Writes the bytecode of the module source that the plan holds."""
    image = compiled(placement.data, placement.shown)
    destination.put(placement.name, image, 0o644)
    return [("module", len(image))]


def copy(placement, destination, suffixes):
    """Writes the file as it is."""
    path, name, st, top = placement.entry
    data = read_checked(path, st, top)
    destination.put(placement.name, data, file_mode(st))
    return [(kind_of(name, suffixes), len(data))]


def keep_source(placement, destination, suffixes):
    """Writes the file as it is and, for a module, its bytecode in
    __pycache__, where the runtime's loader finds both and names the source
    in tracebacks."""
    path, name, st, top = placement.entry
    data = read_checked(path, st, top)
    destination.put(placement.name, data, file_mode(st))
    written = [(kind_of(name, suffixes), len(data))]
    if name.endswith(".py"):
        target = destination.path_of(placement.name)
        try:
            code = compile(data, target, "exec", dont_inherit=True)
        except (SyntaxError, ValueError) as e:
            raise Refusal("%s does not compile: %s" % (shown(path), e))
        # Checked against the source's size and the time stamp it has now.
        image = sourced(code, int(os.stat(target).st_mtime), len(data))
        destination.put(os.path.relpath(importlib.util.cache_from_source(target), destination.top).replace(os.sep, "/"),
                        image, 0o644)
        written.append(("module", len(image)))
    return written


def generate(placement, destination, suffixes):
    """Writes the bytes the plan holds."""
    destination.put(placement.name, placement.data, placement.mode)
    return [("file", len(placement.data))]


def copy_library(placement, destination, suffixes):
    """Writes a library of the system, which is trusted as the runtime is;
    its mode is the plan's, or follows the source's execute bits."""
    path = placement.entry[0]
    with open(path, "rb") as f:
        data = f.read()
    destination.put(placement.name, data, placement.mode if placement.mode is not None else file_mode(os.stat(path)))
    return [("file", len(data))]


TREATMENTS = {planned.COMPILED: compile_module, planned.COPIED: copy, planned.SOURCES: keep_source,
              planned.GENERATED: generate, planned.GENERATED_MODULE: compile_generated, planned.LIBRARY: copy_library}
# Of these, a file from a tree is written only where no earlier one went.
FIRST_WINS = {planned.COMPILED, planned.COPIED}
