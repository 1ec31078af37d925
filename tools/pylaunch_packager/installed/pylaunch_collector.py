"""Runs an application's start without the cyclic garbage collector.

The assembler puts this module into every installation. While an
application imports its modules, almost everything it makes lives as long
as the process: modules, classes, functions, their dictionaries and
caches. The cyclic collector, which starts a collection whenever the
objects made outnumber the objects freed by a threshold, then traverses
them again and again and finds nearly nothing to free: tens of collections
for a large application's imports, a tenth of its start-up.

started(function, *args) returns function(*args), called with the
collector off; afterwards it moves every object that the collector tracks
into the permanent generation (gc.freeze()), which later collections skip,
and turns the collector on again if it was on. At exit, after the
application's own atexit handlers, it gives them back to the collector
(gc.unfreeze()), so that finalisation collects and finalises every cycle
as the interpreter's does. A generated startup
(--entry-point) imports the entry point's module so; a hand-written one
does the same for its own imports:

    import importlib
    import pylaunch_collector

    def run():
        cli = pylaunch_collector.started(importlib.import_module, "tool.cli")
        cli.main()

What a program can observe afterwards, against the same run under the
interpreter:

- gc.isenabled() is as before (True unless the program turned it off);
  gc.get_threshold() and gc.callbacks are untouched.
- gc.get_freeze_count() is the number of objects tracked when the start
  ended (until the program calls gc.unfreeze()); gc.get_count() starts
  again from (0, 0, 0), as gc.freeze() leaves it; gc.get_objects() lists
  the frozen objects too, and gc.get_stats() counts fewer collections.
- Reference cycles that became garbage during the start are not freed
  during the run: they are frozen with the rest, so their memory stays
  taken until exit, and gc.garbage does not list them. A cycle that the
  start makes and the program drops later is freed by the next full
  collection after gc.unfreeze(), or at exit. Objects outside cycles are
  freed by their reference counts, as always.
- gc.callbacks hear of no collection during the start.
- At exit, after the atexit handlers (those registered before started was
  called run after the unfreeze), every cycle is collected and finalised
  as under the interpreter: __del__ methods and weakref callbacks run, and
  a buffered file that only a cycle holds is flushed.

That is sound because the language promises no time at which a cycle is
collected (a program may run with the collector off, as gc.disable()
allows), and what the start leaves as garbage is collected and finalised
at exit at the latest, as the interpreter's last collections would. What
an import leaves as garbage costs its memory during the run: the cycles
that a collection would free after importing the entry point's module are
3,420 objects of 323 KiB for black, 1,428 of 259 KiB for pip, fewer for the
other applications of docs/figures.md (sizes as sys.getsizeof counts
them). gc.freeze() is also what a process that forks afterwards wants: the
children's collections no longer write into the parent's pages. Freezing
again at exit would spare finalisation's collections, but would leave
cycles unfinalised and a file that only a cycle holds unflushed.
"""

import gc


def started(function, *args):
    """Returns function(*args), run with the cyclic collector off, and
    freezes what the collector then tracks until exit; the collector is on
    again afterwards if it was on before, whatever function raised."""
    import atexit
    atexit.register(gc.unfreeze)
    enabled = gc.isenabled()
    gc.disable()
    try:
        result = function(*args)
        gc.freeze()
        return result
    finally:
        if enabled:
            gc.enable()
