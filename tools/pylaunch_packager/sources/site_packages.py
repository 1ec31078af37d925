"""The files of the distributions of --site-packages directories."""

import os
import re
import stat
import sys

from ..entries import holding_extensions
from ..refusal import Refusal, shown
from ..trees import inside, tree_files
from .application import APP_SKIPPED_DIRS, app_skip_dir, app_skip_file
from .metadata import METADATA_SUFFIXES, find_distributions, read_distribution
from .requirements import marker_environment, required_distributions
from .runtime_modules import held_by_runtime, module_name, runtime_modules


def site_of(path, version=sys.version_info[:2]):
    """Returns the directory of distributions that --site-packages path
    names: path itself, or for a virtual environment (a pyvenv.cfg in it)
    its lib/pythonX.Y/site-packages; refuses one made for another version
    of Python than the runtime's (version)."""
    config = os.path.join(path, "pyvenv.cfg")
    if not os.path.isfile(config):
        return path
    values = {}
    with open(config, encoding="utf-8", errors="replace") as f:
        for line in f:
            key, equals, value = line.partition("=")
            if equals:
                values[key.strip().lower()] = value.strip()
    wanted = "%d.%d" % version
    made = values.get("version_info") or values.get("version")
    if made and ".".join(made.split(".")[:2]) != wanted:
        raise Refusal("%s is a virtual environment for Python %s, and the runtime is %s; make it with python%s -m venv"
                      % (shown(path), ".".join(made.split(".")[:2]), wanted, wanted))
    site = os.path.join(path, "lib", "python" + wanted, "site-packages")
    if not os.path.isdir(site):
        raise Refusal("%s is a virtual environment without lib/python%s/site-packages" % (shown(path), wanted))
    return site


def is_module(name, suffixes):
    """Returns whether the import system takes the file name for a module:
    a source, bytecode or an extension module of the runtime (suffixes)."""
    return name.endswith((".py", ".pyc") + tuple(suffixes))


# A site of an installation scheme, PREFIX/lib/pythonX.Y/site-packages (or
# Debian's PREFIX/lib/python3/dist-packages).
SCHEME_SITE = re.compile(r"(.*)/lib(?:64)?/python3[^/]*/(?:site|dist)-packages")


def data_directory(site):
    """Returns the real path of the shared data directory, PREFIX/share, of
    the installation scheme whose site is site, or None: one that is a
    symbolic link, or that is not owned by root or by the site's owner,
    is not that scheme's."""
    real_site = os.path.realpath(site)
    scheme = SCHEME_SITE.fullmatch(real_site)
    if scheme is None:
        return None
    share = os.path.join(scheme.group(1) or "/", "share")
    try:
        st = os.lstat(share)
    except OSError:
        return None
    if not stat.S_ISDIR(st.st_mode) or st.st_uid not in (0, os.stat(real_site).st_uid) or st.st_mode & 0o002:
        return None
    return share


def leaving_site(site, owners, suffixes, notes):
    """Returns the outside(path, name, real) of tree_files for an entry of
    site that the distributions owners installed. A system's site links
    parts of a distribution that the application does not run (numpy's
    headers) into other places of the system: such a link is left out, with a
    line in notes. One below which a module of the distribution lives, as
    the distribution recorded it or as the place it leads to holds it, is
    refused: what it leads to is not the site's, and leaving it out would
    break the distribution. A link into the scheme's shared data directory
    (data_directory), where a system's packages keep a distribution's data
    that others share (Babel's locale-data in /usr/share), is followed:
    its files are the distribution's, under the link's name."""
    real_site = os.path.realpath(site)
    share = data_directory(site)

    def outside(path, name, real):
        module = next((r for d in owners for r in sorted(d["record"] or ())
                       if r.startswith(name + "/") and is_module(r, suffixes)), None)
        if module is None and (is_module(name, suffixes) or inside(real_site, real)):
            module = name
        if module is None and os.path.isdir(real):
            device = os.stat(real).st_dev
            for root, dirs, entries in os.walk(real):
                dirs[:] = sorted(d for d in dirs if os.lstat(os.path.join(root, d)).st_dev == device)
                found = sorted(e for e in entries if is_module(e, suffixes))
                if found:
                    module = name + "/" + os.path.relpath(os.path.join(root, found[0]), real).replace(os.sep, "/")
                    break
        names = " or ".join(sorted(shown(d["name"]) for d in owners))
        if module is not None:
            raise Refusal("%s: a symbolic link to %s, outside %s, with a module of %s below it (%s)"
                          % (shown(path), shown(real), shown(real_site), names, shown(module)))
        if share is not None and inside(real, share) and real != share and os.path.exists(real):
            start = os.path.relpath(real, share)
            # A link from there to elsewhere is left out as one from the
            # site; what that place may not hold leaves the link out.
            try:
                return [(f[0], name + f[1][len(start):], f[2], f[3])
                        for f in tree_files(share, start, outside=outside)]
            except Refusal as e:
                notes.append("left out, a symbolic link to %s, outside the site (%s): %s" % (shown(real), e, shown(path)))
                return None
        notes.append("left out, a symbolic link to %s, outside the site, with no module of %s below it: %s"
                     % (shown(real), names, shown(path)))
    return outside


def site_parts(sites, wanted, suffixes):
    """Returns (pure files, files of what holds extension modules, lines
    for the summary, distributions taken) from the --site-packages sites: every
    distribution of them, or only those that the wanted requirements need.
    Files are (path, name, stat, top) with names relative to their site; a
    top-level name taken from one site is not taken from a later one, nor
    one of the runtime's own modules (the standard library comes first on an
    interpreter's path, but after the distributions here): those are left
    out, with a line in the summary naming the distributions that hold them."""
    held = runtime_modules()
    found = find_distributions(sites)
    chosen = required_distributions(found, wanted, marker_environment(), sites) if wanted else None
    pure, holding, pth, notes, taken_dists, seen = [], [], [], [], [], set()
    for site in sites:
        listing = sorted(os.listdir(site))
        dists = [read_distribution(site, e) for e in listing if e.endswith(METADATA_SUFFIXES)]
        if chosen is not None:
            dists = [d for d in chosen if d["site"] == site]
            entries = sorted(set().union(*[d["tops"] | {d["entry"]} for d in dists])) if dists else []
            recorded = set().union(*[d["record"] or set() for d in dists]) if dists else set()
            pth += [os.path.join(site, e) for e in sorted(recorded) if e.endswith(".pth") and "/" not in e]
        else:
            entries = [e for e in listing if e not in APP_SKIPPED_DIRS and not e.endswith(".pth")]
            pth += [os.path.join(site, e) for e in listing if e.endswith(".pth")]
        for d in dists:
            if "refused" in d:
                raise Refusal(d["refused"])
        # Only the files a distribution recorded, where a chosen one shares a
        # directory (a namespace package) with others that were not chosen.
        whole = set(e for d in dists if d["record"] is None for e in d["tops"]) | {d["entry"] for d in dists}
        kept = set().union(*[d["record"] for d in dists if d["record"]]) if dists else set()
        files_of = {}
        for entry in entries:
            if entry in seen or entry.endswith(".pth"):
                continue
            seen.add(entry)
            owners = [d for d in dists if entry in d["tops"] | {d["entry"]}]
            holder = held_by_runtime(module_name(entry), held)
            if holder is not None:
                notes.append("left out, %s has its own: %s%s" % (
                    holder, shown(os.path.join(site, entry)),
                    ", of " + ", ".join("%s %s" % (shown(d["name"]), shown(d["version"])) for d in owners)
                    if owners else ""))
                continue
            # A link out of the site is refused in what no distribution installed.
            files = tree_files(site, entry, app_skip_dir, app_skip_file,
                               leaving_site(site, owners, suffixes, notes) if owners else None)
            if chosen is not None and entry not in whole:
                files = [f for f in files if f[1] in kept]
            files_of[entry] = files
        compiled = {e for e, files in files_of.items() if holding_extensions(files, suffixes)}
        # A distribution goes where its packages with extension modules go,
        # metadata and all; so does what shares a top-level name with it.
        changed = True
        while changed:
            changed = False
            for d in dists:
                group = (d["tops"] | {d["entry"]}) & set(files_of)
                if group & compiled and not group <= compiled:
                    compiled |= group
                    changed = True
        for entry, files in files_of.items():
            (holding if entry in compiled else pure).extend(files)
        taken_dists += [d for d in dists if d["entry"] in files_of]
    notes = ["not processed (there is no site module at run time): %s" % shown(p) for p in pth] + notes
    return pure, holding, notes, taken_dists
