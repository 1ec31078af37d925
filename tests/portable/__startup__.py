"""Tries, in whatever system it runs on, what an application assembled with
--portable needs of its extension modules and bundled libraries; one line per
case, "CASE: ok" or "CASE: failed: WHY"."""

import sys

import children


def init():
    children.handle()


def run():
    import checks
    for name, case in checks.CASES:
        try:
            detail = case()
            print("%s: ok%s" % (name, " (%s)" % detail if detail else ""))
        except Exception as e:
            print("%s: failed: %s: %s" % (name, type(e).__name__, e))
    sys.stdout.flush()
