"""Modules compiled to the bytecode the runtime loads."""

import importlib.util
import marshal


def compiled(source, shown_name):
    """Returns the .pyc image of one module's source bytes, its tracebacks
    naming it shown_name; raises SyntaxError or ValueError when it does not
    compile."""
    code = compile(source, shown_name, "exec", dont_inherit=True)
    # A timestamp header of zeros: no source is looked for beside it.
    return importlib.util.MAGIC_NUMBER + bytes(12) + marshal.dumps(code)


def sourced(code, mtime, size):
    """Returns the .pyc image of code for a source beside it whose time
    stamp and size the loader checks."""
    return (importlib.util.MAGIC_NUMBER + bytes(4) + (mtime & 0xFFFFFFFF).to_bytes(4, "little")
            + (size & 0xFFFFFFFF).to_bytes(4, "little") + marshal.dumps(code))
