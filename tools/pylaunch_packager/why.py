"""--why NAME: for a module or a distribution, the chain of imports from the
startup that brought it into an --only-used installation, or the rule of
the walk that left it out. Read from a finished walk (reachable.Walk)."""

from . import plan as planned
from . import reachable
from .imports import instructions_of, line_of
from .refusal import shown
from .sources.requirements import normalized


def step(module, line, rule):
    """Returns the text of one step of a chain: the module, its line, the
    rule that took the next module rather than an import."""
    where = module + (" line %d" % line if line else "")
    return where + (" (%s)" % rule if rule else "")


def chain(walk, name):
    """Returns the text of the steps from a root of the walk to the reached
    module name: each step the module and line that brought the next."""
    steps, current, seen = [name], name, {name}
    while current in walk.came_from:
        importer, line, rule = walk.came_from[current]
        if importer == current:
            # A root, and the rule that made it one.
            steps[-1] = step(current, 0, rule)
            break
        steps.append(step(importer, line, rule))
        if importer in seen:
            break
        seen.add(importer)
        current = importer
    return " -> ".join(reversed(steps))


def related(key, name):
    """Returns whether a name that the walk recorded is name, inside it or
    holds it."""
    return key == name or key.startswith(name + ".") or name.startswith(key + ".")


def dead_import(walk, name):
    """Returns (module, line) of an import of name by a module shipped that
    only code which never runs here makes (for another platform, under if
    __name__ == "__main__"), or None: read only for --why."""
    for module in sorted(walk.reached):
        placement = walk.modules[module]
        if placement.origin not in (planned.APPLICATION, planned.DISTRIBUTION):
            continue
        live = {imported.name for imported in reachable.scanned(placement, walk.private)[0]}
        code = reachable.code_of(placement)
        stack = [code] if code is not None else []
        while stack:
            current = stack.pop()
            stack.extend(c for c in current.co_consts if hasattr(c, "co_code"))
            for instruction in instructions_of(current):
                if instruction.opname == "IMPORT_NAME" and related(instruction.argval, name) \
                        and instruction.argval not in live:
                    return module, line_of(instruction)
    return None


def waiting_import(walk, name):
    """Returns (module, line, function) of an import of name inside a
    function of the standard library that no code followed uses, or None."""
    for gate, waiting in walk.waiting.items():
        for what in waiting:
            if isinstance(what, tuple):
                module, _, package, imported = what
                target = reachable.absolute(imported.name, imported.level, package)
                if target is not None and related(target, name):
                    return module, imported.line, gate.partition(":")[2]
    return None


def left_out(walk, name, tests):
    """Returns why the walk left out the module name (not reached)."""
    hint = "; --include %s brings it" % name
    if name in tests:
        return "left out: a test module of its distribution; --with-tests ships it"
    if walk.is_excluded(name):
        return "left out by --exclude %s" % next(e for e in sorted(walk.excluded) if related(e, name))
    if name in walk.unimportable:
        missing, line = walk.unimportable[name]
        return "left out: it came only with its package and imports %s (line %d), which nothing provides" % (
            missing, line)
    for records, text in ((walk.optional, "%s line %d imports it under except ImportError, an optional import"
                                          " of another distribution"),
                          (walk.with_package, "%s line %d imports it, a module that came only with its package"),
                          (walk.undeclared, "%s line %d imports it in a function, of a distribution that the"
                                            " importer's does not require"),
                          (walk.fallbacks, "%s line %d imports it as the fallback, under except ImportError, of"
                                           " what is shipped")):
        for key, (importer, line) in sorted(records.items()):
            if related(key, name):
                return "not shipped: " + text % (importer, line) + hint
    found = waiting_import(walk, name)
    if found is not None:
        return "not shipped: %s line %d imports it in %s(), which no code shipped uses%s" % (found + (hint,))
    found = dead_import(walk, name)
    if found is not None:
        return "not shipped: %s line %d imports it in code that never runs here (for another platform, or" \
               " under if __name__ == '__main__')%s" % (found + (hint,))
    return "not shipped: no module shipped imports it" + hint


def explain(name, walk, plan, owners, kept, options, suffixes):
    """Returns the summary's line for --why name: its chain from the startup,
    why it was left out, or that the plan has nothing of that name."""
    if name in walk.reached:
        return "why %s: %s" % (name, chain(walk, name))
    if name in walk.modules:
        return "why %s: %s" % (name, left_out(walk, name, ()))
    tests = {found[0] for p in plan.placements if p.origin == planned.DISTRIBUTION
             for found in [reachable.module_of(p.name, suffixes)] if found is not None}
    if name in tests:
        return "why %s: %s" % (name, left_out(walk, name, tests))
    dists = [d for d in plan.dists if normalized(d["name"]) == normalized(name)]
    if not dists:
        return "why %s: no module or distribution of that name is in the plan" % name
    dist = dists[0]
    title = "distribution %s %s" % (shown(dist["name"]), shown(dist["version"]))
    own = [m for m in walk.modules if walk.modules[m].origin == planned.DISTRIBUTION
           and reachable.owner_of(walk.modules[m], owners) is dist]
    if id(dist) in kept:
        first = next((m for m in walk.came_from if m in own and m in walk.reached), None)
        first = first or next((m for m in own if m in walk.reached), None)
        return "why %s: %s ships for %s: %s" % (name, title, first, chain(walk, first))
    for module in sorted(m for m in own if "." not in m):
        reason = left_out(walk, module, ())
        return "why %s: %s not shipped: its module %s: %s" % (name, title, module, reason.removeprefix("not shipped: "))
    return "why %s: %s not shipped: it has no module that shipped code imports" % (name, title)
