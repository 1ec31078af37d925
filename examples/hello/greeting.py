_greeting = None


def prepare(day):
    global _greeting
    _greeting = f"Hello from a packaged application, started on {day:%A}!"


def text():
    return _greeting
