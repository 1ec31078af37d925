"""Tries, in whatever system it runs on, what an application assembled with
--portable needs of its extension modules and bundled libraries; one line per
case, "CASE: ok" or "CASE: failed: WHY". Given "tls DIR", only the TLS case
with the server's certificate and key in DIR."""

import sys

import pylaunch_multiprocessing


def init():
    pylaunch_multiprocessing.handle()


def run():
    import checks
    cases = checks.CASES
    if sys.argv[1:2] == ["tls"]:
        cases = [("tls", lambda: checks.tls(sys.argv[2]))]
    for name, case in cases:
        try:
            detail = case()
            print("%s: ok%s" % (name, " (%s)" % detail if detail else ""))
        except Exception as e:
            print("%s: failed: %s: %s" % (name, type(e).__name__, e))
    sys.stdout.flush()
