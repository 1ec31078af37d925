"""The application's tree (APP_DIR, with its __startup__.py)."""

from ..trees import tree_files


# Never part of an application's tree or of a distribution.
APP_SKIPPED_DIRS = {"__pycache__", ".git", ".hg", ".svn"}


APP_SKIPPED_SUFFIXES = (".pyc", ".pyo")


def app_skip_dir(name, _root=None):
    return name in APP_SKIPPED_DIRS


def app_skip_file(name, _root=None):
    return name.endswith(APP_SKIPPED_SUFFIXES)


def files(app_dir):
    """Returns the entries of the application's tree."""
    return tree_files(app_dir, "", app_skip_dir, app_skip_file)
