"""mkzip.py ARCHIVE [--deflate] ROOT...: writes ARCHIVE holding every file
below each ROOT (symbolic links followed) under its path relative to ROOT."""

import os
import sys
import zipfile


def main(argv):
    archive, roots = argv[1], argv[2:]
    method = zipfile.ZIP_STORED
    if roots and roots[0] == "--deflate":
        method, roots = zipfile.ZIP_DEFLATED, roots[1:]
    with zipfile.ZipFile(archive, "w", method) as z:
        for root in roots:
            for top, dirs, files in os.walk(root, followlinks=True):
                dirs[:] = sorted(d for d in dirs if d != "__pycache__")
                for name in sorted(files):
                    path = os.path.join(top, name)
                    z.write(path, os.path.relpath(path, root))


if __name__ == "__main__":
    main(sys.argv)
