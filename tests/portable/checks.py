"""The cases of the portable installation, each a function that raises when
it fails and may return a short detail."""

import importlib
import importlib.machinery
import os
import sys


def square(n):
    return n * n


def extension_modules():
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    try:
        # One file: what lib/ would hold is inside the executable.
        import _pylaunch_payload
        entries = _pylaunch_payload.children("")
    except ImportError:
        entries = os.listdir(sys.path[-1])
    names = sorted(e[:-len(suffix)] for e in entries if e.endswith(suffix))
    failed = []
    for name in names:
        try:
            importlib.import_module(name)
        except Exception as e:
            failed.append("%s (%s)" % (name, e))
    if failed:
        raise RuntimeError("; ".join(failed))
    return " ".join(names)


def pool(method):
    def case():
        import multiprocessing
        with multiprocessing.get_context(method).Pool(2) as workers:
            got = workers.map(square, range(6))
        if got != [0, 1, 4, 9, 16, 25]:
            raise RuntimeError(got)
    return case


def subprocess_case():
    import subprocess
    # A descriptor that is not close-on-exec, which close_fds must close.
    opened = os.open("/dev/null", os.O_RDONLY)
    keep = os.dup2(opened, 50, inheritable=True)
    os.close(opened)
    try:
        done = subprocess.run(["/bin/sh", "-c", "echo spawned; ls /proc/self/fd"], capture_output=True, text=True,
                              close_fds=True, timeout=60)
    finally:
        os.close(keep)
    lines = done.stdout.split()
    if done.returncode != 0 or lines[0] != "spawned" or str(keep) in lines[1:]:
        raise RuntimeError((done.returncode, done.stdout, done.stderr))


def ssl_case():
    import ssl
    context = ssl.create_default_context()
    return ssl.OPENSSL_VERSION.split()[1] + ", %d CA certificates" % context.cert_store_stats()["x509_ca"]


def sqlite3_case():
    import sqlite3
    db = sqlite3.connect(":memory:")
    db.execute("create table t (x)")
    db.executemany("insert into t values (?)", [(i,) for i in range(10)])
    total, = db.execute("select sum(x) from t").fetchone()
    if total != 45:
        raise RuntimeError(total)


def ctypes_case():
    import ctypes
    libc = ctypes.CDLL(None)
    if libc.getpid() != os.getpid():
        raise RuntimeError("getpid")
    # A callback is a closure of libffi, in memory it maps for the purpose.
    values = (ctypes.c_int * 5)(5, 1, 4, 2, 3)
    compare = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))
    libc.qsort(values, 5, ctypes.sizeof(ctypes.c_int), compare(lambda a, b: a[0] - b[0]))
    if list(values) != [1, 2, 3, 4, 5]:
        raise RuntimeError(list(values))


def lzma_case():
    import lzma
    data = b"portable " * 1000
    if lzma.decompress(lzma.compress(data)) != data:
        raise RuntimeError("round trip")


def hashlib_case():
    import hashlib
    expected = {"md5": "5d41402abc4b2a76b9719d911017c592",
                "sha256": "2cf24dba5fb0a30e26e83b2ac5b9e29e",
                "blake2b": "e4cfa39a3d37be31c59609e807970799",
                "sha3_256": "3338be694f50c5f338814986cdf06864"}
    for name, digest in expected.items():
        got = hashlib.new(name, b"hello").hexdigest()
        if not got.startswith(digest):
            raise RuntimeError("%s: %s" % (name, got))


def decimal_case():
    import decimal
    with decimal.localcontext() as context:
        context.prec = 30
        got = str(decimal.Decimal(1) / decimal.Decimal(7))
    if got != "0.142857142857142857142857142857":
        raise RuntimeError(got)


def uuid_case():
    import uuid
    if uuid.uuid4().version != 4 or uuid.uuid1().version != 1 or uuid.uuid4() == uuid.uuid4():
        raise RuntimeError("versions")


def shared_memory_case():
    from multiprocessing import shared_memory
    block = shared_memory.SharedMemory(create=True, size=16)
    try:
        block.buf[:5] = b"hello"
        other = shared_memory.SharedMemory(block.name)
        got = bytes(other.buf[:5])
        other.close()
    finally:
        block.close()
        block.unlink()
    if got != b"hello":
        raise RuntimeError(got)


def math_case():
    import cmath
    import math
    if math.hypot(3, 4) != 5 or abs(math.exp(1) - math.e) > 1e-15 or cmath.sqrt(-1) != 1j:
        raise RuntimeError("values")


def tls(directory):
    """A TLS server on loopback with the certificate in directory, signed by
    a CA that only the system's certificate places hold, and a client with
    the default context."""
    import socket
    import ssl
    import threading
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        connection, _ = listener.accept()
        try:
            with server_context.wrap_socket(connection, server_side=True) as secure:
                secure.sendall(b"hello over tls")
        except (OSError, ssl.SSLError):
            pass
    thread = threading.Thread(target=serve)
    thread.start()
    try:
        with socket.create_connection(listener.getsockname(), timeout=30) as raw:
            with ssl.create_default_context().wrap_socket(raw, server_hostname="localhost") as secure:
                got = secure.recv(100)
    finally:
        thread.join(30)
        listener.close()
    if got != b"hello over tls":
        raise RuntimeError(got)


CASES = [
    ("extension modules", extension_modules),
    ("spawn pool", pool("spawn")),
    ("forkserver pool", pool("forkserver")),
    ("subprocess", subprocess_case),
    ("ssl", ssl_case),
    ("sqlite3", sqlite3_case),
    ("ctypes", ctypes_case),
    ("lzma", lzma_case),
    ("hashlib", hashlib_case),
    ("decimal", decimal_case),
    ("uuid", uuid_case),
    ("shared memory", shared_memory_case),
    ("math", math_case),
]
