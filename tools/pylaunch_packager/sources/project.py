"""A project directory as the application: an APP_DIR whose pyproject.toml
has a [project] table. Its own packages are taken from the directory (src/
when the project has that layout), the console scripts of its
[project.scripts] are entry points, and its [tool.pylaunch] table gives
options as the command line's long names do."""

import os

from ..refusal import Refusal, clipped, shown
from ..trees import tree_files
from .application import APP_SKIPPED_DIRS, app_skip_dir, app_skip_file, checked

# Of a flat layout, what is the project's tooling, tests and output, not
# its packages.
NOT_PACKAGES = {"bin", "build", "ci", "debian", "dist", "doc", "docs", "example", "examples", "scripts", "test",
                "tests", "tools", "venv", "env", "benchmarks", "htmlcov"}
NOT_MODULES = {"setup.py", "conftest.py", "noxfile.py"}


def read(app_dir):
    """Returns the project of app_dir ({"path", "scripts", "options",
    "tree"}), or None when it holds no pyproject.toml with a [project]
    table; refuses one that does not parse."""
    path = os.path.join(app_dir, "pyproject.toml")
    if app_dir == "-" or not os.path.isfile(path):
        return None
    import tomllib
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        raise Refusal("%s does not parse: %s" % (shown(path), clipped(" ".join(str(e).split()), 200)))
    if not isinstance(data.get("project"), dict):
        return None
    scripts = data["project"].get("scripts", {})
    options = data.get("tool", {}).get("pylaunch", {}) if isinstance(data.get("tool"), dict) else {}
    if not isinstance(scripts, dict) or not all(isinstance(v, str) for v in scripts.values()):
        raise Refusal("%s: [project.scripts] is not a table of names and module:function values" % shown(path))
    if not isinstance(options, dict):
        raise Refusal("%s: [tool.pylaunch] is not a table" % shown(path))
    src = os.path.join(app_dir, "src")
    return {"path": path, "scripts": scripts, "options": options,
            "tree": src if os.path.isdir(src) else app_dir}


def configure(options, project, table):
    """Sets on options what the project's [tool.pylaunch] gives, where the
    command line left the option at its default; table is {long name:
    (dest, default, kind, choices)}, kind "flag", "list" or "value". Paths are
    relative to the project's directory. Refuses an unknown name or a value
    of the wrong type in one line."""
    where = "%s [tool.pylaunch]" % shown(project["path"])
    top = os.path.dirname(project["path"])
    for key, value in sorted(project["options"].items()):
        if key not in table:
            raise Refusal("%s: unknown option %s (the names are the command line's, without --)" % (where, shown(key)))
        dest, default, kind, choices = table[key]
        if kind == "flag":
            if not isinstance(value, bool):
                raise Refusal("%s: %s takes true or false" % (where, key))
            # true as the option given (no-load-check = true clears load_check).
            value = not default if value else default
        elif kind == "list":
            value = [value] if isinstance(value, str) else value
            if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
                raise Refusal("%s: %s takes a string or a list of strings" % (where, key))
        elif not isinstance(value, str):
            raise Refusal("%s: %s takes a string" % (where, key))
        elif choices and value not in choices:
            raise Refusal("%s: %s takes one of %s" % (where, key, ", ".join(choices)))
        if dest in ("site_packages", "archive"):
            value = [os.path.join(top, v) for v in value] if kind == "list" else os.path.join(top, value)
        if getattr(options, dest) == default:
            setattr(options, dest, value)


def own_trees(project):
    """Returns the paths that the project's own packages and modules are
    taken from: src/, or of a flat layout the top-level packages
    (directories with an __init__.py) and modules that are not its tooling
    or tests."""
    tree, top = project["tree"], os.path.dirname(project["path"])
    if tree != top:
        # An application's own startup stays beside pyproject.toml.
        startup = os.path.join(top, "__startup__.py")
        return [tree] + ([startup] if os.path.isfile(startup) else [])
    found = []
    for name in sorted(os.listdir(tree)):
        path = os.path.join(tree, name)
        if name.startswith((".", "_")) and name != "__startup__.py" or name in APP_SKIPPED_DIRS:
            continue
        if os.path.isdir(path) and name not in NOT_PACKAGES and os.path.isfile(os.path.join(path, "__init__.py")) \
                or os.path.isfile(path) and name.endswith(".py") and name not in NOT_MODULES:
            found.append(path)
    return found


def files(project):
    """Returns the entries of the project's own packages and modules
    (own_trees), named as on the search path."""
    tree, top = project["tree"], os.path.dirname(project["path"])
    if tree != top:
        entries = tree_files(tree, "", app_skip_dir, app_skip_file)
        if len(own_trees(project)) > 1:
            entries += tree_files(top, "__startup__.py")
        return checked(tree, entries)
    entries = []
    for path in own_trees(project):
        entries += tree_files(tree, os.path.basename(path), app_skip_dir, app_skip_file)
    return checked(tree, entries)
