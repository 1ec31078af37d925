"""A tiny application: greets, then shows what it was started with."""

import json
import sys
import textwrap
from collections import Counter
from datetime import date

import greeting
import pylaunch_multiprocessing


def init():
    # First: a child process of multiprocessing ends here.
    pylaunch_multiprocessing.handle()
    greeting.prepare(date.today())


def run():
    print(greeting.text())
    print("sys.argv:", json.dumps(sys.argv))
    letters = Counter("".join(sys.argv[1:])).most_common(3)
    print(textwrap.fill("most common letters in the arguments: "
                        + (", ".join(f"{c} ({n})" for c, n in letters) or "none"), 72))
