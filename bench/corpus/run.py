"""run.py [options]: packages console scripts of the system's Python packages
with the README's one command and compares each with the system's own script.

For every application of corpus.toml (beside this file) that the system has:
assembles it with `tools/assemble.py --site-packages SITE --entry-point NAME
--only-used LAUNCHER - DEST SCRIPT` in each layout asked for, then runs its
cases (`--version`, `--help` and one real operation on a small input the table
gives) with the installation and with `PYTHON -I /usr/bin/SCRIPT`, each in a
fresh working directory and home, in its own process group, with a time limit
and in a network namespace of its own (`unshare -n`), and compares status,
standard output and standard error with the paths of the installation, of the
interpreter, of the site and of the working directory masked. A difference the
table names as intrinsic (with its reason) is listed, not counted.

Prints a line per application and layout, each difference, and the counts;
--report FILE also writes them as JSON. Exits 1 when an assembly succeeded
and its application differs, 77 when none of the applications selected is
installed or the runtime's interpreter does not import from the site, 0
otherwise (a refused assembly is reported and counted, but a
refusal is no fault of the installation).
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tomllib
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ASSEMBLE = os.path.join(ROOT, "tools", "assemble.py")
TABLE = os.path.join(HERE, "corpus.toml")
LAYOUTS = ("default", "onefile")
RUN_LIMIT = 60
ASSEMBLE_LIMIT = 900
SKIPPED = 77  # the status when no application of the selection is installed
TRACEBACK = "Traceback (most recent call last):"


def load_table(path):
    """Returns the applications of the table at PATH, each a dict with its
    defaults filled in; the caller owns it."""
    with open(path, "rb") as f:
        table = tomllib.load(f)
    apps = []
    for app in table["app"]:
        app.setdefault("script", app["name"])
        app.setdefault("entry", app["name"])
        app.setdefault("files", {})
        app.setdefault("zips", {})
        app.setdefault("masks", [])
        app.setdefault("intrinsic", {})
        app.setdefault("version", ["--version"])
        app.setdefault("help", ["--help"])
        app.setdefault("stdin", "")
        cases = [("version", app["version"], "")] if app["version"] is not False else []
        cases.append(("help", app["help"], ""))
        cases.append(("op", app["op"], app["stdin"]))
        app["cases"] = cases
        apps.append(app)
    return apps


def run_limited(argv, cwd, env, stdin_text, limit):
    """Runs ARGV without a network, in a process group of its own, for at most
    LIMIT seconds; returns (status, stdout, stderr) as text, status None when
    the limit ended it. Every process of the group is ended before it returns."""
    proc = subprocess.Popen(
        ["unshare", "-n", "--"] + argv,
        cwd=cwd, env=env, start_new_session=True,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(stdin_text.encode(), timeout=limit)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        status = None
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return status, out.decode(errors="replace"), err.decode(errors="replace")


def fresh_place(base, app):
    """Returns (cwd, env) of a new, empty working directory and home under
    BASE holding the application's input files; the same paths on every call,
    so that both runs of a case see the same."""
    shutil.rmtree(base, ignore_errors=True)
    cwd = os.path.join(base, "work")
    home = os.path.join(base, "home")
    os.makedirs(cwd)
    os.makedirs(home)
    for name, text in app["files"].items():
        path = os.path.join(cwd, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
    for name, members in app["zips"].items():
        path = os.path.join(cwd, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with zipfile.ZipFile(path, "w") as archive:
            for member, text in members.items():
                archive.writestr(zipfile.ZipInfo(member, (2020, 1, 1, 0, 0, 0)), text)
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "LC_ALL": "C.UTF-8",
           "LANG": "C.UTF-8", "TERM": "dumb", "COLUMNS": "80", "LINES": "24",
           "TZ": "UTC", "NO_COLOR": "1", "TMPDIR": home}
    return cwd, env


def masker(pairs, patterns=()):
    """Returns a function that replaces each path of PAIRS ((path, token),
    longest first) in a text, the hex addresses objects print and what the
    regular expressions PATTERNS match."""
    pairs = sorted(((p, t) for p, t in pairs if p), key=lambda pt: -len(pt[0]))
    pattern = re.compile("|".join(re.escape(p) for p, _ in pairs)) if pairs else None
    tokens = dict(pairs)

    def mask(text):
        if pattern:
            text = pattern.sub(lambda m: tokens[m.group(0)], text)
        for expression in patterns:
            text = re.sub(expression, "…", text)
        return re.sub(r"0x[0-9a-f]{6,16}", "0x…", text)
    return mask


def first_difference(want, got):
    """Returns a short text naming the first line where GOT departs from WANT."""
    a, b = want.splitlines(), got.splitlines()
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else "<end>"
        y = b[i] if i < len(b) else "<end>"
        if x != y:
            return "line %d: %s / %s" % (i + 1, shorten(x), shorten(y))
    return "line endings"


def shorten(text, width=90):
    """Returns TEXT quoted, cut to WIDTH characters."""
    text = text.strip()
    return repr(text if len(text) <= width else text[:width] + "…")


def compare(want, got):
    """Returns the differences between two results (status, out, err), each a
    short text; empty when they are alike."""
    diffs = []
    if want[0] != got[0]:
        diffs.append("status %s / %s" % tuple(
            "timeout" if s is None else s for s in (want[0], got[0])))
    for label, a, b in (("stdout", want[1], got[1]), ("stderr", want[2], got[2])):
        if a == b:
            continue
        if TRACEBACK in b and TRACEBACK not in a:
            diffs.append("%s: a traceback, ending %s" % (label, shorten(last_lines(b, 1))))
        else:
            diffs.append("%s %s" % (label, first_difference(a, b)))
    return diffs


def intrinsic_reason(spec, want, got):
    """Returns the reason why the difference between WANT and GOT is intrinsic,
    from the table's SPEC for the case: a reason alone covers any difference
    but a status or a traceback the script does not show; one with a pattern
    covers only what the pattern matches. None when it is no such difference."""
    if spec is None:
        return None
    if isinstance(spec, str):
        if want[0] != got[0] or (TRACEBACK in got[2] and TRACEBACK not in want[2]):
            return None
        return spec
    masked = [tuple(re.sub(spec["pattern"], "<intrinsic>", t) if isinstance(t, str) else t
                    for t in result) for result in (want, got)]
    return None if compare(*masked) else spec["reason"]


def last_lines(text, count=2):
    """Returns the last COUNT lines of TEXT that are not empty, joined."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return " | ".join(lines[-count:])


def check_app(app, opts, scratch):
    """Returns the results of APP in every layout of OPTS: a dict with the
    layouts' outcomes, working in SCRATCH (left for the caller to remove)."""
    script = os.path.join("/usr/bin", app["script"])
    result = {"name": app["name"], "script": app["script"], "layouts": {}}
    if not os.path.exists(script):
        result["missing"] = script
        return result
    place = os.path.join(scratch, "place")
    ref_mask = masker([(os.path.realpath(opts.python), "<python>"),
                       (opts.python, "<python>"), (script, "<exe>"),
                       (opts.site + "/", "<lib>/"), (opts.stdlib + "/", "<lib>/"),
                       (opts.site, "<lib>"),
                       (os.path.join(place, "work"), "<cwd>"),
                       (os.path.join(place, "home"), "<home>")], app["masks"])
    reference = {}
    for case, args, stdin_text in app["cases"]:
        cwd, env = fresh_place(place, app)
        status, out, err = run_limited([opts.python, "-I", script] + args, cwd, env,
                                       stdin_text, opts.limit)
        reference[case] = (status, ref_mask(out), ref_mask(err))
        if status is None or TRACEBACK in err:
            result.setdefault("script_fails", []).append(
                "%s: %s" % (case, "timeout" if status is None else shorten(last_lines(err, 1))))
    for layout in opts.layouts:
        dest = os.path.join(scratch, layout)
        argv = [opts.python, "-I", ASSEMBLE, "--site-packages", opts.site,
                "--entry-point", app["entry"], "--only-used"]
        if layout != "default":
            argv += ["--layout", layout]
        argv += [opts.launcher, "-", dest, app["script"]]
        started = time.monotonic()
        # The packager's own bytecode cache is the user's, as when they run it.
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}
        env.update((k, os.environ[k]) for k in ("PYLAUNCH_CACHE_DIR", "XDG_CACHE_HOME", "HOME") if k in os.environ)
        status, out, err = run_limited(argv, ROOT, env, "", ASSEMBLE_LIMIT)
        outcome = {"assemble_seconds": round(time.monotonic() - started, 1)}
        result["layouts"][layout] = outcome
        if status != 0:
            outcome["state"] = "refused"
            outcome["reason"] = last_lines(err or out) or "status %s" % status
            continue
        exe = os.path.join(dest, app["script"])
        # The application's place: app.d, or app in installations of
        # packagers before it.
        places = [(os.path.join(dest, "lib", a) + "/", "<lib>/") for a in ("app.d", "app")]
        places += [(exe + "/" + a + "/", "<lib>/") for a in ("app.d", "app")]
        places += [(os.path.join(dest, "lib", a), "<lib>") for a in ("app.d", "app")]
        places += [(exe + "/" + a, "<lib>") for a in ("app.d", "app")]
        mask = masker([(exe, "<exe>")] + places[:2] + [(os.path.join(dest, "lib") + "/", "<lib>/")] + places[2:]
                      + [(os.path.join(dest, "lib"), "<lib>"), (exe + "/", "<lib>/"), (dest, "<install>"),
                       (os.path.join(place, "work"), "<cwd>"),
                       (os.path.join(place, "home"), "<home>")], app["masks"])
        outcome["size"] = sum(os.path.getsize(os.path.join(d, f))
                              for d, _, fs in os.walk(dest) for f in fs)
        diffs, intrinsic = [], []
        for case, args, stdin_text in app["cases"]:
            cwd, env = fresh_place(place, app)
            status, out, err = run_limited([exe] + args, cwd, env, stdin_text, opts.limit)
            got = (status, mask(out), mask(err))
            found = compare(reference[case], got)
            if not found:
                continue
            reason = intrinsic_reason(app["intrinsic"].get(case), reference[case], got)
            if reason:
                intrinsic.append("%s: %s" % (case, reason))
            else:
                diffs.extend("%s: %s" % (case, d) for d in found)
                outcome.setdefault("details", {})[case] = {
                    "status": got[0], "stdout": got[1][-2000:], "stderr": got[2][-3000:]}
        outcome["differences"] = diffs
        outcome["intrinsic"] = intrinsic
        outcome["state"] = "differs" if diffs else ("intrinsic" if intrinsic else "alike")
        shutil.rmtree(dest, ignore_errors=True)
    return result


def describe(result, layout):
    """Returns the lines that report RESULT in LAYOUT."""
    outcome = result["layouts"][layout]
    state = outcome["state"]
    head = "%-22s %-8s " % (result["name"], layout)
    notes = ["    the script itself fails: " + d for d in result.get("script_fails", [])]
    if state == "refused":
        return [head + "assembly refused: " + outcome["reason"]] + notes
    size = " (%.1f MiB, assembled in %.0f s)" % (outcome["size"] / 1048576, outcome["assemble_seconds"])
    if state == "alike":
        return [head + "alike" + size] + notes
    if state == "intrinsic":
        return [head + "alike but for intrinsic differences" + size] + [
            "    intrinsic: " + d for d in outcome["intrinsic"]] + notes
    return [head + "DIFFERS" + size] + ["    " + d for d in outcome["differences"]] + [
        "    intrinsic: " + d for d in outcome["intrinsic"]] + notes


def parse_args(argv):
    """Returns the options of ARGV, with the launcher, runtime and site found."""
    parser = argparse.ArgumentParser(
        prog="bench/corpus/run.py",
        description="Packages the console scripts of bench/corpus/corpus.toml with "
                    "--only-used and compares each with the system's own script.")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="the CMake build directory holding the launcher (default: build)")
    parser.add_argument("--launcher", help="the launcher itself (default: BUILD/pylaunch)")
    parser.add_argument("--python", help="the runtime's interpreter, which the launcher was "
                        "built with (default: the build's Python3_EXECUTABLE)")
    parser.add_argument("--site", default="/usr/lib/python3/dist-packages",
                        help="the site the applications are installed in")
    parser.add_argument("-k", dest="names", action="append", default=[],
                        help="only the application NAME (repeatable; a substring matches)")
    parser.add_argument("--layout", dest="layouts", action="append", choices=LAYOUTS,
                        help="only this layout (repeatable; default: both)")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="applications checked at once (default: the processors usable)")
    parser.add_argument("--limit", type=int, default=RUN_LIMIT,
                        help="seconds each run may take (default: %d)" % RUN_LIMIT)
    parser.add_argument("--install", action="store_true",
                        help="first installs the table's packages that are missing, with apt-get")
    parser.add_argument("--install-only", action="store_true",
                        help="only installs them (no launcher needed)")
    parser.add_argument("--report", help="also writes the results to this JSON file")
    parser.add_argument("--table", default=TABLE, help=argparse.SUPPRESS)
    opts = parser.parse_args(argv)
    opts.layouts = opts.layouts or list(LAYOUTS)
    if opts.install_only:
        return opts
    opts.launcher = os.path.abspath(opts.launcher or os.path.join(opts.build, "pylaunch"))
    if not opts.python:
        cache = os.path.join(opts.build, "CMakeCache.txt")
        try:
            with open(cache) as f:
                found = re.search(r"^Python3_EXECUTABLE:\w+=(.*)$", f.read(), re.M)
        except OSError:
            found = None
        if not found:
            parser.error("no --python given and no Python3_EXECUTABLE in " + cache)
        opts.python = found.group(1)
    if not os.access(opts.launcher, os.X_OK):
        parser.error("no launcher at %s (build it: cmake --build %s --target pylaunch)"
                     % (opts.launcher, opts.build))
    opts.stdlib = subprocess.run(
        [opts.python, "-I", "-c", "import sysconfig; print(sysconfig.get_path('stdlib'))"],
        capture_output=True, text=True, check=True).stdout.strip()
    return opts


def install(apps):
    """Installs with apt-get the packages of APPS that are missing and that the
    system's suite has; returns apt-get's status (0 when nothing was missing)."""
    wanted = sorted({app["package"] for app in apps})
    query = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status}\n"] + wanted,
                           capture_output=True, text=True)
    present = {line.split()[0] for line in query.stdout.splitlines() if line.endswith(" installed")}
    missing = [p for p in wanted if p not in present]
    if not missing:
        return 0
    if subprocess.run(["apt-get", "update", "-q"]).returncode != 0:
        return 1
    policy = subprocess.run(["apt-cache", "policy"] + missing, capture_output=True, text=True).stdout
    available = set(re.findall(r"^(\S+):\n\s+Installed: .*\n\s+Candidate: (?!\(none\))", policy, re.M))
    unknown = [p for p in missing if p not in available]
    if unknown:
        print("not in this suite, skipped: " + " ".join(unknown))
    todo = [p for p in missing if p in available]
    if not todo:
        return 0
    print("installing: " + " ".join(todo), flush=True)
    return subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + todo,
                          env=dict(os.environ, DEBIAN_FRONTEND="noninteractive")).returncode


def main(argv):
    opts = parse_args(argv)
    apps = load_table(opts.table)
    if opts.names:
        apps = [a for a in apps if any(n in a["name"] for n in opts.names)]
        if not apps:
            print("run.py: no application of the table matches " + " ".join(opts.names),
                  file=sys.stderr)
            return 2
    if (opts.install or opts.install_only) and install(apps) != 0:
        print("run.py: apt-get failed", file=sys.stderr)
        return 2
    if opts.install_only:
        return 0
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        print("run.py: unshare -n does not work here (it needs root or user namespaces)",
              file=sys.stderr)
        return 2
    # The scripts are compared with themselves run by the runtime's
    # interpreter, which must take the applications from the site too.
    seen = subprocess.run([opts.python, "-I", "-c", "import sys; print('\\n'.join(sys.path))"],
                          capture_output=True, text=True)
    if os.path.realpath(opts.site) not in {os.path.realpath(p) for p in seen.stdout.splitlines() if p}:
        print("skipped: %s does not import from %s, so the scripts there cannot be run as they are" % (
            opts.python, opts.site))
        return SKIPPED
    print("corpus: %d applications, layouts %s, launcher %s, runtime %s, site %s" % (
        len(apps), " ".join(opts.layouts), opts.launcher, opts.python, opts.site), flush=True)
    results = []
    with tempfile.TemporaryDirectory(prefix="pylaunch-corpus-") as scratch:
        def one(index_app):
            index, app = index_app
            place = os.path.join(scratch, "%02d-%s" % (index, app["name"]))
            os.makedirs(place)
            try:
                return check_app(app, opts, place)
            finally:
                shutil.rmtree(place, ignore_errors=True)
        with concurrent.futures.ThreadPoolExecutor(max(1, opts.jobs)) as pool:
            for result in pool.map(one, enumerate(apps)):
                results.append(result)
                if "missing" in result:
                    print("%-22s not installed (%s)" % (result["name"], result["missing"]), flush=True)
                    continue
                for layout in opts.layouts:
                    print("\n".join(describe(result, layout)), flush=True)
    failed = False
    print()
    for layout in opts.layouts:
        states = [r["layouts"][layout]["state"] for r in results if "missing" not in r]
        count = {s: states.count(s) for s in ("alike", "intrinsic", "differs", "refused")}
        failed = failed or count["differs"] > 0
        print("%s layout: %d of %d behave alike (%d of them but for intrinsic differences), "
              "%d differ although their assembly succeeded, %d assemblies refused" % (
                  layout, count["alike"] + count["intrinsic"], len(states), count["intrinsic"],
                  count["differs"], count["refused"]))
    missing = [r["name"] for r in results if "missing" in r]
    if missing:
        print("not installed: %s (--install installs them where the suite has them)" % " ".join(missing))
    if opts.report:
        with open(opts.report, "w") as f:
            json.dump({"python": opts.python, "site": opts.site, "results": results}, f, indent=1)
    if len(missing) == len(results):
        return SKIPPED
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
