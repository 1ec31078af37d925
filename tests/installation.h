// A fixture for running the built launcher in temporary installations.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support.h"

// A startup module that reports what the runtime was started with, one
// key=value line each, with every argument as the hex of its original bytes.
inline const char kReporter[] = R"(import os, sys
def init():
    pass
def run():
    print("argv=" + " ".join(os.fsencode(a).hex() for a in sys.argv))
    print("path=" + repr(sys.path))
    print("executable=" + sys.executable)
    print("prefix=%r exec_prefix=%r" % (sys.prefix, sys.exec_prefix))
    print("startup=" + __file__)
    print("site=%s optimize=%d dont_write_bytecode=%d" % ("site" in sys.modules, sys.flags.optimize, sys.flags.dont_write_bytecode))
)";

inline std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

inline std::string Line(const std::string &out, const std::string &key) {
  size_t start = out.find(key + "=");
  if (start == std::string::npos) return "<no " + key + " line>";
  start += key.size() + 1;
  return out.substr(start, out.find('\n', start) - start);
}

// Checks status, standard output and standard error of one run at once.
#define EXPECT_RUN(run, expected_status, expected_out, expected_err)                            \
  do {                                                                                        \
    const RunResult &result_ = (run);                                                         \
    EXPECT_EQ(result_.status, expected_status) << result_.command << "\nstderr: " << result_.err; \
    EXPECT_EQ(result_.out, expected_out) << result_.command;                                  \
    EXPECT_EQ(result_.err, expected_err) << result_.command;                                  \
  } while (0)

// True when the suite runs the launcher against another glibc than the
// build machine's (PYLAUNCH_TEST_GLIBC_ROOT names its tree).
inline bool UnderOtherGlibc() {
  const char *root = getenv("PYLAUNCH_TEST_GLIBC_ROOT");
  return root != nullptr && *root != '\0';
}

// For the tests that need more of the build machine than its glibc, such as
// the runtime's extension modules, which were built for the machine's glibc.
#define SKIP_UNDER_OTHER_GLIBC(why) \
  if (UnderOtherGlibc()) GTEST_SKIP() << "needs " why

class LaunchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = MakeTempDir();
    RunResult copy = RunProgram("/bin/cp", {"cp", "-R", PYLAUNCH_STDLIB "/encodings", shared_ + "/encodings"}, {});
    ASSERT_EQ(copy.status, 0) << copy.command << copy.err;
  }
  static void TearDownTestSuite() { RemoveTree(shared_); }
  void SetUp() override {
    if (UnderOtherGlibc() && !CanOverlayGlibc()) GTEST_SKIP() << "cannot lay the other glibc over the system's here (that needs root and overlay mounts)";
    dir_ = MakeTempDir();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (!HasFailure()) RemoveTree(dir_);
    else fprintf(stderr, "installation kept in %s\n", dir_.c_str());
  }

  // Makes DIR/NAME, a copy of the launcher, and DIR/lib, holding the
  // runtime's encodings package unless asked not to; returns DIR/NAME.
  std::string Install(const std::string &dir, const std::string &name = "tool", bool encodings = true) {
    MakeDirs(dir + "/lib");
    CopyFile(PYLAUNCH_EXECUTABLE, dir + "/" + name, 0755);
    if (encodings) Symlink(shared_ + "/encodings", dir + "/lib/encodings");
    return dir + "/" + name;
  }

  // Returns true when run_under can lay the other glibc over the system's
  // here: it then gets as far as running a file that does not exist.
  static bool CanOverlayGlibc() {
    static const bool can = [] {
      RunResult r = RunProgram(PYLAUNCH_RUN_UNDER, {"run_under", getenv("PYLAUNCH_TEST_GLIBC_ROOT"), "-", "/nonexistent"}, {});
      return r.err.rfind("run_under: /nonexistent: ", 0) == 0;
    }();
    return can;
  }

  // Runs the installed launcher at file like RunProgram, against the other
  // glibc when the suite runs under one, and with the system calls listed in
  // enosys (comma-separated, or "-") failing with ENOSYS as on an older kernel.
  RunResult Launch(const std::string &file, const std::vector<std::string> &argv,
                   const std::vector<std::string> &env, const RunOptions &options = {},
                   const std::string &enosys = "-") {
    // A copy in memory is run directly: what it shows, the launcher's
    // messages, is the same on every glibc.
    if (options.from_memory || (!UnderOtherGlibc() && enosys == "-")) return RunProgram(file, argv, env, options);
    std::vector<std::string> wrapped = {"run_under", UnderOtherGlibc() ? getenv("PYLAUNCH_TEST_GLIBC_ROOT") : "-",
                                        enosys, file};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return RunProgram(PYLAUNCH_RUN_UNDER, wrapped, env, options);
  }

  // Writes the (name, contents) files below dir, making their directories.
  static void WriteTree(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &files) {
    MakeDirs(dir);
    for (const auto &[name, contents] : files) {
      size_t slash = name.rfind('/');
      if (slash != std::string::npos) MakeDirs(dir + "/" + name.substr(0, slash));
      WriteFile(dir + "/" + name, contents);
    }
  }

  // Writes ARCHIVE holding the given (name, contents) files, through the
  // runtime's zipfile; deflate also compresses them.
  void Zip(const std::string &archive, const std::vector<std::pair<std::string, std::string>> &files,
           bool deflate = false, const std::string &extra_root = "") {
    std::string staging = MakeTempDir();
    WriteTree(staging, files);
    std::vector<std::string> argv = {"python3.11", PYLAUNCH_MKZIP, archive};
    if (deflate) argv.push_back("--deflate");
    argv.push_back(staging);
    if (!extra_root.empty()) argv.push_back(extra_root);
    RunResult made = RunProgram(PYLAUNCH_PYTHON, argv, {});
    RemoveTree(staging);
    ASSERT_EQ(made.status, 0) << made.command << made.err;
  }

  // Puts the runtime's whole standard library on the search path of the
  // installation whose lib directory is lib: library.dat names a link to the
  // library's directory, and lib links every extension module.
  void AddStandardLibrary(const std::string &lib) {
    Symlink(PYLAUNCH_STDLIB, lib + "/stdlib");
    WriteFile(lib + "/library.dat", "stdlib");
    RunResult linked = RunProgram("/bin/sh", {"sh", "-c", "ln -s \"$0\"/*.so \"$1\"", PYLAUNCH_DYNLOAD, lib}, {});
    ASSERT_EQ(linked.status, 0) << linked.command << linked.err;
  }

  inline static std::string shared_;
  std::string dir_;
};
