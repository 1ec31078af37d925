"""Requirements and environment markers of distribution metadata, and
the distributions that requirements need."""

import collections
import os
import platform
import re
import sys

from ..refusal import Refusal, clipped, shown


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


MARKER_TOKEN = re.compile(r"\s*(\(|\)|===|==|!=|~=|<=|>=|<|>|not\s+in\b|in\b|and\b|or\b|not\b"
                          r"|'[^']*'|\"[^\"]*\"|[A-Za-z_][A-Za-z0-9_.]*)")


VERSION_VARIABLES = {"python_version", "python_full_version", "implementation_version", "platform_release"}


# Real markers nest a few parentheses deep; the parser recurses per level.
MARKER_DEPTH = 100


def marker_environment():
    """Returns the values of the environment markers for the runtime, which
    is this interpreter's (check_runtime made sure of it)."""
    version = sys.implementation.version
    implementation_version = "%d.%d.%d" % version[:3]
    if version.releaselevel != "final":
        implementation_version += {"alpha": "a", "beta": "b", "candidate": "rc"}[version.releaselevel] + str(version.serial)
    return {"os_name": os.name, "sys_platform": sys.platform, "platform_machine": platform.machine(),
            "platform_python_implementation": platform.python_implementation(),
            "platform_release": platform.release(), "platform_system": platform.system(),
            "platform_version": platform.version(), "python_version": "%d.%d" % sys.version_info[:2],
            "python_full_version": platform.python_version(), "implementation_name": sys.implementation.name,
            "implementation_version": implementation_version}


def version_tuple(text):
    """Returns the release numbers of a version as keys that compare as the
    numbers do, however many digits they have; None when it has none."""
    match = re.match(r"\s*v?(\d+(?:\.\d+)*)", text)
    if not match:
        return None
    return tuple((len(p.lstrip("0")), p.lstrip("0")) for p in match.group(1).split("."))


def compared(left, op, right, as_versions):
    if op in ("in", "not in"):
        return (left in right) == (op == "in")
    if op == "===":
        return left == right
    if as_versions and op in ("==", "!=") and right.endswith(".*"):
        a, b = version_tuple(left), version_tuple(right[:-2])
        if a is not None and b is not None:
            return (a[:len(b)] == b) == (op == "==")
    a, b = (version_tuple(left), version_tuple(right)) if as_versions else (None, None)
    if a is None or b is None:
        a, b = left, right
    else:
        width = max(len(a), len(b))
        a, b = a + ((0, ""),) * (width - len(a)), b + ((0, ""),) * (width - len(b))
    if op == "~=":
        prefix = version_tuple(right)[:-1] if as_versions and version_tuple(right) else None
        return a >= b and (prefix is None or a[:len(prefix)] == prefix)
    return {"==": a == b, "!=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def marker_holds(marker, environment):
    """Returns whether the environment marker holds in environment (which
    names 'extra' too); raises ValueError, with what is wrong when it is
    more than the syntax, when it cannot be read."""
    tokens, at, end = [], 0, len(marker.rstrip())
    while at < end:
        match = MARKER_TOKEN.match(marker, at)
        if not match:
            raise ValueError(marker)
        tokens.append(re.sub(r"\s+", " ", match.group(1)))
        at = match.end()
    position = 0

    def take():
        nonlocal position
        if position >= len(tokens):
            raise ValueError(marker)
        position += 1
        return tokens[position - 1]

    def peek():
        return tokens[position] if position < len(tokens) else None

    def value():
        token = take()
        if token[0] in "'\"":
            return token[1:-1], False
        if token not in environment:
            raise ValueError(marker)
        return environment[token], token in VERSION_VARIABLES

    def atom(depth):
        if peek() == "(":
            if depth == MARKER_DEPTH:
                raise ValueError("parentheses nested deeper than %d" % MARKER_DEPTH)
            take()
            result = either(depth + 1)
            if take() != ")":
                raise ValueError(marker)
            return result
        (left, left_version), op, (right, right_version) = value(), take(), value()
        if op not in ("===", "==", "!=", "~=", "<=", ">=", "<", ">", "in", "not in"):
            raise ValueError(marker)
        if "extra" in (tokens[position - 3], tokens[position - 1]):
            left, right = normalized(left), normalized(right)
        return compared(left, op, right, left_version or right_version)

    def both(depth):
        result = atom(depth)
        while peek() == "and":
            take()
            result = atom(depth) and result
        return result

    def either(depth):
        result = both(depth)
        while peek() == "or":
            take()
            result = both(depth) or result
        return result

    result = either(0)
    if position != len(tokens):
        raise ValueError(marker)
    return result


REQUIREMENT = re.compile(r"\s*([A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)\s*(?:\[([^\]]*)\])?")


def requirement(text):
    """Returns (normalized name, extras, marker or None) of a requirement
    such as 'name[extra] (>=1.0); python_version < "3.12"'; None when it
    names nothing."""
    body, _, marker = text.partition(";")
    match = REQUIREMENT.match(body)
    if not match:
        return None
    extras = {normalized(e.strip()) for e in (match.group(2) or "").split(",") if e.strip()}
    return normalized(match.group(1)), extras, marker.strip() or None


def required_distributions(found, wanted, environment, sites):
    """Returns the distributions that the wanted requirements name and,
    transitively, what they require for the runtime with the extras asked
    for; refuses a name that is not installed, and a requirement that cannot
    be read, naming the file it is in."""
    chosen, extras_of, queue = {}, {}, collections.deque()
    for text in wanted:
        parsed = requirement(text)
        if parsed is None or parsed[0] not in found:
            raise Refusal("%s is not a distribution installed in %s" % (text, " or ".join(shown(s) for s in sites)))
        queue.append((parsed[0], parsed[1], None))
    while queue:
        key, extras, wanted_by = queue.popleft()
        if key not in found:
            raise Refusal("%s requires %s, which is not installed in the --site-packages DIRs"
                          % (shown(wanted_by), key))
        if key in chosen and extras <= extras_of[key]:
            continue
        dist = chosen[key] = found[key]
        extras_of[key] = extras_of.get(key, set()) | extras
        for text in dist["requires"]:
            parsed = requirement(text)
            if parsed is None:
                raise Refusal("%s: the requirement %s names no distribution" % (dist["requires_from"], clipped(text)))
            name, their_extras, marker = parsed
            try:
                needed = marker is None or any(marker_holds(marker, dict(environment, extra=extra))
                                               for extra in sorted(extras_of[key]) + [""])
            except ValueError as e:
                why = "" if str(e) == marker else " (%s)" % e
                raise Refusal("%s: cannot read the requirement %s%s" % (dist["requires_from"], clipped(text), why))
            if needed:
                queue.append((name, their_extras, dist["name"]))
    return list(chosen.values())
