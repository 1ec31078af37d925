"""How a file of a tree becomes files of the installation."""

import importlib.util
import marshal
import os

from .bytecode import compiled
from .destinations.directory import DirectorySink, write_file
from .portable_ssl import SOURCE_ADDITIONS
from .refusal import Refusal, shown
from .trees import file_mode, read_checked


def add_files(sink, files, shown_prefix, tally, suffixes, strict):
    """Adds the (path, name, stat, top) files: modules compiled, every other file
    as it is. A module that does not compile refuses the whole run when
    strict (the application's own), else it is left out (test data)."""
    for path, name, st, top in files:
        if name.endswith(".py"):
            if sink.has(name + "c"):
                continue
            try:
                image = compiled(read_checked(path, st, top) + SOURCE_ADDITIONS.get(path, b""), shown_prefix + name)
            except (SyntaxError, ValueError) as e:
                if strict:
                    raise Refusal("%s does not compile: %s" % (shown(path), e))
                continue
            sink.put(name + "c", image)
            tally.add(len(image), "module")
        elif not sink.has(name):
            data = read_checked(path, st, top)
            if isinstance(sink, DirectorySink):
                sink.put(name, data, file_mode(st), source=path)
            else:
                sink.put(name, data, file_mode(st))
            tally.add(len(data), "extension" if name.endswith(suffixes) else "file")


def copy_sources(files, top, tally, suffixes):
    """Copies the application's files below top, with each module's bytecode
    in __pycache__, where the runtime's loader finds both and names the
    source in tracebacks."""
    for path, name, st, tree in files:
        data = read_checked(path, st, tree)
        target = os.path.join(top, *name.split("/"))
        write_file(target, data, file_mode(st))
        tally.add(len(data), "extension" if name.endswith(suffixes) else "file")
        if name.endswith(".py"):
            try:
                code = compile(data, target, "exec", dont_inherit=True)
            except (SyntaxError, ValueError) as e:
                raise Refusal("%s does not compile: %s" % (shown(path), e))
            # Checked against the source's size and the time stamp it has now.
            mtime = int(os.stat(target).st_mtime)
            image = (importlib.util.MAGIC_NUMBER + bytes(4) + (mtime & 0xFFFFFFFF).to_bytes(4, "little")
                     + (len(data) & 0xFFFFFFFF).to_bytes(4, "little") + marshal.dumps(code))
            write_file(importlib.util.cache_from_source(target), image, 0o644)
            tally.add(len(image), "module")
