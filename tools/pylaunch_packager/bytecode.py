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
