"""The application's tree (APP_DIR, with its __startup__.py)."""


# Never part of an application's tree or of a distribution.
APP_SKIPPED_DIRS = {"__pycache__", ".git", ".hg", ".svn"}


APP_SKIPPED_SUFFIXES = (".pyc", ".pyo")


def app_skip_dir(name, _root=None):
    return name in APP_SKIPPED_DIRS


def app_skip_file(name, _root=None):
    return name.endswith(APP_SKIPPED_SUFFIXES)
