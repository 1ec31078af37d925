#!/usr/bin/env python3
"""Packages console scripts with --only-used twice, from a whole site and
from a site that holds only their own distributions, what those require
(transitively, as far as the site has it) and the plugins that the whole
site's run shipped for the groups the code queries, then prints the
distributions and the sizes of both, and what differs."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

from pylaunch_packager.sources.metadata import find_distributions  # noqa: E402
from pylaunch_packager.sources.requirements import marker_environment, marker_holds, normalized, \
    requirement  # noqa: E402
from pylaunch_packager.sources.entry_point import console_scripts  # noqa: E402


def owner_of_script(found, script):
    """Returns the normalized name of the distribution whose console script
    is script, or None."""
    for key, dist in found.items():
        if script in console_scripts(dist):
            return key
    return None


def required(found, wanted):
    """Returns the normalized names of wanted and what they require for the
    runtime, transitively, of what the site holds."""
    environment = marker_environment()
    chosen, queue = set(), list(wanted)
    while queue:
        key = queue.pop()
        if key in chosen or key not in found:
            continue
        chosen.add(key)
        for text in found[key]["requires"]:
            parsed = requirement(text)
            if parsed is None:
                continue
            name, _, marker = parsed
            try:
                if marker is None or marker_holds(marker, dict(environment, extra="")):
                    queue.append(name)
            except ValueError:
                continue
    return chosen


def satisfied(relation):
    """Returns whether an installed package satisfies a Debian relation
    such as "python3 (>> 3.11)"."""
    match = re.match(r"([^\s(:]+)(?::\S+)?\s*(?:\((<<|<=|=|>=|>>)\s*([^)]+)\))?", relation)
    if not match:
        return False
    name, op, version = match.groups()
    shown = subprocess.run(["dpkg-query", "-W", "-f=${Status}\t${Version}", name], capture_output=True,
                           text=True).stdout
    status, _, have = shown.partition("\t")
    if not status.endswith(" installed"):
        return False
    if op is None:
        return True
    words = {"<<": "lt", "<=": "le", "=": "eq", ">=": "ge", ">>": "gt"}
    return subprocess.run(["dpkg", "--compare-versions", have, words[op], version.strip()]).returncode == 0


def debian_closure(script):
    """Returns the top-level entries of dist-packages that the Debian
    package installing the script and the packages it depends on,
    transitively, hold (Debian strips some of its packages' requirements)."""
    owner = subprocess.run(["dpkg", "-S", shutil.which(script) or script], capture_output=True, text=True)
    if owner.returncode:
        return set()
    queue, seen = [owner.stdout.split(":")[0]], set()
    while queue:
        name = queue.pop()
        if name in seen:
            continue
        seen.add(name)
        depends = subprocess.run(["dpkg-query", "-W", "-f=${Depends},${Pre-Depends}", name], capture_output=True,
                                 text=True).stdout
        for alternative in depends.split(","):
            # A choice that the interpreter itself satisfies needs nothing:
            # "python3-tomli | python3 (>> 3.11)" needs no tomli on 3.11.
            chosen = [c for c in alternative.split("|") if c.strip() and satisfied(c.strip())]
            names = [re.split(r"[\s(:]", c.strip(), maxsplit=1)[0] for c in chosen]
            if names and all(n.startswith("python3-") for n in names) and names[0] not in seen:
                queue.append(names[0])
    tops = set()
    for name in seen:
        listed = subprocess.run(["dpkg", "-L", name], capture_output=True, text=True).stdout.splitlines()
        for path in listed:
            if path.startswith("/usr/lib/python3/dist-packages/"):
                tops.add(path[len("/usr/lib/python3/dist-packages/"):].split("/")[0])
    return tops


def copy_site(found, keys, site, into):
    """Fills into with copies (hard links where the file system allows) of
    the distributions keys of site: their metadata and top-level entries."""
    os.makedirs(into)
    for key in sorted(keys):
        dist = found[key]
        for entry in sorted(dist["tops"] | {dist["entry"]}):
            source, target = os.path.join(site, entry), os.path.join(into, entry)
            if os.path.lexists(target):
                continue
            if os.path.isdir(source):
                try:
                    subprocess.run(["cp", "-al", source, target], check=True, stderr=subprocess.DEVNULL)
                except subprocess.CalledProcessError:
                    shutil.rmtree(target, ignore_errors=True)
                    shutil.copytree(source, target, symlinks=False)
            else:
                try:
                    os.link(source, target)
                except OSError:
                    shutil.copy2(source, target)


def package(args, site, script, dest):
    """Returns (distribution names, plugin distribution names, size in
    bytes, summary) of script packaged from site into dest."""
    command = [args.python, os.path.join(HERE, "..", "tools", "assemble.py"), "--site-packages", site,
               "--entry-point", script, "--only-used", "--no-load-check", args.launcher, "-", dest]
    shutil.rmtree(dest, ignore_errors=True)
    done = subprocess.run(command, capture_output=True, text=True, timeout=900)
    if done.returncode:
        raise SystemExit("%s: status %d\n%s" % (" ".join(command), done.returncode, done.stderr[-2000:]))
    dists, plugins = set(), set()
    for line in done.stdout.splitlines():
        if line.strip().startswith("distributions: "):
            dists = {normalized(d.rsplit(" ", 1)[0]) for d in line.strip()[len("distributions: "):].split(", ")}
        match = re.match(r"\s*plugin, shipped: \S+ of (\S+) ", line)
        if match:
            plugins.add(normalized(match.group(1)))
    size = sum(os.lstat(os.path.join(root, f)).st_size for root, _, files in os.walk(dest) for f in files)
    return dists, plugins, size, done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--launcher", default="build/pylaunch")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--site", default="/usr/lib/python3/dist-packages")
    parser.add_argument("--keep", help="a directory to keep the sites and installations in")
    parser.add_argument("scripts", nargs="*", default=["black", "http", "sphinx-build"])
    args = parser.parse_args()
    found = find_distributions([args.site])
    work = args.keep or tempfile.mkdtemp(prefix="site-independence-")
    failed = 0
    for script in args.scripts:
        owner = owner_of_script(found, script)
        if owner is None:
            print("%s: no distribution of %s has that console script" % (script, args.site))
            failed += 1
            continue
        whole_dists, plugins, whole_size, _ = package(args, args.site, script, os.path.join(work, script, "whole"))
        tops = debian_closure(script)
        debian = [key for key, dist in found.items() if (dist["tops"] | {dist["entry"]}) & tops]
        own = required(found, [owner] + debian + sorted(plugins))
        small = os.path.join(work, script, "site")
        shutil.rmtree(small, ignore_errors=True)
        copy_site(found, own, args.site, small)
        own_dists, _, own_size, _ = package(args, small, script, os.path.join(work, script, "own"))
        same = whole_dists == own_dists
        ratio = whole_size / own_size if own_size else 0
        print("%s: whole site %d distributions, %.1f MB; own site %d distributions, %.1f MB; ratio %.3f; %s"
              % (script, len(whole_dists), whole_size / 1e6, len(own_dists), own_size / 1e6, ratio,
                 "same distributions" if same else "differ"))
        if plugins:
            print("  plugins: " + ", ".join(sorted(plugins)))
        if not same:
            print("  only from the whole site: " + ", ".join(sorted(whole_dists - own_dists)))
            print("  only from its own site: " + ", ".join(sorted(own_dists - whole_dists)))
        failed += not same or ratio > 1.10
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
