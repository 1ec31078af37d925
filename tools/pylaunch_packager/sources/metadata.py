"""The metadata of installed distributions and the files they recorded
(RECORD, installed-files.txt, top_level.txt)."""

import csv
import email.parser
import os
import re
import stat

from ..refusal import Refusal, shown
from ..entries import top_level
from ..trees import checked_name, read_checked, resolved, tree_files
from .requirements import normalized


METADATA_SUFFIXES = (".dist-info", ".egg-info")


def egg_requires(text):
    """Returns the requirements of an egg-info requires.txt as Requires-Dist
    lines: its [extra:marker] sections become markers."""
    lines, section = [], ""
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        extra, _, marker = section.partition(":")
        conditions = (["extra == %r" % extra] if extra else []) + (["(%s)" % marker] if marker else [])
        lines.append(line + ("; " + " and ".join(conditions) if conditions else ""))
    return lines


def read_distribution(site, entry):
    """Returns the distribution whose metadata is site/entry: a dict of its
    name, version, requirements, metadata entry, the top-level entries of
    site it installed and the files it recorded (None when it recorded
    none)."""
    path = os.path.join(site, entry)
    metadata = {}
    if os.path.isdir(path):
        # A link out of the site is judged where site_parts takes the entry.
        for file_path, name, st, tree in tree_files(site, entry, outside=lambda *link: None):
            metadata[name[len(entry) + 1:]] = read_checked(file_path, st, tree).decode("utf-8", "replace")
    else:
        checked_name(path)
        real, st = resolved(path, os.path.realpath(site))
        if not stat.S_ISREG(st.st_mode):
            raise Refusal("%s: not a regular file" % shown(path))
        metadata["PKG-INFO"] = read_checked(real, st, os.path.realpath(site)).decode("utf-8", "replace")
    headers = email.parser.HeaderParser().parsestr(metadata.get("METADATA", metadata.get("PKG-INFO", "")))
    name = headers.get("Name") or re.split(r"-\d", entry.rsplit(".", 1)[0])[0]
    requires = headers.get_all("Requires-Dist") or egg_requires(metadata.get("requires.txt", ""))
    listing = set(os.listdir(site))
    record = None
    if "RECORD" in metadata:
        record = {row[0] for row in csv.reader(metadata["RECORD"].splitlines()) if row}
    elif "installed-files.txt" in metadata:
        record = {os.path.normpath(os.path.join(entry, line.strip())).replace(os.sep, "/")
                  for line in metadata["installed-files.txt"].splitlines() if line.strip()}
    tops = set()
    if record is not None:
        record = {os.path.normpath(r).replace(os.sep, "/") for r in record}
        record = {r for r in record if not r.startswith(("../", "/")) and "__pycache__" not in r.split("/")}
        tops = {top_level(r) for r in record} - {entry}
    else:
        modules = metadata.get("top_level.txt", "").split() or [normalized(name).replace("-", "_")]
        for module in modules:
            module = module.replace("/", os.sep).split(os.sep)[0]
            tops |= {e for e in listing if e == module or e == module + ".py"
                     or (e.startswith(module + ".") and e.endswith(".so"))}
    return {"name": name, "version": headers.get("Version", "?"), "requires": requires, "entry": entry,
            "site": site, "tops": {t for t in tops if t in listing}, "record": record,
            "entry_points": metadata.get("entry_points.txt", "")}


def find_distributions(sites):
    """Returns {normalized name: distribution} of the metadata in the sites,
    the first site holding a name winning."""
    found = {}
    for site in sites:
        for entry in sorted(os.listdir(site)):
            if entry.endswith(METADATA_SUFFIXES):
                checked_name(os.path.join(site, entry))
                dist = read_distribution(site, entry)
                found.setdefault(normalized(dist["name"]), dist)
    return found
