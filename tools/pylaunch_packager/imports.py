"""The imports that a module's compiled code makes, read from its bytecode
(with this interpreter's dis, which is the runtime's)."""

import dis
import operator
import sys

# Loads of a constant operand: the level of an import from 3.14 is a small
# integer loaded without the constants table.
CONSTANT_LOADS = {"LOAD_CONST", "LOAD_SMALL_INT"}
NAME_LOADS = {"LOAD_NAME", "LOAD_GLOBAL", "LOAD_ATTR", "LOAD_METHOD", "LOAD_FAST", "LOAD_DEREF",
              "LOAD_FAST_BORROW", "LOAD_FAST_CHECK"}
# The callables that import a module named by their first argument.
IMPORTING_CALLS = {"__import__", "import_module"}
# The callables that find a module named by their first argument, whose
# loader a caller may then run, or whose absence it may test: an optional
# import of that module. One whose name is not a constant is no import
# (an importer's own find_spec(fullname)).
FINDING_CALLS = {"find_spec", "find_loader", "get_loader"}
# What makes a string of the constant before the call: its module is
# computed ("pkg." + name, "pkg.{}".format(name), f-strings).
COMPUTING = {"BINARY_OP", "BINARY_ADD", "LOAD_ATTR", "LOAD_METHOD", "FORMAT_VALUE", "FORMAT_SIMPLE",
             "FORMAT_WITH_SPEC", "CONVERT_VALUE", "BUILD_STRING"}
# What names the calling module's package as the second argument.
PACKAGE_NAMES = {"__package__", "__name__", "__spec__"}


class Import:
    """One import: the module name as written, its level (0 absolute, 1
    for '.'), the names imported from it, its line, and whether it was
    made by a call (__import__, importlib.import_module)."""

    def __init__(self, name, level, fromlist, line, call=False, guarded=False, at_top=False, gate=None,
                 fallback_of=()):
        self.name, self.level, self.fromlist, self.line, self.call = name, level, fromlist, line, call
        # Made in an except ImportError whose try imports these ((name,
        # level) each): needed only when one of them fails.
        self.fallback_of = fallback_of
        # The name of the standard library's function or method whose code
        # makes it (code_objects), when it is followed only once that name
        # is used; else None.
        self.gate = gate
        # Made where an except ImportError takes its failure: optional.
        self.guarded = guarded
        # Made by the module's own code as it is imported, not by a function.
        self.at_top = at_top


# What the runtime's tests of the platform find wherever the launcher runs.
PLATFORM = {("sys", "platform"): "linux", ("os", "name"): "posix"}


def false_jump(instructions, at):
    """Returns the forward jump taken when the test that ends before at is
    false (a TO_BOOL may come first), or None."""
    for instruction in instructions[at:at + 2]:
        if instruction.opname == "TO_BOOL":
            continue
        if instruction.opname.startswith("POP_JUMP") and instruction.opname.endswith("IF_FALSE") \
                and isinstance(instruction.argval, int) and instruction.argval > instruction.offset:
            return instruction
        return None
    return None


def platform_test(instructions, at):
    """Returns the jump of a test of the platform that starts at at and is
    false here (sys.platform == "win32", os.name == "nt",
    sys.platform.startswith("win")), or None."""
    first = instructions[at]
    if first.opname not in ("LOAD_NAME", "LOAD_GLOBAL") or at + 4 > len(instructions):
        return None
    attribute = instructions[at + 1]
    value = PLATFORM.get((argument_name(first), argument_name(attribute) if attribute.opname == "LOAD_ATTR" else None))
    if value is None:
        return None
    test = [i for i in instructions[at + 2:at + 7] if i.opname not in ("PRECALL", "PUSH_NULL")]
    if len(test) >= 2 and test[0].opname in CONSTANT_LOADS and test[1].opname == "COMPARE_OP" \
            and "==" in test[1].argrepr and isinstance(test[0].argval, str) and test[0].argval != value:
        end = test[1]
    elif len(test) >= 3 and argument_name(test[0]) == "startswith" and test[1].opname in CONSTANT_LOADS \
            and isinstance(test[1].argval, str) and test[2].opname == "CALL" and not value.startswith(test[1].argval):
        end = test[2]
    else:
        return None
    return false_jump(instructions, instructions.index(end) + 1)


# The comparisons of a test of the runtime's version, by the operator that
# COMPARE_OP's argrepr shows (3.13 writes "bool(>=)").
COMPARISONS = {"<": operator.lt, "<=": operator.le, "==": operator.eq, "!=": operator.ne, ">": operator.gt,
               ">=": operator.ge}


def is_subscript(instruction):
    """Returns whether instruction takes an item (from 3.14 a BINARY_OP)."""
    return instruction.opname == "BINARY_SUBSCR" or instruction.opname == "BINARY_OP" and instruction.argrepr == "[]"


def version_value(instructions, at):
    """Returns (index after it, value) of sys.version_info, or of an item or
    a slice of it from the start, loaded at at, or None."""
    first = instructions[at]
    if first.opname not in ("LOAD_NAME", "LOAD_GLOBAL") or argument_name(first) != "sys" \
            or at + 2 >= len(instructions) or instructions[at + 1].opname != "LOAD_ATTR" \
            or argument_name(instructions[at + 1]) != "version_info":
        return None
    at += 2
    value = tuple(sys.version_info)
    loads = instructions[at:at + 4]
    if len(loads) >= 2 and loads[0].opname in CONSTANT_LOADS and is_subscript(loads[1]):
        index = loads[0].argval
        if isinstance(index, slice) and index.start is None and index.step is None:
            return at + 2, value[index]
        if isinstance(index, int) and not isinstance(index, bool):
            return at + 2, value[index]
        return None
    if len(loads) >= 3 and [i.opname for i in loads[:3]] == ["LOAD_CONST", "LOAD_CONST", "BINARY_SLICE"] \
            and loads[0].argval is None and isinstance(loads[1].argval, int):
        return at + 3, value[:loads[1].argval]
    if len(loads) >= 4 and [i.opname for i in loads[:2]] == ["LOAD_CONST", "LOAD_CONST"] \
            and loads[2].opname == "BUILD_SLICE" and is_subscript(loads[3]) \
            and loads[0].argval is None and isinstance(loads[1].argval, int):
        return at + 4, value[:loads[1].argval]
    if loads and loads[0].opname == "LOAD_ATTR" and argument_name(loads[0]) in ("major", "minor"):
        return at + 1, value[0 if argument_name(loads[0]) == "major" else 1]
    return at, value


def constant_test(instructions, at):
    """Returns (index after it, truth) of a test that starts at at and whose
    value is the same on every run here: a comparison of sys.version_info
    (or of an item or a leading slice of it) with a constant, against the
    runtime's own version, and TYPE_CHECKING (alone or an attribute of a
    name, typing's under any alias), which is false when the code runs;
    else None."""
    first = instructions[at]
    if first.opname in ("LOAD_NAME", "LOAD_GLOBAL") and argument_name(first) == "TYPE_CHECKING":
        return at + 1, False
    if first.opname in ("LOAD_NAME", "LOAD_GLOBAL") and at + 1 < len(instructions) and instructions[at + 1].opname == "LOAD_ATTR" \
            and argument_name(instructions[at + 1]) == "TYPE_CHECKING":
        return at + 2, False
    found = version_value(instructions, at)
    if found is None or found[0] + 1 >= len(instructions):
        return None
    end, value = found
    constant, compare = instructions[end], instructions[end + 1]
    if constant.opname not in CONSTANT_LOADS or compare.opname != "COMPARE_OP":
        return None
    symbol = compare.argrepr.removeprefix("bool(").removesuffix(")")
    other = constant.argval
    if symbol not in COMPARISONS or type(other) is not type(value) or not isinstance(other, (tuple, int)):
        return None
    return end + 2, COMPARISONS[symbol](value, other)


def constant_branch(instructions, at):
    """Returns the (start, end) offsets of the branch of an if statement
    whose test starts at at that never runs here (constant_test): its body
    when the test fails, its else when the test holds and the body jumps
    over it; or None."""
    found = constant_test(instructions, at)
    if found is None:
        return None
    end, truth = found
    jump = next((i for i in instructions[end:end + 2] if i.opname != "TO_BOOL"), None)
    if jump is None or not jump.opname.startswith("POP_JUMP") or not isinstance(jump.argval, int) \
            or jump.argval <= jump.offset or not jump.opname.endswith(("IF_FALSE", "IF_TRUE")):
        return None
    runs = truth if jump.opname.endswith("IF_FALSE") else not truth
    if not runs:
        return jump.offset, jump.argval
    # A test that goes on where the jump does not is part of a boolean
    # expression (if TYPE_CHECKING or not HAS_EXTENSION:), and the jump goes
    # to the body, not over it.
    before = [i for i in instructions if i.offset < jump.argval and i.opname != "NOT_TAKEN"][-1]
    if before.opname.startswith("POP_JUMP") and "IF" in before.opname:
        return None
    # The body ends by jumping over the else to the statement's end: the
    # nearest place beyond the else that the body jumps to (the clean-up of
    # a try in the body may come after that jump).
    ends = [i.argval for i in instructions if jump.offset < i.offset < jump.argval and "JUMP" in i.opname
            and isinstance(i.argval, int) and i.argval > jump.argval]
    return (jump.argval - 1, min(ends)) if ends else None


def dead_offsets(instructions, top=False):
    """Returns the offsets of code that never runs here: what tests of the
    platform keep for other systems (if sys.platform == "win32":), the
    branch that a test of the runtime's version or of TYPE_CHECKING never
    takes (constant_branch) and, at a module's top level (top), what runs
    only when it is run as a script (if __name__ == "__main__":), where its
    self-tests import what the module does not need."""
    skipped = set()
    for at, instruction in enumerate(instructions[:-3]):
        branch = constant_branch(instructions, at)
        if branch is not None:
            skipped |= {i.offset for i in instructions if branch[0] < i.offset < branch[1]}
            continue
        jump = platform_test(instructions, at)
        if jump is None and top and instruction.opname == "LOAD_NAME" and instruction.argval == "__name__":
            constant, compare = instructions[at + 1], instructions[at + 2]
            if constant.opname == "LOAD_CONST" and constant.argval == "__main__" and compare.opname == "COMPARE_OP" \
                    and "==" in compare.argrepr:
                jump = next((i for i in instructions[at + 3:at + 5] if i.opname.startswith("POP_JUMP")
                             and i.opname.endswith("IF_FALSE")), None)
        if jump is not None and isinstance(jump.argval, int):
            skipped |= {i.offset for i in instructions if instruction.offset < i.offset < jump.argval}
    return skipped


# The exceptions whose handler makes an import optional.
IMPORT_ERRORS = {"ImportError", "ModuleNotFoundError"}


def import_handlers(code, instructions):
    """Returns ({offset covered: handler}, {offset in a handler's body:
    handler}) for the except ImportError (or ModuleNotFoundError, alone or
    in a tuple) clauses of code, a handler being the offset of its code."""
    at_offset = {i.offset: n for n, i in enumerate(instructions)}
    covered, bodies = {}, {}
    entries = getattr(dis.Bytecode(code), "exception_entries", ())
    # The innermost handler of each offset; an ImportError raised in a
    # handler's own code (the body of an inner except) goes on to the
    # handler that covers that code.
    handler_of = {}
    for entry in entries:
        for i in instructions:
            if entry.start <= i.offset < entry.end:
                handler_of.setdefault(i.offset, entry.target)
    for entry in entries:
        start = at_offset.get(entry.target)
        if start is None:
            continue
        handler = instructions[start:start + 8]
        matched = next((n for n, i in enumerate(handler) if i.opname == "CHECK_EXC_MATCH"), None)
        if matched is None or not any(argument_name(i) in IMPORT_ERRORS for i in handler[:matched]):
            continue
        for i in instructions:
            if entry.start <= i.offset < entry.end:
                covered.setdefault(i.offset, entry.target)
        # The clause's body runs from the test's jump to where it jumps
        # when the exception is another.
        jump = handler[matched + 1] if matched + 1 < len(handler) else None
        if jump is not None and jump.opname.startswith("POP_JUMP") and isinstance(jump.argval, int):
            for i in instructions:
                if jump.offset < i.offset < jump.argval:
                    bodies[i.offset] = entry.target
    for offset, target in handler_of.items():
        seen = set()
        while offset not in covered and target is not None and target not in seen:
            seen.add(target)
            if target in covered.values():
                covered[offset] = target
            target = handler_of.get(target)
    return covered, bodies


def instructions_of(code):
    return [i for i in dis.get_instructions(code) if i.opname not in ("CACHE", "EXTENDED_ARG")]


def names_loaded(instructions):
    return {i.argval for i in instructions if i.opname in ("LOAD_NAME", "LOAD_GLOBAL") and isinstance(i.argval, str)}


# A code object's flag that functions have and class bodies do not.
CO_OPTIMIZED = 0x0001


def gate_of(code, method=False, private=False):
    """Returns the name that gates code defined at a module's top level (a
    public function, a private one too with private) or in a class defined
    there (a method other than the special ones, which run without being
    named), or None."""
    name = code.co_name
    if not (code.co_flags & CO_OPTIMIZED and name.isidentifier()):
        return None
    if method or private:
        return None if name.startswith("__") and name.endswith("__") else name
    return None if name.startswith("_") else name


# What the top-level statements that only build data may hold.
BUILDING = {"LOAD_NAME", "LOAD_CONST", "LOAD_SMALL_INT", "BUILD_TUPLE", "BUILD_LIST", "BUILD_MAP",
            "BUILD_CONST_KEY_MAP", "BUILD_SET", "LIST_EXTEND", "SET_UPDATE", "DICT_UPDATE"}


def data_gates(instructions):
    """Returns {offset: name} of the loads in a module's top-level
    statements that only build data and store it under a private name, in
    an item of one or in an attribute of one (_FORMATS = {"tar": _unpack},
    _FORMATS["gz"] = ..., _unpack.supports_root_dir = True): what they
    name is used once that name is."""
    gates, segment = {}, []
    for instruction in instructions:
        name = None
        if instruction.opname == "STORE_NAME" and segment:
            name = instruction.argval
        elif instruction.opname == "STORE_SUBSCR" and len(segment) >= 2 and segment[-2].opname == "LOAD_NAME":
            name = segment[-2].argval
        elif instruction.opname == "STORE_ATTR" and segment and segment[-1].opname == "LOAD_NAME":
            name = segment[-1].argval
        if name is not None and name.startswith("_") and not name.startswith("__"):
            gates.update((i.offset, name) for i in segment)
        segment = segment + [instruction] if instruction.opname in BUILDING else []
    return gates


def is_class_body(code):
    return not code.co_flags & CO_OPTIMIZED and code.co_name.isidentifier()


def live_instructions(code):
    """Returns the instructions of code that may run here (dead_offsets)."""
    instructions = instructions_of(code)
    dead = dead_offsets(instructions)
    return [i for i in instructions if i.offset not in dead] if dead else instructions


def code_objects(code, private_tests=False, gated=False, private=False, main=False):
    """Returns [(code, instructions, gate)] of code and of every code object nested in it
    (functions, classes, comprehensions), wherever they stand, except what
    never runs here (dead_offsets: code for other platforms, a module's
    if __name__ == "__main__": block) and, when private_tests, the private
    functions (_test) that only that code calls. With gated, the gate of the code inside a public function
    defined at the top level, or inside a method of a class defined there,
    is that function's or method's name (gate_of; private ones too with
    private), else None. With main, code is run as __main__ (a script),
    whose if __name__ == "__main__": block runs."""
    top = instructions_of(code)
    skipped = dead_offsets(top, top=not main)
    found, stack = [[i for i in top if i.offset not in skipped]], []
    defined = {id(i.argval) for i in found[0] if i.opname == "LOAD_CONST" and hasattr(i.argval, "co_code")}
    stack = [(c, gate_of(c, private=private) if gated else None) for c in code.co_consts
             if hasattr(c, "co_code") and (not skipped or id(c) in defined)]
    at_top = {id(c) for c, _ in stack}
    nested = []
    while stack:
        current, gate = stack.pop()
        nested.append((current, gate))
        # A method of a class defined at the top level has its own gate.
        method = gated and gate is None and id(current) in at_top and is_class_body(current)
        stack.extend((c, gate_of(c, True) if method else gate) for c in current.co_consts if hasattr(c, "co_code"))
    nested = [(c, live_instructions(c), gate) for c, gate in nested]
    if skipped and private_tests:
        guarded = names_loaded([i for i in top if i.offset in skipped])
        elsewhere = names_loaded(found[0]).union(*[names_loaded(i) for _, i, _ in nested])
        script_only = {n for n in guarded - elsewhere if n.startswith("_")}
        # A function's own nested code goes with it.
        dropped = [c for c in code.co_consts if hasattr(c, "co_code") and c.co_name in script_only]
        while dropped:
            current = dropped.pop()
            nested = [(c, i, g) for c, i, g in nested if c is not current]
            dropped.extend(c for c in current.co_consts if hasattr(c, "co_code"))
    return [(code, found[0], None)] + nested


def constant_strings(code):
    """Returns the strings among code's own constants, those inside its
    tuple and frozenset constants too, at any depth: from 3.12 a function's
    default arguments live only in one tuple, and set literals and tuples
    of names are one constant each. The code nested in it is not read."""
    found, stack = [], list(code.co_consts)
    while stack:
        constant = stack.pop()
        if isinstance(constant, str):
            found.append(constant)
        elif isinstance(constant, (tuple, frozenset)):
            stack.extend(constant)
    return found


def line_of(instruction):
    positions = getattr(instruction, "positions", None)
    return positions.lineno if positions is not None and positions.lineno is not None else 0


def argument_name(instruction):
    """Returns what an instruction loads as a name (LOAD_ATTR's argval is
    the attribute's name; 3.12 wraps a method's in a tuple), or None."""
    if instruction.opname not in NAME_LOADS:
        return None
    value = instruction.argval
    if isinstance(value, tuple):
        value = next((v for v in value if isinstance(v, str)), None)
    return value if isinstance(value, str) else None


# The loads whose name is a local variable's, not something used by name.
LOCAL_LOADS = {"LOAD_FAST", "LOAD_FAST_BORROW", "LOAD_FAST_CHECK", "LOAD_FAST_AND_CLEAR", "LOAD_DEREF",
               "LOAD_CLOSURE", "LOAD_FAST_LOAD_FAST", "LOAD_FAST_BORROW_LOAD_FAST_BORROW"}


def used_name(instruction):
    """Returns the name that an instruction uses (loads an attribute, a
    name imported from a module, or a global, which it marks ":name" as a
    name of the module's own), or None: storing a name defines it rather
    than uses it."""
    op = instruction.opname
    if not (op.startswith("LOAD_") or op == "IMPORT_FROM") or op in LOCAL_LOADS or op in CONSTANT_LOADS:
        return None
    value = instruction.argval
    if isinstance(value, tuple):
        value = next((v for v in value if isinstance(v, str)), None)
    if not isinstance(value, str):
        return None
    return ":" + value if op in ("LOAD_GLOBAL", "LOAD_NAME") else value


def level_of(instructions, at):
    """Returns the level of the IMPORT_NAME at instructions[at] (0 for an
    absolute import), loaded as a constant two instructions before it."""
    level = instructions[at - 2].argval if at >= 2 and instructions[at - 2].opname in CONSTANT_LOADS else 0
    return level if isinstance(level, int) else 0


STORES = {"STORE_NAME", "STORE_GLOBAL", "STORE_FAST", "STORE_DEREF"}
GLOBAL_STORES = {"STORE_NAME", "STORE_GLOBAL"}


def module_aliases(codes):
    """Returns ({global: {module}}, {id(code): {local: {module}}}) of the
    names that only imports of modules bind, anywhere in a module's code
    (codes: code_objects'): a module is (name, level, name imported from it
    or None), so that os.popen can mean the popen of os. A name that any
    other store binds, or a function's argument, is no alias."""
    bound, other = {}, set()
    for current, instructions, _ in codes:
        arguments = set(current.co_varnames[:current.co_argcount + current.co_kwonlyargcount])
        for at, instruction in enumerate(instructions):
            if instruction.opname not in STORES:
                continue
            scope = None if instruction.opname in GLOBAL_STORES else id(current)
            key, previous = (scope, instruction.argval), instructions[at - 1] if at else None
            module = None
            if previous is not None and previous.opname == "IMPORT_NAME":
                # import a.b binds a.
                module = (previous.argval.split(".")[0], level_of(instructions, at - 1), None)
            elif previous is not None and previous.opname == "IMPORT_FROM":
                name_at = next((n for n in range(at - 1, -1, -1) if instructions[n].opname == "IMPORT_NAME"), None)
                if name_at is not None:
                    module = (instructions[name_at].argval, level_of(instructions, name_at), previous.argval)
            if module is None or instruction.argval in arguments:
                other.add(key)
            else:
                bound.setdefault(key, set()).add(module)
    aliases = {key: modules for key, modules in bound.items() if key not in other}
    globals_ = {name: modules for (scope, name), modules in aliases.items() if scope is None}
    locals_ = {}
    for (scope, name), modules in aliases.items():
        if scope is not None:
            locals_.setdefault(scope, {})[name] = modules
    return globals_, locals_


def attribute_of(instructions, at, globals_, locals_):
    """Returns the modules whose attribute instructions[at] (a LOAD_ATTR)
    loads, when the load before it is of an alias (module_aliases), or
    None."""
    if at == 0 or instructions[at].opname not in ("LOAD_ATTR", "LOAD_METHOD"):
        return None
    before = instructions[at - 1]
    if before.opname in ("LOAD_GLOBAL", "LOAD_NAME"):
        return globals_.get(argument_name(before))
    if before.opname in ("LOAD_FAST", "LOAD_DEREF", "LOAD_FAST_BORROW", "LOAD_FAST_CHECK"):
        return locals_.get(argument_name(before))
    return None


# The mark of a module that defines __getattr__.
LAZY_ATTRIBUTES = "!__getattr__"
# The mark of a module whose code may list its package's directory to
# import what it finds there: it names its package's __path__ (other than
# to extend it), or names __file__ where it lists a directory.
LISTS_DIRECTORY = "!lists its directory"
LISTING = {"listdir", "scandir", "iterdir", "walk", "glob", "iglob", "iter_modules", "walk_packages"}


def lists_directory(code, instructions, top):
    """Returns whether one code object's instructions may list its package's
    directory (LISTS_DIRECTORY); top is whether it is the module's body,
    where __path__ = extend_path(__path__, __name__) only extends it."""
    loaded = names_loaded(instructions)
    extends = top and any(i.opname == "STORE_NAME" and i.argval == "__path__" for i in instructions)
    return "__path__" in loaded and not extends \
        or "__file__" in loaded and any(argument_name(i) in LISTING for i in instructions)


def qualified(module, attribute):
    """Returns the used name that marks attribute of module (see reachable's
    Walk.follow): "?level?name?from?attribute"."""
    name, level, imported = module
    return "?%d?%s?%s?%s" % (level, name, imported or "", attribute)


def loop_constants(instructions):
    """Returns {name: strings} of the names that a for loop over a constant
    tuple of strings binds in instructions (for name in ("a", "b"):)."""
    found = {}
    for at in range(len(instructions) - 3):
        constant, iterate, step, store = instructions[at:at + 4]
        if constant.opname == "LOAD_CONST" and isinstance(constant.argval, tuple) and constant.argval \
                and all(isinstance(v, str) for v in constant.argval) and iterate.opname == "GET_ITER" \
                and step.opname == "FOR_ITER" and store.opname.startswith("STORE_") and isinstance(store.argval, str):
            found[store.argval] = found.get(store.argval, ()) + constant.argval
    return found


def imports_of(code, private_tests=False, gated=False, private=False, main=False):
    """Returns ([Import], [line], {gate: names}) of code and the code nested
    in it: every import statement, every __import__ or import_module call
    whose module is a constant (relative to the caller's package when its
    second argument names it) or a name that a for loop over a constant
    tuple binds, the lines of the calls whose module is not,
    and the names and strings that the code of each gate uses (used_name;
    code_objects;
    the strings of a gated module's own body, its __all__ among them, name
    nothing used); what only runs as a script is left aside, unless main
    (code_objects)."""
    found, unresolved, names = [], [], {}
    codes = code_objects(code, private_tests, gated, private, main)
    globals_, locals_ = module_aliases(codes)
    for current, instructions, gate in codes:
        used = names.setdefault(gate, set())
        data = data_gates(instructions) if private and current is code else {}
        local = locals_.get(id(current), {})
        for at, instruction in enumerate(instructions):
            name = used_name(instruction)
            if name is None:
                continue
            modules = attribute_of(instructions, at, globals_, local)
            marks = {qualified(module, name) for module in modules} if modules else {name}
            names.setdefault(data[instruction.offset], set()).update(marks) if instruction.offset in data \
                else used.update(marks)
        if not (gated and current is code):
            used.update(c for c in constant_strings(current) if c.isidentifier())
        if lists_directory(current, instructions, current is code):
            names.setdefault(None, set()).add(LISTS_DIRECTORY)
        if current is code and any(getattr(c, "co_name", None) == "__getattr__" for c in code.co_consts):
            # Its attributes may be any module's (made on first use).
            used.add(LAZY_ATTRIBUTES)
        guarded, bodies = import_handlers(current, instructions)
        tried = {}
        for at, instruction in enumerate(instructions):
            if instruction.opname == "IMPORT_NAME":
                level, fromlist = level_of(instructions, at), None
                if at >= 1 and instructions[at - 1].opname in CONSTANT_LOADS:
                    fromlist = instructions[at - 1].argval
                found.append(Import(instruction.argval, level,
                                    tuple(fromlist) if isinstance(fromlist, tuple) else (), line_of(instruction),
                                    guarded=instruction.offset in guarded, at_top=current is code, gate=gate,
                                    fallback_of=tried.get(bodies.get(instruction.offset), ())))
                if instruction.offset in guarded:
                    tried[guarded[instruction.offset]] = tried.get(guarded[instruction.offset], ()) \
                        + ((instruction.argval, level, tuple(fromlist) if isinstance(fromlist, tuple) else ()),)
            elif argument_name(instruction) in IMPORTING_CALLS or argument_name(instruction) in FINDING_CALLS:
                finding = argument_name(instruction) in FINDING_CALLS
                following = [i for i in instructions[at + 1:at + 7] if i.opname != "PUSH_NULL"]
                if not following or following[0].opname.startswith(("STORE_", "RETURN", "POP_")):
                    continue   # a reference to the callable, not a call of it
                first = following[0]
                # What follows the call (import_module("m").attribute) computes nothing of its name.
                arguments = following[1:3]
                ends = [n for n, i in enumerate(arguments) if i.opname.startswith(("CALL", "PRECALL"))]
                arguments = arguments[:ends[0]] if ends else arguments
                looped = loop_constants(instructions).get(argument_name(first)) \
                    if first.opname in NAME_LOADS and not any(i.opname in COMPUTING for i in arguments) else None
                if looped:
                    # for package in ("urllib3", "idna"): __import__(package)
                    found += [Import(n, 0, (), line_of(instruction), call=True, guarded=finding or instruction.offset
                                     in guarded, at_top=current is code, gate=gate) for n in looped]
                    continue
                if first.opname not in CONSTANT_LOADS or not isinstance(first.argval, str) \
                        or any(i.opname in COMPUTING for i in arguments):
                    if not finding:
                        unresolved.append(line_of(instruction))
                    continue
                name, level = first.argval, 0
                if name.startswith("."):
                    second = following[1] if len(following) > 1 else None
                    level = len(name) - len(name.lstrip("."))
                    name = name[level:]
                    if finding and second is not None and second.opname in CONSTANT_LOADS \
                            and isinstance(second.argval, str) and second.argval:
                        # find_spec(".name", "package")
                        if level > 1:
                            continue
                        name, level = second.argval + "." + name, 0
                    elif second is None or argument_name(second) not in PACKAGE_NAMES:
                        if not finding:
                            unresolved.append(line_of(instruction))
                        continue
                found.append(Import(name, level, (), line_of(instruction), call=True,
                                    guarded=finding or instruction.offset in guarded, at_top=current is code,
                                    gate=gate))
    return found, unresolved, names
