"""--manifest FILE: the account of a finished installation as a CycloneDX
1.6 JSON document, read from the plan and from the files as written (after
stripping, retargeting and packing into one file). It names the
application, the launcher, the runtime, every distribution shipped with
its version and the licence its metadata declares, and every file with
its SHA-256 and where it came from; the members of lib/library.zip and of
a one file are listed inside them. The same inputs give the same bytes:
no time but SOURCE_DATE_EPOCH's, a serial number made from the content,
keys in a fixed order."""

import hashlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.parse
import uuid
import zipfile

import _imp

from . import plan as planned
from .destinations.onefile import FILES_MEMBER, IMPORTER_MEMBER, LIBRARIES_MEMBER, members_of
from .destinations.tarball import member_time
from .entries import top_level
from .refusal import Refusal, shown
from .runtime import describe
from .sources.requirements import normalized

SPEC_VERSION = "1.6"

# What each file came from, as the document names it.
ORIGINS = {planned.APPLICATION: "application", planned.DISTRIBUTION: "distribution",
           planned.STANDARD_LIBRARY: "standard library", planned.RUNTIME_EXTENSION: "runtime extension module",
           planned.SYSTEM_LIBRARY: "system library", planned.LAUNCHER_LIBRARY: "system library",
           planned.SUPPORT: "launcher module", planned.GENERATED_STARTUP: "generated startup", None: "generated"}
# A file of a site that no distribution's metadata names.
SITE = "site, of no distribution"
LAUNCHER, CONTAINER = "launcher", "archive of the installation"

# The components that files refer to by their bom-ref.
APPLICATION_REF, LAUNCHER_REF, RUNTIME_REF = "application", "launcher", "runtime"


def check_manifest(options, real):
    """Refuses a manifest FILE, whose real place is real (checked as the
    archive's is), that is the archive's PATH too."""
    if options.archive is not None and real == os.path.join(
            os.path.realpath(os.path.dirname(os.path.abspath(options.archive))), os.path.basename(options.archive)):
        raise Refusal("%s is the archive's PATH too; give the manifest another name" % shown(options.manifest))


def write_manifest(plan, staging, name, launcher, path):
    """Writes the manifest of the installation in staging (its executable
    name, made from launcher) to path, mode 0644."""
    data = encoded(document(plan, staging, name, launcher, debian_packages))
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o644)


def encoded(doc):
    """Returns the document's bytes: its serial number made from the rest,
    two-space indents, UTF-8 (a name that is not, as JSON's escape)."""
    # Made from the compact form, which the json module writes in C.
    body = json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8", "backslashreplace")
    serial = "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, "pylaunch-manifest:" + hashlib.sha256(body).hexdigest())
    doc = dict(list(doc.items())[:3] + [("serialNumber", serial)] + list(doc.items())[3:])
    return json.dumps(doc, indent=2, ensure_ascii=False).encode("utf-8", "backslashreplace") + b"\n"


def document(plan, staging, name, launcher, packages_of):
    """Returns the manifest of the installation in staging as a dict in the
    order it is written; packages_of(paths) gives the Debian packages that
    installed the files the installation's files were copied from, and
    their versions."""
    by_path = placed_files(plan)
    refs = distribution_refs(plan.dists)
    owner = owners(plan, refs)
    listed = listing(plan, staging, name, by_path)
    sources = sorted({os.path.abspath(p.entry[0]) for _, _, p, _ in walk_files(listed)
                      if not isinstance(p, str) and p.entry is not None})
    packages, versions = packages_of(sources)
    components = [launcher_component(launcher), runtime_component()]
    components += [distribution_component(d, refs[id(d)])
                   for d in sorted(plan.dists, key=lambda d: (normalized(d["name"]), refs[id(d)]))]
    used = sorted({package for path in sources for package in packages.get(path, ())})
    components += [debian_component(package, versions.get(package)) for package in used]
    components += [file_component(entry, owner, packages) for entry in listed]
    metadata = {}
    if "SOURCE_DATE_EPOCH" in os.environ:
        metadata["timestamp"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(member_time(os.environ)))
    metadata["tools"] = {"components": [{"type": "application", "group": "pylaunch", "name": "assemble.py"}]}
    layout = {"archive": "whole-archive", "onefile": "one file"}.get(plan.layout, "default")
    metadata["component"] = {"type": "application", "bom-ref": APPLICATION_REF, "name": name,
                             "properties": [prop("pylaunch:layout", layout)]
                             + ([prop("pylaunch:entry-point", plan.target[2])] if plan.target else [])}
    return {"$schema": "http://cyclonedx.org/schema/bom-%s.schema.json" % SPEC_VERSION, "bomFormat": "CycloneDX",
            "specVersion": SPEC_VERSION, "version": 1, "metadata": metadata, "components": components}


def prop(name, value):
    return {"name": name, "value": value}


def sha256(data):
    return [{"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()}]


def placed_files(plan):
    """Returns {path in the installation as a directory: placement} of what
    the plan wrote, a kept source's bytecode in __pycache__ too."""
    by_path = {}
    for placement in plan.placements:
        if not placement.written:
            continue
        place = plan.destinations[placement.destination][1]
        by_path.setdefault(place + "/" + placement.name, placement)
        if placement.treatment == planned.SOURCES and placement.name.endswith(".py"):
            by_path.setdefault(place + "/" + importlib.util.cache_from_source(placement.name), placement)
    return by_path


def distribution_refs(dists):
    """Returns {id(distribution): bom-ref}: distribution:NAME, normalized;
    a second distribution of a name (from another site, under other
    metadata) by its metadata's entry, which is the installation's own."""
    refs, taken = {}, set()
    for dist in sorted(dists, key=lambda d: (normalized(d["name"]), d["entry"])):
        ref = "distribution:" + normalized(dist["name"])
        refs[id(dist)] = ref if ref not in taken else "distribution:" + dist["entry"]
        taken.add(refs[id(dist)])
    return refs


def owners(plan, refs):
    """Returns owner(placement), the bom-ref (of refs) of the distribution
    whose metadata records the file a placement was made from (or, without
    a record, holds its top-level entry), or None."""
    recorded, held = {}, {}
    for dist in plan.dists:
        site = os.path.realpath(dist["site"])
        for name in dist["record"] or ():
            recorded.setdefault((site, name), dist)
        for entry in sorted(dist["tops"] | {dist["entry"]}):
            held.setdefault((site, entry), dist)

    def owner(placement):
        if placement.origin != planned.DISTRIBUTION or placement.entry is None:
            return None
        _, name, _, site = placement.entry
        dist = recorded.get((site, name)) or held.get((site, top_level(name)))
        return refs[id(dist)] if dist is not None else None
    return owner


def listing(plan, staging, name, by_path):
    """Returns [(path, data, placement, members)] of every file of the
    installation in staging, sorted by path; members lists a container's
    files in the same form (the one file's, lib/library.zip's), else None.
    For what no placement wrote, placement is what made it (LAUNCHER,
    CONTAINER, or the one file's own members' origin); a file that nothing
    made refuses the run, as an account that misses it would be false."""
    archives = {place for kind, place in plan.destinations.values() if kind == "archive"}
    own = {IMPORTER_MEMBER: ORIGINS[planned.SUPPORT], FILES_MEMBER: ORIGINS[planned.SUPPORT],
           LIBRARIES_MEMBER: ORIGINS[None]}

    def made(where, member=None):
        placement = by_path.get(where) or own.get(member)
        if placement is None:
            raise Refusal("%s is in the installation, but nothing of the plan wrote it" % shown(where))
        return placement

    found = []
    for root, dirs, files in os.walk(staging):
        dirs.sort()
        for entry in sorted(files):
            full = os.path.join(root, entry)
            path = os.path.relpath(full, staging).replace(os.sep, "/")
            with open(full, "rb") as f:
                data = f.read()
            if path == name:
                members = None if plan.layout != "onefile" else [
                    (member, content, made("lib/" + member, member), None)
                    for member, content in sorted(members_of(data).items())]
                found.append((path, data, LAUNCHER, members))
            elif path in archives:
                with zipfile.ZipFile(full) as archive:
                    members = [(info.filename, archive.read(info), made(path + "/" + info.filename),
                                None) for info in sorted(archive.infolist(), key=lambda i: i.filename)]
                found.append((path, data, CONTAINER, members))
            else:
                found.append((path, data, made(path), None))
    return sorted(found, key=lambda f: f[0])


def walk_files(listed):
    """Yields every (path, data, placement, members) of listed, the members
    of containers after them."""
    for entry in listed:
        yield entry
        yield from walk_files(entry[3] or ())


def file_component(entry, owner, packages, container=""):
    """Returns the component of one file (path, data, placement, members)
    of the installation, or of a container's member when container names it."""
    path, data, placement, members = entry
    properties = []
    if isinstance(placement, str):
        properties.append(prop("pylaunch:origin", placement))
        if placement in (LAUNCHER, ORIGINS[planned.SUPPORT]):
            properties.append(prop("pylaunch:component", LAUNCHER_REF))
    else:
        dist = owner(placement)
        origin = SITE if placement.origin == planned.DISTRIBUTION and dist is None else ORIGINS[placement.origin]
        properties.append(prop("pylaunch:origin", origin))
        if dist is not None:
            properties.append(prop("pylaunch:component", dist))
        elif placement.origin in (planned.STANDARD_LIBRARY, planned.RUNTIME_EXTENSION):
            properties.append(prop("pylaunch:component", RUNTIME_REF))
        elif placement.origin in (planned.APPLICATION, planned.GENERATED_STARTUP):
            properties.append(prop("pylaunch:component", APPLICATION_REF))
        elif placement.origin == planned.SUPPORT:
            properties.append(prop("pylaunch:component", LAUNCHER_REF))
        if placement.entry is not None:
            source = os.path.abspath(placement.entry[0])
            # A tree's file by its name in the tree; a system library by its path.
            if placement.treatment == planned.LIBRARY:
                properties.append(prop("pylaunch:source", source))
            else:
                properties.append(prop("pylaunch:source", placement.entry[1]))
            for package in packages.get(source, ()):
                properties.append(prop("pylaunch:debian-package", debian_ref(package)))
        properties.append(prop("pylaunch:treatment", placement.treatment))
    ref = "file:" + (container + "/" if container else "") + path
    component = {"type": "file", "bom-ref": ref, "name": path, "hashes": sha256(data), "properties": properties}
    if members is not None:
        component["components"] = [file_component(m, owner, packages, (container + "/" if container else "") + path)
                                   for m in members]
    return component


def distribution_component(dist, ref):
    """Returns the component of a distribution shipped, ref: its name,
    version, package URL and the licence its metadata declares."""
    name = normalized(dist["name"])
    component = {"type": "library", "bom-ref": ref, "name": dist["name"],
                 "version": dist["version"],
                 "purl": "pkg:pypi/%s@%s" % (name, urllib.parse.quote(dist["version"], safe=".-_~!"))}
    licences = declared_licences(dist.get("licence") or (None, None, []))
    if licences:
        component["licenses"] = licences
    component["properties"] = [prop("pylaunch:metadata", dist["entry"])]
    return component


def declared_licences(licence):
    """Returns the CycloneDX licences of (License-Expression, License,
    classifiers): the expression alone when there is one (the schema takes
    one expression or a list of named licences), else the License field
    (its first line as the name, the whole as the text when it spans lines)
    and each classifier, by name."""
    expression, text, classifiers = licence
    if expression is not None:
        return [{"expression": expression.strip(), "acknowledgement": "declared"}]
    licences = []
    if text is not None:
        lines = [line.strip() for line in text.strip().splitlines()]
        named = {"name": lines[0], "acknowledgement": "declared"}
        if len(lines) > 1:
            named["text"] = {"contentType": "text/plain", "content": text}
        licences.append({"license": named})
    for classifier in classifiers:
        licences.append({"license": {"name": classifier, "acknowledgement": "declared"}})
    return licences


def launcher_component(launcher):
    """Returns the component of the launcher as built, with its hash."""
    with open(launcher, "rb") as f:
        data = f.read()
    return {"type": "application", "bom-ref": LAUNCHER_REF, "group": "pylaunch", "name": "pylaunch",
            "description": "the start-up executable, with the runtime inside it", "hashes": sha256(data)}


def runtime_component():
    """Returns the component of the runtime that the launcher carries, which
    check_runtime found to be this interpreter's."""
    release = "%d.%d.%d" % sys.version_info[:3]
    level = {"alpha": "a", "beta": "b", "candidate": "rc"}.get(sys.version_info.releaselevel)
    update = level + str(sys.version_info.serial) if level else "*"
    # The CPE is what vulnerability databases name CPython's releases by.
    return {"type": "platform", "bom-ref": RUNTIME_REF, "name": "CPython",
            "version": release + (update if level else ""),
            "description": describe(sys.hexversion, sys.abiflags, _imp.extension_suffixes()),
            "cpe": "cpe:2.3:a:python:python:%s:%s:*:*:*:*:*:*" % (release, update),
            "properties": [prop("pylaunch:abiflags", sys.abiflags),
                           prop("pylaunch:extension-suffix", _imp.extension_suffixes()[0])]}


def debian_ref(package):
    return "deb:" + package


def debian_component(package, version):
    """Returns the component of a Debian package (name[:arch]) that files
    came from, at the version installed."""
    name, _, arch = package.partition(":")
    purl = "pkg:deb/%s/%s" % (distribution_id(), name)
    if version:
        purl += "@" + urllib.parse.quote(version, safe=".-_~!")
    if arch:
        purl += "?arch=" + arch
    component = {"type": "library", "bom-ref": debian_ref(package), "name": name}
    if version:
        component["version"] = version
    component["purl"] = purl
    return component


def distribution_id():
    """Returns the ID of /etc/os-release (debian, ubuntu), debian without."""
    try:
        with open("/etc/os-release", encoding="utf-8", errors="replace") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key == "ID" and value.strip("\"'"):
                    return value.strip("\"'")
    except OSError:
        pass
    return "debian"


def debian_packages(paths):
    """Returns ({path: [package, ...]}, {package: version}) of the paths
    that dpkg says a Debian package installed; without dpkg, none. A path of
    a merged /usr is also asked under its other name, as dpkg may have
    recorded either."""
    dpkg = shutil.which("dpkg")
    if dpkg is None:
        return {}, {}
    asked = [p for p in paths if p.startswith("/") and not any(c in p for c in "*?[]\\\n")]
    owned = dpkg_search(dpkg, asked)
    others = {}
    for path in asked:
        if path not in owned:
            other = "/usr" + path if path.startswith(("/lib", "/bin", "/sbin")) else \
                path[len("/usr"):] if path.startswith(("/usr/lib", "/usr/bin", "/usr/sbin")) else None
            if other is not None:
                others[other] = path
    for other, packages in dpkg_search(dpkg, sorted(others)).items():
        owned[others[other]] = packages
    names = sorted({p for packages in owned.values() for p in packages})
    versions = {}
    query = shutil.which("dpkg-query")
    if names and query:
        for line in (run_quiet([query, "-W", "-f", "${binary:Package}\t${Version}\n", *names]) or "").splitlines():
            package, _, version = line.partition("\t")
            versions[package] = versions[package.partition(":")[0]] = version
    return owned, {p: versions[p] for p in names if p in versions}


def dpkg_search(dpkg, paths):
    """Returns {path: [package, ...]} of what dpkg -S finds of paths, asked
    in batches that fit a command line."""
    owned = {}
    for start in range(0, len(paths), 400):
        batch = paths[start:start + 400]
        for line in (run_quiet([dpkg, "-S", *batch]) or "").splitlines():
            if line.startswith("diversion by "):
                continue
            packages, sep, path = line.partition(": ")
            if sep and path in batch:
                owned[path] = sorted(p.strip() for p in packages.split(","))
    return owned


def run_quiet(argv):
    """Returns what argv prints, run without a terminal or a locale; None
    when it cannot run. dpkg's status 1 says only that a path is nobody's."""
    try:
        done = subprocess.run(argv, env={"LC_ALL": "C", "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="surrogateescape",
                              timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout if done.returncode in (0, 1) else None
