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


# The files of a distribution's metadata that the assembler reads; the rest
# (licenses, SOURCES.txt) is copied as it is, whatever it holds.
READ = ("METADATA", "PKG-INFO", "RECORD", "installed-files.txt", "top_level.txt", "entry_points.txt",
        "requires.txt")


def decoded(where, data):
    """Returns the text of the metadata file where (shown) as UTF-8, which
    the core metadata and importlib.metadata at run time read it as;
    refuses bytes that are not."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Refusal("%s: not UTF-8 (byte 0x%02x at offset %d)" % (where, data[e.start], e.start))


def record_paths(where, text):
    """Returns the paths of the rows of a RECORD (where, shown); refuses one
    that the csv module cannot read, and a quote that runs past the end of
    its line: read as importlib.metadata reads it, the rows after it would
    become part of one path, and their files would not ship."""
    lines = text.splitlines(True)
    rows = csv.reader(lines)
    paths = set()
    started = 1
    try:
        for row in rows:
            if any("\n" in field or "\r" in field for field in row):
                if rows.line_num == len(lines) and not quote_closes(lines[started - 1:]):
                    raise Refusal("%s: line %d opens a quote that no line closes" % (where, started))
                raise Refusal("%s: line %d opens a quote that line %d closes" % (where, started, rows.line_num))
            if row:
                paths.add(row[0])
            started = rows.line_num + 1
    except csv.Error as e:
        if "field larger than field limit" in str(e):
            raise Refusal("%s: line %d has a field longer than %d KiB" % (where, rows.line_num,
                                                                            csv.field_size_limit() // 1024))
        raise Refusal("%s: line %d is not CSV: %s" % (where, rows.line_num, e))
    return paths


def quote_closes(lines):
    """Returns whether the row of a RECORD that starts with lines ends
    inside them, which the csv module in strict mode tells apart from a
    quote that the end of the text cuts off."""
    try:
        next(csv.reader(lines, strict=True), None)
    except csv.Error as e:
        return "unexpected end of data" not in str(e)
    return True


def read_distribution(site, entry):
    """Returns the distribution whose metadata is site/entry: a dict of its
    name, version, requirements (and the file they come from, shown),
    metadata entry, its path shown, the top-level entries of site it
    installed and the files it recorded (None when it recorded none). For
    metadata that cannot be read, the dict holds no files and, as
    "refused", the line naming the file that refuses the run if the
    distribution is taken: one that the application does not take is no
    concern of it."""
    try:
        return read_metadata(site, entry)
    except Refusal as e:
        return {"name": re.split(r"-\d", entry.rsplit(".", 1)[0])[0], "version": "?", "requires": [],
                "requires_from": shown(os.path.join(site, entry)), "entry": entry, "site": site,
                "path": shown(os.path.join(site, entry)), "tops": set(), "record": set(), "entry_points": "",
                "entry_points_from": shown(os.path.join(site, entry)), "refused": str(e)}


def read_metadata(site, entry):
    """Returns read_distribution's dict of the metadata site/entry; refuses
    metadata that cannot be read, naming the file."""
    path = os.path.join(site, entry)
    where = {}
    metadata = {}
    if os.path.isdir(path):
        # A link out of the site is judged where site_parts takes the entry.
        for file_path, name, st, tree in tree_files(site, entry, outside=lambda *link: None):
            name = name[len(entry) + 1:]
            if name in READ:
                where[name] = shown(os.path.join(path, name))
                metadata[name] = decoded(where[name], read_checked(file_path, st, tree))
    else:
        checked_name(path)
        real, st = resolved(path, os.path.realpath(site))
        if not stat.S_ISREG(st.st_mode):
            raise Refusal("%s: not a regular file" % shown(path))
        where["PKG-INFO"] = shown(path)
        metadata["PKG-INFO"] = decoded(where["PKG-INFO"], read_checked(real, st, os.path.realpath(site)))
    headers_from = "METADATA" if "METADATA" in metadata else "PKG-INFO"
    headers = email.parser.HeaderParser().parsestr(metadata.get(headers_from, ""))
    name = headers.get("Name") or re.split(r"-\d", entry.rsplit(".", 1)[0])[0]
    requires, requires_from = headers.get_all("Requires-Dist"), headers_from
    if not requires:
        requires, requires_from = egg_requires(metadata.get("requires.txt", "")), "requires.txt"
    listing = set(os.listdir(site))
    record = None
    if "RECORD" in metadata:
        record = record_paths(where["RECORD"], metadata["RECORD"])
    elif "installed-files.txt" in metadata:
        record = {os.path.normpath(os.path.join(entry, line.strip())).replace(os.sep, "/")
                  for line in metadata["installed-files.txt"].splitlines() if line.strip()}
    tops = set()
    if record is not None:
        if any("\0" in r for r in record):
            raise Refusal("%s: a path with a NUL byte" % where["RECORD" if "RECORD" in metadata
                                                              else "installed-files.txt"])
        # Paths that leave the site (a console script in ../../../bin, a
        # file installed at an absolute path) are not the site's to take.
        record = {os.path.normpath(r).replace(os.sep, "/") for r in record}
        record = {r for r in record if not r.startswith(("../", "/")) and r != ".."
                  and "__pycache__" not in r.split("/")}
        tops = {top_level(r) for r in record} - {entry}
    else:
        modules = metadata.get("top_level.txt", "").split() or [normalized(name).replace("-", "_")]
        for module in modules:
            module = module.replace("/", os.sep).split(os.sep)[0]
            tops |= {e for e in listing if e == module or e == module + ".py"
                     or (e.startswith(module + ".") and e.endswith(".so"))}
    return {"name": name, "version": headers.get("Version", "?"), "requires": requires,
            "requires_from": where.get(requires_from, shown(path)), "entry": entry, "site": site,
            "path": shown(path), "tops": {t for t in tops if t in listing}, "record": record,
            "entry_points": metadata.get("entry_points.txt", ""),
            "entry_points_from": where.get("entry_points.txt", shown(path)), "licence": licence_of(headers)}


def licence_of(headers):
    """Returns (License-Expression, License, [License :: classifiers]) as
    the core metadata gives them, None for a field that is absent, empty or
    UNKNOWN (what old tools write when none was given)."""
    def given(field):
        value = headers.get(field)
        return value if value is not None and value.strip() not in ("", "UNKNOWN") else None
    classifiers = [c.strip() for c in headers.get_all("Classifier") or [] if c.strip().startswith("License ::")]
    return given("License-Expression"), given("License"), classifiers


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
