"""The startup that the assembler puts into an installation whose
application is a script: runs the script, shipped as the module __script__,
as the interpreter runs python SCRIPT ARGS (see pylaunch_console_script)."""

import pylaunch_console_script
import pylaunch_multiprocessing


def init():
    # First: a child process of multiprocessing ends here.
    pylaunch_multiprocessing.handle()


def run():
    pylaunch_console_script.run_script("__script__")
