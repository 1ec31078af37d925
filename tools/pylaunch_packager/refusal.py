"""What ends a run of the assembler, and how paths are named in its messages."""

import os


class Refusal(Exception):
    """Ends the assembler with its message and status 1; nothing is left behind."""


class Interrupted(BaseException):
    """Raised by the handler of SIGINT, SIGTERM and SIGHUP, so that the
    staging directory is removed before the assembler ends by the signal."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def shown(path):
    """Returns path printable on one line: undecodable bytes and control
    characters as escapes."""
    text = os.fsencode(path).decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)


def clipped(text, limit=120):
    """Returns text as shown() prints it, cut after limit characters with
    its full length said: a message quotes untrusted text on one line."""
    text = shown(text)
    return text if len(text) <= limit else "%s... (%d characters)" % (text[:limit], len(text))
