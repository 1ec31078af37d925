// The runtime's zstd inside the launcher (3.15's compression.zstd): the same
// parameter bounds as under the runtime's own interpreter, worker threads
// that run, and the same frames from them.
#include <gtest/gtest.h>

#include <string>

#include "installation.h"

namespace {

// Prints every compression and decompression parameter's bounds, then
// compresses a few MiB in 1 MiB jobs with two workers, as a stream fed in
// two pieces, and prints how many threads the process had between them, the
// frame's digest and whether it decompresses to the input. Without
// compression.zstd it prints one line saying so.
const char kZstdTable[] = R"(import os
def run():
    try:
        from compression import zstd
    except ImportError as e:
        print("no compression.zstd:", e)
        return
    from _sha2 import sha256
    for kind in (zstd.CompressionParameter, zstd.DecompressionParameter):
        for p in sorted(kind, key=lambda p: p.name):
            print(kind.__name__, p.name, p.bounds())
    P = zstd.CompressionParameter
    data = b"".join(b"%d %s\n" % (i * 7919 % 100003, b"zstd " * (i % 13)) for i in range(150000))
    try:
        c = zstd.ZstdCompressor(options={P.compression_level: 3, P.nb_workers: 2, P.job_size: 1 << 20})
    except Exception as e:
        print("nb_workers=2 refused:", type(e).__name__)
        return
    half = len(data) // 2
    frame = c.compress(data[:half])
    threads = len(os.listdir("/proc/self/task"))
    frame += c.compress(data[half:], mode=c.FLUSH_FRAME)
    print("input", len(data), "threads while compressing", threads)
    print("frame", len(frame), sha256(frame).hexdigest())
    print("round trip", zstd.decompress(frame) == data)
def init(): pass
if __name__ == "__main__":
    run()
)";

TEST_F(LaunchTest, ZstdWorkersAsUnderTheInterpreter) {
  if (!PYLAUNCH_ZSTD_LINKED) SKIP_UNDER_OTHER_GLIBC("the runtime's extension module _zstd and the system's libzstd");
  std::string exe = Install(dir_);
  AddStandardLibrary(dir_ + "/lib");
  WriteFile(dir_ + "/lib/__startup__.py", kZstdTable);
  RunResult expected = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-S", dir_ + "/lib/__startup__.py"}, {});
  ASSERT_EQ(expected.status, 0) << expected.command << "\n" << expected.err;
  if (expected.out.rfind("no compression.zstd", 0) == 0) GTEST_SKIP() << "the runtime has no compression.zstd";
  // The interpreter's zstd has workers: the table above means something.
  ASSERT_EQ(expected.out.find("CompressionParameter nb_workers (0, 0)\n"), std::string::npos) << expected.out;
  ASSERT_NE(expected.out.find("threads while compressing 3\n"), std::string::npos) << expected.out;
  ASSERT_NE(expected.out.find("round trip True\n"), std::string::npos) << expected.out;
  RunResult got = Launch(exe, {exe}, {});
  if (!PYLAUNCH_ZSTD_WITHOUT_WORKERS) {
    EXPECT_RUN(got, 0, expected.out, "");
  } else {
    // Built with PYLAUNCH_ZSTD_THREADS=OFF: what docs/old-systems.md says it costs.
    EXPECT_EQ(got.status, 0) << got.command << "\n" << got.err;
    EXPECT_NE(got.out.find("CompressionParameter nb_workers (0, 0)\n"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("nb_workers=2 refused: ValueError\n"), std::string::npos) << got.out;
  }
}

}  // namespace
