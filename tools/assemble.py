"""Assembles an installation for trying the launcher out.

    python3.11 tools/assemble.py LAUNCHER APP_DIR DEST [NAME]

Run it with the interpreter whose runtime the launcher was built with. It
writes:

    DEST/NAME              a copy of LAUNCHER (NAME defaults to APP_DIR's name)
    DEST/lib/library.dat   "library.zip", without a newline
    DEST/lib/library.zip   APP_DIR's modules and the interpreter's pure
                           standard library, compiled to bytecode by it
    DEST/lib/*.so          the interpreter's extension modules

This is a convenience for trying pylaunch, not a packaging tool.
"""

import importlib.machinery
import importlib.util
import marshal
import os
import shutil
import sys
import sysconfig
import zipfile

# Parts of the standard library that an application started this way cannot
# use or does not ship; the application's own tree is taken whole.
STDLIB_SKIPPED_DIRS = {"site-packages", "dist-packages", "lib-dynload",
                "test", "tests", "idlelib", "tkinter", "turtledemo", "ensurepip"}
# Every member gets the same date, so that the same input gives the same archive.
MEMBER_DATE = (1980, 1, 1, 0, 0, 0)


def bytecode(source_path, archive_name):
    """Returns the timestamp-less .pyc image of one module, or None when this
    interpreter cannot compile it (the standard library keeps a few such
    files as test data)."""
    with open(source_path, "rb") as f:
        source = f.read()
    try:
        code = compile(source, archive_name, "exec", dont_inherit=True)
    except (SyntaxError, ValueError):
        return None
    header = importlib.util.MAGIC_NUMBER + bytes(12)
    return header + marshal.dumps(code)


def stdlib_skips(directory):
    return directory in STDLIB_SKIPPED_DIRS or directory.startswith("config-")


def modules(top, skips):
    """Yields (source path, archive name) for every .py file below top, but
    in __pycache__ and the directories for which skips is true."""
    for root, dirs, files in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__" and not skips(d))
        for name in sorted(files):
            if name.endswith(".py"):
                path = os.path.join(root, name)
                yield path, os.path.relpath(path, top).replace(os.sep, "/")


def add_tree(archive, top, seen, skips=lambda directory: False):
    for path, name in modules(top, skips):
        if name in seen:
            continue
        image = bytecode(path, name)
        if image is None:
            continue
        seen.add(name)
        info = zipfile.ZipInfo(name + "c", MEMBER_DATE)
        info.compress_type = zipfile.ZIP_STORED
        archive.writestr(info, image)


def main(argv):
    if len(argv) not in (4, 5):
        sys.exit(__doc__)
    launcher, app_dir, dest = argv[1:4]
    name = argv[4] if len(argv) == 5 else os.path.basename(os.path.abspath(app_dir))
    lib = os.path.join(dest, "lib")
    os.makedirs(lib, exist_ok=True)

    shutil.copy2(launcher, os.path.join(dest, name))
    with open(os.path.join(lib, "library.dat"), "wb") as f:
        f.write(b"library.zip")

    # The application goes in first so that it shadows standard modules.
    seen = set()
    with zipfile.ZipFile(os.path.join(lib, "library.zip"), "w") as archive:
        add_tree(archive, app_dir, seen)
        add_tree(archive, sysconfig.get_paths()["stdlib"], seen, stdlib_skips)

    dynload = sysconfig.get_config_var("DESTSHARED")
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    for entry in sorted(os.listdir(dynload)):
        if entry.endswith(suffix):
            shutil.copy2(os.path.join(dynload, entry), lib)
    print(os.path.join(dest, name))


if __name__ == "__main__":
    main(sys.argv)
