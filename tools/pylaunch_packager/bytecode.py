"""Modules compiled to the bytecode the runtime loads."""

import importlib.util
import marshal

from . import bytecode_cache


def compiled(source, shown_name):
    """Returns the .pyc image of one module's source bytes, its tracebacks
    naming it shown_name; raises SyntaxError or ValueError when it does not
    compile."""
    # A timestamp header of zeros: no source is looked for beside it.
    return (importlib.util.MAGIC_NUMBER + bytes(12)
            + bytecode_cache.marshalled(source, shown_name, bytecode_cache.directory()))


def code_of(source, name):
    """Returns the code object of a module's source bytes compiled under
    name; raises SyntaxError or ValueError when it does not compile."""
    return marshal.loads(bytecode_cache.marshalled(source, name, bytecode_cache.directory()))


def sourced(code, mtime, size):
    """Returns the .pyc image of code for a source beside it whose time
    stamp and size the loader checks."""
    return (importlib.util.MAGIC_NUMBER + bytes(4) + (mtime & 0xFFFFFFFF).to_bytes(4, "little")
            + (size & 0xFFFFFFFF).to_bytes(4, "little") + marshal.dumps(code))
