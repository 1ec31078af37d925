// The runtime's built-in hash modules inside the launcher: the same results
// as the runtime's own interpreter, and the runtime's own tests of hashlib
// and hmac passing as they pass there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "installation.h"

namespace {

// Prints one line per construction: every algorithm of the built-in
// modules, fed in pieces, copied midway, with BLAKE2's whole parameter
// block, SHAKE at several lengths and HMAC over several digests.
const char kHashTable[] = R"(import sys
def table():
    import _md5, _sha1, _sha2, _sha3, _blake2, hmac
    data = bytes(range(256)) * 41 + b"tail"
    rows = []
    def fed(h, pieces=(0, 1, 63, 64, 65, 1000, len(data))):
        start = 0
        for end in pieces:
            h.update(data[start:end])
            start = end
        return h
    for name, new in [("md5", _md5.md5), ("sha1", _sha1.sha1), ("sha224", _sha2.sha224),
                      ("sha256", _sha2.sha256), ("sha384", _sha2.sha384), ("sha512", _sha2.sha512),
                      ("sha3_224", _sha3.sha3_224), ("sha3_256", _sha3.sha3_256),
                      ("sha3_384", _sha3.sha3_384), ("sha3_512", _sha3.sha3_512)]:
        h = fed(new())
        early = new(data[:100])
        copy = early.copy()
        copy.update(b"more")
        rows.append("%s %s %s %s %s %d %d" % (name, new().hexdigest(), h.hexdigest(), h.hexdigest(),
                    early.hexdigest() + "/" + copy.hexdigest(), h.digest_size, h.block_size))
    for name, new in [("shake_128", _sha3.shake_128), ("shake_256", _sha3.shake_256)]:
        h = fed(new())
        copy = h.copy()
        copy.update(b"x")
        rows.append("%s %s %s %s %s %d" % (name, h.hexdigest(1), h.hexdigest(32), h.hexdigest(1000),
                    copy.hexdigest(64), h.block_size))
    for name, new, size in [("blake2b", _blake2.blake2b, 64), ("blake2s", _blake2.blake2s, 32)]:
        salt, person = new.SALT_SIZE, new.PERSON_SIZE
        for params in [{}, {"digest_size": 1}, {"digest_size": size // 2, "key": b"k" * (size // 2)},
                       {"key": b"K" * size, "salt": b"s" * salt, "person": b"p" * person},
                       {"salt": b"\1" * (salt - 1), "person": b"\2"},
                       {"fanout": 2, "depth": 3, "leaf_size": 4096, "node_offset": 2 ** 40 + 5, "node_depth": 1,
                        "inner_size": size, "last_node": True},
                       {"fanout": 0, "depth": 255, "node_offset": 1, "last_node": False, "usedforsecurity": False}]:
            h = fed(new(**params))
            copy = h.copy()
            copy.update(b"x")
            rows.append("%s %r %s %s %s" % (name, sorted(params), h.hexdigest(), h.hexdigest(), copy.hexdigest()))
    for digest in ["md5", "sha1", "sha256", "sha512", "sha3_256", "blake2b"]:
        rows.append("hmac %s %s %s" % (digest, hmac.new(b"key" * 30, data, digest).hexdigest(),
                                     hmac.digest(b"", b"", digest).hex()))
    import hashlib
    rows.append("hashlib " + " ".join(hashlib.new(n, data).hexdigest()[:16] for n in sorted(hashlib.algorithms_guaranteed)
                                     if not n.startswith("shake")))
    return rows
def init(): pass
def run():
    print("\n".join(table()))
if __name__ == "__main__":
    run()
)";

// One script serves both sides: the interpreter runs it as a program and reaches run() through the
// __main__ guard, while the launcher calls run() itself. No digest is written down here. The
// interpreter's output is the reference, so the test holds for whatever runtime the launcher was
// built against.
TEST_F(LaunchTest, HashModulesAgreeWithTheInterpreter) {
  if (!PYLAUNCH_HASH_STAND_INS) GTEST_SKIP() << "the runtime's archive carries its own hash functions";
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules (hmac, _hashlib)");
  std::string exe = Install(dir_);
  AddStandardLibrary(dir_ + "/lib");
  WriteFile(dir_ + "/lib/__startup__.py", kHashTable);
  // With -I and -S the interpreter ignores PYTHON* variables, leaves the script's directory off
  // sys.path and skips site. The reference run therefore imports hmac and hashlib from its own
  // standard library and not from the copy under dir_.
  RunResult expected = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-S", dir_ + "/lib/__startup__.py"}, {});
  ASSERT_EQ(expected.status, 0) << expected.command << "\n" << expected.err;
  // Guards against two sides that agree on next to nothing. The bound is modest: one SHAKE row
  // alone holds hexdigest(1000), which is 2000 hex digits. The rows are printed only after table()
  // has returned, so an exception halfway leaves no partial table to compare.
  ASSERT_GT(expected.out.size(), 2000u) << expected.out;
  // Importing the modules prints nothing.
  EXPECT_RUN(Launch(exe, {exe}, {}), 0, expected.out, "");
}

// The startup imports just the hash modules themselves, so no standard library is added to the
// installation. The proof is by difference: the reference run is not given the two OpenSSL
// variables, the launcher is, and both must print the same digests.
TEST_F(LaunchTest, HashFunctionsReadNoOpenSSLConfiguration) {
  if (!PYLAUNCH_HASH_STAND_INS) GTEST_SKIP() << "the runtime's archive carries its own hash functions";
  // A configuration that, if read, would load a provider that does not
  // exist and make every digest of libcrypto fail.
  std::string exe = Install(dir_);
  // The sections form a chain: openssl_conf names init, its providers entry names the provider
  // list, and that names the bogus section. With activate = 1 the module is loaded as soon as the
  // configuration is processed, so merely reading the file would have an effect.
  WriteFile(dir_ + "/openssl.cnf",
            "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nbogus = bogus\n"
            "[bogus]\nmodule = /nonexistent/bogus.so\nactivate = 1\n");
  // One call for each kind of result: a fixed-length SHA-3 digest, a SHAKE output whose length the
  // caller picks (16 bytes, 32 hex digits) and a SHA-2 digest.
  const std::string startup = "import _sha3, _sha2\ndef init(): pass\ndef run():\n"
                              "    print(_sha3.sha3_256(b'abc').hexdigest(), _sha3.shake_128(b'abc').hexdigest(16),\n"
                              "          _sha2.sha256(b'abc').hexdigest())\n"
                              "if __name__ == '__main__':\n    run()\n";
  WriteFile(dir_ + "/lib/__startup__.py", startup);
  RunResult expected = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-S", dir_ + "/lib/__startup__.py"}, {});
  ASSERT_EQ(expected.status, 0) << expected.command << "\n" << expected.err;
  EXPECT_RUN(Launch(exe, {exe}, {"OPENSSL_CONF=" + dir_ + "/openssl.cnf", "OPENSSL_MODULES=/nonexistent"}), 0,
             expected.out, "");
}

// Prints one line per SHA-3 or SHAKE call and way of failing allocations:
// for each n from 0, whether the call, with the runtime's allocations failing
// from the nth on or only the nth, raised MemoryError (M), returned the right
// value (=) or something else (shown).
const char kHashesUnderFailingAllocations[] = R"(import sys
def table():
    import _sha3
    try:
        import _testcapi
    except ImportError:
        return ["no _testcapi"]
    rows = []
    for name, make in [("sha3_224", lambda: _sha3.sha3_224(b"x").digest()),
                       ("sha3_256", lambda: _sha3.sha3_256(b"x").digest()),
                       ("sha3_384", lambda: _sha3.sha3_384(b"x").hexdigest()),
                       ("sha3_512 copy", lambda: _sha3.sha3_512(b"x").copy().digest()),
                       ("shake_128", lambda: _sha3.shake_128(b"x").digest(16)),
                       ("shake_256", lambda: _sha3.shake_256(b"x").hexdigest(100)),
                       ("shake_128 copy", lambda: _sha3.shake_128(b"x").copy().digest(5000))]:
        right = make()
        for failing in ["from", "only"]:
            outcomes = []
            for n in range(12):
                _testcapi.set_nomemory(n, 0 if failing == "from" else n + 1)
                try:
                    got = make()
                except MemoryError:
                    got = None
                _testcapi.remove_mem_hooks()
                outcomes.append("M" if got is None else "=" if got == right else "[%r]" % (got,))
            rows.append("%s, failing %s the nth: %s" % (name, failing, "".join(outcomes)))
    return rows
def init(): pass
def run():
    print("\n".join(table()))
if __name__ == "__main__":
    run()
)";

// Equal output means more than equal digests here. Each row holds one mark for each n from 0 to
// 11, so a call that made one runtime allocation more or fewer than the interpreter's could shift
// the place where M turns into =, and the rows would differ.
TEST_F(LaunchTest, Sha3DigestsUnderFailingAllocationsAsUnderTheInterpreter) {
  if (!PYLAUNCH_HASH_STAND_INS) GTEST_SKIP() << "the runtime's archive carries its own hash functions";
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension module _testcapi");
  std::string exe = Install(dir_);
  AddStandardLibrary(dir_ + "/lib");
  WriteFile(dir_ + "/lib/__startup__.py", kHashesUnderFailingAllocations);
  RunResult expected = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-S", dir_ + "/lib/__startup__.py"}, {});
  ASSERT_EQ(expected.status, 0) << expected.command << "\n" << expected.err;
  // The table is then this single row, with the newline that print adds. It has to be caught
  // before the loop below, whose check for ": M" it would fail.
  if (expected.out == "no _testcapi\n") GTEST_SKIP() << "the runtime has no _testcapi";
  // Under the interpreter every call runs out of memory at first and is
  // right in the end.
  for (size_t start = 0, end; (end = expected.out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string row = expected.out.substr(start, end - start);
    // The text ": M" can match only where the outcomes begin, so it says that failing allocation 0
    // raised MemoryError. A final = says that with n = 11 the call no longer reached a failing
    // allocation. Together they show that the range of 12 covers the call from its first
    // allocation to beyond its last.
    ASSERT_TRUE(row.find(": M") != std::string::npos && row.back() == '=') << expected.out;
  }
  EXPECT_RUN(Launch(exe, {exe}, {}), 0, expected.out, "");
}

// A preloaded library whose malloc, calloc and realloc fail while failing is
// set, and a table of SHA-3 and SHAKE calls made while they fail: CPython's
// own digest and squeeze take no memory, so the digests stay right.
const char kFailingMalloc[] = R"(#include <stddef.h>
extern void *__libc_malloc(size_t), *__libc_calloc(size_t, size_t), *__libc_realloc(void *, size_t);
int failing;
void *malloc(size_t n) { return failing ? NULL : __libc_malloc(n); }
void *calloc(size_t n, size_t m) { return failing ? NULL : __libc_calloc(n, m); }
void *realloc(void *p, size_t n) { return failing ? NULL : __libc_realloc(p, n); }
)";
// CDLL(None) searches the whole process, preloaded libraries included, so in_dll binds to the C
// variable failing and assigning to value switches the failures on and off. The hash objects and
// the right answers are made beforehand, so that only the call itself runs without malloc, and the
// switch is cleared before print, which may allocate. The copy row compares no digest: h.copy()
// and b"" gives b"" whenever the copy succeeds, so it shows only whether copying raised
// MemoryError.
const char kHashesUnderFailingMalloc[] = R"py(import ctypes, _sha3
def init(): pass
def run():
    failing = ctypes.c_int.in_dll(ctypes.CDLL(None), "failing")
    for name, h, call in [("sha3_224", _sha3.sha3_224(b"x"), lambda h: h.digest()),
                          ("sha3_256", _sha3.sha3_256(b"x"), lambda h: h.digest()),
                          ("sha3_384", _sha3.sha3_384(b"x"), lambda h: h.hexdigest()),
                          ("sha3_512 copy", _sha3.sha3_512(b"x"), lambda h: h.copy() and b""),
                          ("shake_128", _sha3.shake_128(b"x"), lambda h: h.digest(16)),
                          ("shake_256", _sha3.shake_256(b"x"), lambda h: h.hexdigest(100))]:
        right = call(h)
        failing.value = 1
        try:
            got = call(h)
        except MemoryError:
            got = None
        failing.value = 0
        print(name, "M" if got is None else "=" if got == right else "[%r]" % (got,))
if __name__ == "__main__":
    run()
)py";

TEST_F(LaunchTest, Sha3DigestsUnderFailingMallocAsUnderTheInterpreter) {
  if (!PYLAUNCH_HASH_STAND_INS) GTEST_SKIP() << "the runtime's archive carries its own hash functions";
  if (PYLAUNCH_SANITIZE) GTEST_SKIP() << "a library preloaded before the sanitizers' runtime stops the launcher";
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension module _ctypes");
  std::string exe = Install(dir_);
  AddStandardLibrary(dir_ + "/lib");
  // The library replaces malloc, calloc and realloc but not free. That works because it passes
  // requests on to glibc's own __libc_ functions, so glibc's free gets back blocks that it handed
  // out.
  WriteFile(dir_ + "/failing.c", kFailingMalloc);
  RunResult built = RunProgram(PYLAUNCH_CC, {"cc", "-shared", "-fPIC", "-O2", "-o", dir_ + "/failing.so", dir_ + "/failing.c"},
                               {"PATH=/usr/bin:/bin"});
  // Stopping here keeps the cause visible: the dynamic loader merely warns about a preload it
  // cannot open and carries on, and the script would then fail later, looking for the variable
  // failing.
  ASSERT_EQ(built.status, 0) << built.command << "\n" << built.err;
  WriteFile(dir_ + "/lib/__startup__.py", kHashesUnderFailingMalloc);
  const std::vector<std::string> env = {"LD_PRELOAD=" + dir_ + "/failing.so"};
  // The interpreter gets the same preload as the launcher. -I does not prevent that, since it
  // concerns Python's own variables, while LD_PRELOAD is acted on by the dynamic loader before
  // Python starts.
  RunResult expected = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-S", dir_ + "/lib/__startup__.py"}, env);
  ASSERT_EQ(expected.status, 0) << expected.command << "\n" << expected.err;
  // If the reference itself ran out of memory here, agreement would say little about the digests.
  // The row is the name, one space and the mark, as print writes them.
  ASSERT_NE(expected.out.find("sha3_256 =\n"), std::string::npos) << expected.out;
  EXPECT_RUN(Launch(exe, {exe}, env), 0, expected.out, "");
}

// Runs the runtime's own test_hashlib and test_hmac (Debian's
// libpython3.X-testsuite) and prints what unittest concluded.
const char kRuntimeTests[] = R"(import sys, unittest
def run():
    suite = unittest.defaultTestLoader.loadTestsFromNames(["test.test_hashlib", "test.test_hmac"])
    result = unittest.TextTestRunner(stream=sys.stderr, verbosity=0).run(suite)
    print("run=%d failures=%d errors=%d skipped=%d" % (result.testsRun, len(result.failures), len(result.errors),
                                                       len(result.skipped)))
def init(): pass
if __name__ == "__main__":
    run()
)";

// Unlike the tests above, this one also runs when the archive carries its own hash functions. The
// number of skipped tests is part of the compared line, so a feature missing in the launcher that
// makes tests skip instead of fail still shows up.
TEST_F(LaunchTest, RuntimesOwnHashTestsPassAsUnderTheInterpreter) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules (hmac, _hashlib)");
  struct stat test_package;
  // Only the existence of the file matters; what stat stores is not read. The path is joined by
  // literal concatenation, so PYLAUNCH_STDLIB has to be a string literal.
  if (stat(PYLAUNCH_STDLIB "/test/test_hashlib.py", &test_package) != 0)
    GTEST_SKIP() << "the runtime's test package (test_hashlib, test_hmac) is not installed";
  std::string exe = Install(dir_);
  AddStandardLibrary(dir_ + "/lib");
  WriteFile(dir_ + "/lib/__startup__.py", kRuntimeTests);
  RunOptions slow;
  slow.timeout_seconds = 600;
  RunResult expected =
      RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-S", dir_ + "/lib/__startup__.py"}, {"LC_ALL=C.UTF-8"}, slow);
  ASSERT_EQ(expected.status, 0) << expected.command << "\n" << expected.err;
  // The script ends normally even when tests fail, so status 0 says only that the run was
  // completed, and the verdict lies in the printed counts. This is an EXPECT so that the launcher
  // is still run and compared when the interpreter fails some of its own tests.
  EXPECT_NE(expected.out.find(" failures=0 errors=0 "), std::string::npos) << expected.out << expected.err;
  // The streams are checked one by one because unittest reports to stderr, including the time
  // taken, which differs between runs. Here stderr is shown on failure but not compared.
  RunResult got = Launch(exe, {exe}, {"LC_ALL=C.UTF-8"}, slow);
  EXPECT_EQ(got.status, 0) << got.command << "\n" << got.err;
  EXPECT_EQ(got.out, expected.out) << got.command << "\n" << got.err;
}

}  // namespace
