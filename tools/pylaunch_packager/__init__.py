"""The assembler behind tools/assemble.py, which turns an application
directory into an installation of the launcher."""
