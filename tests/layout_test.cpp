// The three layout routines, called directly, against real temporary trees.
#include <Python.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher.h"
#include "support.h"

namespace {

// Takes the routine's result, releases it and returns it as a string, so that
// a null result reads "<null>".
std::string Take(char *raw) {
  if (raw == nullptr) return "<null>";
  std::string s(raw);
  PyMem_RawFree(raw);
  return s;
}

class LayoutTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    const char *path = getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    had_path_ = path != nullptr;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
  }
  void TearDown() override {
    InvocationName = nullptr;
    if (had_path_) setenv("PATH", saved_path_.c_str(), 1);
    else unsetenv("PATH");
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    RemoveTree(dir_);
  }

  // Runs routine with stderr captured; returns its result and stores what it
  // wrote in err_.
  template <typename F>
  std::string Capture(F routine) {
    testing::internal::CaptureStderr();
    std::string result = Take(routine());
    err_ = testing::internal::GetCapturedStderr();
    return result;
  }

  std::string Resolve(const char *name) {
    InvocationName = name;
    return Capture([] { return ResolveExecutablePath(); });
  }
  // Returns the entries of the search path composed for lib_dir, or
  // {"<null>"}; what the routine wrote is in err_.
  std::vector<std::string> SysPath(const std::string &lib_dir) {
    testing::internal::CaptureStderr();
    size_t count = 0;
    char *raw = ComputeSysPath(lib_dir.c_str(), &count);
    err_ = testing::internal::GetCapturedStderr();
    if (raw == nullptr) return {"<null>"};
    std::vector<std::string> entries;
    for (const char *entry = raw; entries.size() < count; entry += strlen(entry) + 1) entries.push_back(entry);
    PyMem_RawFree(raw);
    return entries;
  }

  std::string dir_, saved_path_, saved_cwd_, err_;
  bool had_path_ = false;
};

TEST_F(LayoutTest, LibDirReplacesTheLastComponent) {
  struct Case {
    const char *executable, *lib_dir, *err;
  } cases[] = {
      {"/app/bin/tool", "/app/bin/lib", ""},
      {"/tool", "/lib", ""},
      {"/app/bin/", "/app/bin/lib", ""},
      {"tool", "<null>", "Fatal error: Unable to calculate directory of executable!\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Capture([&] { return ComputeLibDir(c.executable); }), c.lib_dir) << c.executable;
    EXPECT_EQ(err_, c.err) << c.executable;
  }
  std::string long_path = "/" + std::string(9000, 'd') + "/t";
  EXPECT_EQ(Capture([&] { return ComputeLibDir(long_path.c_str()); }), long_path.substr(0, 9002) + "lib");
}

TEST_F(LayoutTest, SysPathTakesLibraryDatByteForByte) {
  std::string lib = dir_ + "/lib";
  MakeDirs(lib);
  struct Case {
    std::string text;
    std::vector<std::string> entries;
  } cases[] = {
      {"modules.zip", {lib + "/modules.zip", lib}},
      {"modules.zip\n", {lib + "/modules.zip\n", lib}},
      // The packager's text is cut at ':', the first piece below lib_dir.
      {"a.zip:b.zip", {lib + "/a.zip", "b.zip", lib}},
      {"a::b:", {lib + "/a", "", "b", "", lib}},
      {"/opt/other.zip", {lib + "//opt/other.zip", lib}},
      {"", {lib + "/", lib}},
      {std::string("ab\0c:d", 7), {lib + "/ab", lib}},
      {std::string(4097, 'x') + "tail", {lib + "/" + std::string(4097, 'x'), lib}},
  };
  for (const auto &c : cases) {
    WriteFile(lib + "/library.dat", c.text);
    EXPECT_EQ(SysPath(lib), c.entries) << "library.dat holding " << c.text.size() << " bytes";
    EXPECT_EQ(err_, "");
  }
}

TEST_F(LayoutTest, SysPathKeepsAnInstallationPathWithColonsWhole) {
  std::string lib = dir_ + "/opt/app:v2/lib";
  MakeDirs(lib);
  EXPECT_EQ(SysPath(lib), std::vector<std::string>{lib});
  WriteFile(lib + "/library.dat", "app.zip");
  EXPECT_EQ(SysPath(lib), (std::vector<std::string>{lib + "/app.zip", lib}));
}

TEST_F(LayoutTest, SysPathWithoutReadableLibraryDat) {
  std::string lib = dir_ + "/lib";
  MakeDirs(lib);
  EXPECT_EQ(SysPath(lib), std::vector<std::string>{lib});  // absent
  MakeDirs(lib + "/library.dat");
  EXPECT_EQ(SysPath(lib), (std::vector<std::string>{lib + "/", lib}));  // opens, but yields no text
  EXPECT_EQ(SysPath(dir_ + "/missing"), std::vector<std::string>{dir_ + "/missing"});
  EXPECT_EQ(err_, "");
}

TEST_F(LayoutTest, SysPathHoldsLongCompositionsWhole) {
  // A lib_dir much longer than any path the system can open: nothing opens,
  // and the result is the whole lib_dir.
  std::string lib = dir_ + "/" + std::string(20000, 'l');
  EXPECT_EQ(SysPath(lib), std::vector<std::string>{lib});

  // The longest real composition: a deep lib_dir and 4097 bytes of text.
  std::string deep = dir_;
  while (deep.size() < 4000) deep += "/" + std::string(200, 'd');
  MakeDirs(deep);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  WriteFile("library.dat", std::string(4097, 'z') + "ignored");
  EXPECT_EQ(SysPath(deep), (std::vector<std::string>{deep + "/" + std::string(4097, 'z'), deep}));
}

TEST_F(LayoutTest, ResolvesNamesWithASlashWithoutSearching) {
  std::string app = dir_ + "/opt/app";
  MakeDirs(app + "/sub");
  WriteFile(app + "/tool", "#!\n", 0644);  // no test of the mode on this branch
  Symlink(app + "/tool", dir_ + "/link");
  ASSERT_EQ(chdir(app.c_str()), 0);
  unsetenv("PATH");
  EXPECT_EQ(Resolve("./tool"), app + "/tool");
  EXPECT_EQ(Resolve("sub/../tool"), app + "/tool");
  EXPECT_EQ(Resolve((dir_ + "/link").c_str()), app + "/tool");
  // Taken whole, however long; the system decides whether it resolves.
  std::string many_dots;
  for (int i = 0; i < 20000; i++) many_dots += "./";
  EXPECT_EQ(Resolve((many_dots + "tool").c_str()), app + "/tool");
}

TEST_F(LayoutTest, SearchesPathInOrder) {
  std::string a = dir_ + "/a", b = dir_ + "/b", c = dir_ + "/c", d = dir_ + "/d";
  MakeDirs(a + "/tool");                     // a directory of that name
  MakeDirs(b);
  WriteFile(b + "/tool", "#!\n", 0644);      // a file without execute bits
  MakeDirs(c);
  WriteFile(c + "/real", "#!\n", 0010);      // one execute bit, not the owner's
  Symlink(c + "/real", c + "/tool");
  MakeDirs(d);
  WriteFile(d + "/tool", "#!\n", 0755);
  setenv("PATH", ("/nonexistent:" + a + ":" + b + ":" + c + ":" + d).c_str(), 1);
  EXPECT_EQ(Resolve("tool"), c + "/real");
  EXPECT_EQ(err_, "");

  // A relative element is resolved against the working directory.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  setenv("PATH", "d", 1);
  EXPECT_EQ(Resolve("tool"), d + "/tool");

  // An element that would make a candidate longer than a path may be is
  // passed over, not cut, and the search goes on.
  std::string overlong = "/" + std::string(4091, 'x');  // "/x...x/tool" is 4097 bytes
  setenv("PATH", (overlong + ":" + d).c_str(), 1);
  EXPECT_EQ(Resolve("tool"), d + "/tool");
  for (size_t length : {4092, 4095, 4096, 4097}) {  // around the point where no name fits at all
    setenv("PATH", ("/" + std::string(length - 1, 'w') + ":" + d).c_str(), 1);
    EXPECT_EQ(Resolve("tool"), d + "/tool") << "element of " << length << " bytes";
  }
  setenv("PATH", (std::string(100000, 'y') + "::" + d).c_str(), 1);
  EXPECT_EQ(Resolve("tool"), d + "/tool");
}

// A name that leads to no file falls back to the kernel's record of the
// running file, here this test; the messages for when that fails too are
// the launch tests' to see.
TEST_F(LayoutTest, NamesThatLeadNowhereFallBackToTheKernelsRecord) {
  const std::string self = RealPath("/proc/self/exe");
  struct Case {
    const char *name;
    const char *path;  // null: unset
  } cases[] = {
      {"tool", nullptr},
      {"tool", "/nonexistent"},
      {"pylaunch-test-absent", ""},  // "" is /name
      {"", "/usr/bin:/bin"},
      {"sub/missing", "/usr/bin"},
  };
  for (const auto &c : cases) {
    if (c.path != nullptr) setenv("PATH", c.path, 1);
    else unsetenv("PATH");
    EXPECT_EQ(Resolve(c.name), self) << c.name;
    EXPECT_EQ(err_, "") << c.name;
  }
  EXPECT_EQ(Resolve(nullptr), "<null>");
  EXPECT_EQ(err_, "Fatal error: Unable to determine invocation name!\n");
}

// A raw allocator that lets `budget` allocations through and fails the rest.
int budget = 0;
PyMemAllocatorEx system_raw;

void *FailingMalloc(void *, size_t size) {
  return budget-- > 0 ? system_raw.malloc(system_raw.ctx, size) : nullptr;
}
void *FailingCalloc(void *, size_t count, size_t size) {
  return budget-- > 0 ? system_raw.calloc(system_raw.ctx, count, size) : nullptr;
}
void *FailingRealloc(void *, void *p, size_t size) {
  return budget-- > 0 ? system_raw.realloc(system_raw.ctx, p, size) : nullptr;
}
void SystemFree(void *, void *p) { system_raw.free(system_raw.ctx, p); }

TEST_F(LayoutTest, ReportsEachOutOfMemory) {
  std::string lib = dir_ + "/lib";
  MakeDirs(lib);
  WriteFile(lib + "/library.dat", "app.zip");
  WriteFile(dir_ + "/tool", "#!\n", 0755);
  setenv("PATH", dir_.c_str(), 1);

  PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &system_raw);
  PyMemAllocatorEx failing = {nullptr, FailingMalloc, FailingCalloc, FailingRealloc, SystemFree};
  struct Case {
    int budget;
    std::function<char *()> routine;
    const char *err;
  } cases[] = {
      {0, [] { InvocationName = "tool"; return ResolveExecutablePath(); },
       "Fatal error: Out of memory creating executable!\n"},
      {0, [] { return ComputeLibDir("/app/tool"); }, "Fatal error: Out of memory creating lib_dir!\n"},
      {0, [&] { size_t n; return ComputeSysPath(lib.c_str(), &n); }, "Fatal error: Out of memory creating sys_path!\n"},
      {1, [&] { size_t n; return ComputeSysPath(lib.c_str(), &n); }, "Fatal error: Out of memory creating sys_path!\n"},
  };
  for (auto &c : cases) {
    budget = c.budget;
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &failing);
    std::string result = Capture(c.routine);
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &system_raw);
    EXPECT_EQ(result, "<null>") << c.err;
    EXPECT_EQ(err_, c.err);
  }
}

}  // namespace
