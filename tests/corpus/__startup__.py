"""Imports every extension module of the packages named below, then does one
small real thing with each package; one line per case, "CASE: ok (DETAIL)"
or "CASE: failed: WHY"."""

import importlib
import importlib.machinery
import importlib.util
import os
import sys

# The top-level packages whose extension modules are all imported.
PACKAGES = ["numpy", "lxml", "cryptography", "psutil", "regex", "msgpack", "yaml", "PIL", "zmq", "_cffi_backend", "_corpus_cxx"]


def init():
    pass


def extension_modules():
    """Returns the dotted names of the extension modules of PACKAGES."""
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    names = []
    for package in PACKAGES:
        spec = importlib.util.find_spec(package)
        if spec is None:
            continue
        if spec.submodule_search_locations is None:
            names.append(package)
            continue
        for top in spec.submodule_search_locations:
            for path in files_below(top):
                for suffix in suffixes:
                    if path.endswith(suffix):
                        relative = os.path.relpath(path[:-len(suffix)], top)
                        names.append(package + "." + relative.replace(os.sep, "."))
                        break
    return names


def files_below(top):
    """Returns the paths of the files below the directory top, sorted as a
    walk finds them; in a one-file installation, below that place inside
    the executable."""
    try:
        import _pylaunch_payload
    except ImportError:
        found = []
        for directory, subdirs, files in os.walk(top):
            subdirs.sort()
            found.extend(os.path.join(directory, file) for file in sorted(files))
        return found
    found, exe = [], _pylaunch_payload.executable
    places = [top[len(exe) + 1:] + "/"]
    while places:
        place = places.pop(0)
        for child in sorted(set(_pylaunch_payload.children(place))):
            if _pylaunch_payload.find(place + child) is not None:
                found.append(exe + "/" + place + child)
            else:
                places.append(place + child + "/")
    return found


def imports():
    names = extension_modules()
    failed = []
    for name in names:
        try:
            importlib.import_module(name)
        except Exception as e:
            failed.append("%s (%s: %s)" % (name, type(e).__name__, e))
    if failed:
        raise RuntimeError("%d of %d do not import: %s" % (len(failed), len(names), "; ".join(failed)))
    return "%d of %d" % (len(names), len(names))


def numpy_case():
    import numpy
    a = numpy.array([[3.0, 1.0], [1.0, 2.0]])
    x = numpy.linalg.solve(a, numpy.array([9.0, 8.0]))
    if not numpy.allclose(x, [2.0, 3.0]):
        raise ValueError(x)
    return "solve %s" % x.round(6).tolist()


def lxml_case():
    from lxml import etree
    root = etree.fromstring(b"<a><b n='1'>x</b><b n='2'>y</b></a>")
    return "".join(b.get("n") + b.text for b in root.xpath("//b"))


def cryptography_case():
    from cryptography.fernet import Fernet
    from cryptography.hazmat.primitives import hashes
    token = Fernet(Fernet.generate_key())
    if token.decrypt(token.encrypt(b"corpus")) != b"corpus":
        raise ValueError("the Fernet round trip differs")
    digest = hashes.Hash(hashes.SHA256())
    digest.update(b"abc")
    return "fernet, sha256 %s" % digest.finalize().hex()[:16]


def psutil_case():
    import psutil
    rss = psutil.Process().memory_info().rss
    if rss <= 0:
        raise ValueError(rss)
    return "rss > 0"


def regex_case():
    import regex
    match = regex.match(r"(?<word>\p{L}+) (?&word)", "grüße welt")
    return ascii(match.group(0))


def msgpack_case():
    import msgpack
    value = {"a": [1, 2.5, None, b"x"], "b": True}
    if msgpack.unpackb(msgpack.packb(value)) != value:
        raise ValueError("the round trip differs")
    return "round trip"


def yaml_case():
    import yaml
    value = yaml.load("a: [1, 2]\nb: {c: d}\n", Loader=yaml.CLoader)
    return repr(value)


def pil_case():
    import io
    from PIL import Image
    image = Image.new("RGB", (16, 8), (200, 10, 10))
    formats = []
    for fmt in ("PNG", "JPEG", "WEBP", "TIFF"):
        data = io.BytesIO()
        image.save(data, fmt)
        data.seek(0)
        again = Image.open(data)
        again.load()
        if again.size != (16, 8):
            raise ValueError("%s gave %s" % (fmt, again.size))
        formats.append(fmt)
    return " ".join(formats)


def zmq_case():
    import zmq
    context = zmq.Context()
    try:
        a, b = context.socket(zmq.PAIR), context.socket(zmq.PAIR)
        a.bind("inproc://corpus")
        b.connect("inproc://corpus")
        a.send(b"ping")
        got = b.recv()
        a.close()
        b.close()
    finally:
        context.term()
    return got.decode()


def cxx_case():
    import _corpus_cxx
    return _corpus_cxx.run()


CASES = [("imports", imports), ("numpy", numpy_case), ("lxml", lxml_case), ("cryptography", cryptography_case),
         ("psutil", psutil_case), ("regex", regex_case), ("msgpack", msgpack_case), ("yaml", yaml_case),
         ("PIL", pil_case), ("zmq", zmq_case), ("c++", cxx_case)]


def run():
    for name, case in CASES:
        try:
            print("%s: ok (%s)" % (name, case()))
        except Exception as e:
            print("%s: failed: %s: %s" % (name, type(e).__name__, e))
    sys.stdout.flush()
