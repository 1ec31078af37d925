"""Writes the linker's version script that gives every function the floor's
stand-ins define (the object files given) a version of their own.

An unversioned reference, which is what tools/retarget.py leaves where the
floor lacks a version, still binds to the executable's definition first; a
reference to glibc's own version of the name (stat@GLIBC_2.33, from an
object that did not go through retargeting) passes over it to the running
glibc, or to an LD_PRELOAD library that interposes the name, as it would
under the interpreter.

Usage: version_script.py NM OUTPUT OBJECT...
"""
import subprocess
import sys

NODE = "PYLAUNCH_GLIBC_STAND_INS"


def defined_names(nm, objects):
    """Returns the sorted external names that the objects define."""
    listing = subprocess.run([nm, "--defined-only", "--extern-only", "--format=posix", *objects],
                             check=True, capture_output=True, text=True).stdout
    names = set()
    for line in listing.splitlines():
        fields = line.split()
        # Lines ending in ':' head each object's part of the listing. Only
        # functions: a data object must be one for the whole process, as a
        # program's copy of a library's variable is, so glibc's own
        # references to it, which name glibc's version, must bind to it too.
        if len(fields) >= 2 and not fields[0].endswith(":") and fields[1] in ("T", "W", "i"):
            names.add(fields[0])
    return sorted(names)


def main(argv):
    nm, output, *objects = argv
    names = defined_names(nm, objects)
    text = NODE + " {\n  global:\n" + "".join("    %s;\n" % name for name in names) + "};\n"
    with open(output, "w", encoding="ascii") as file:
        file.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
