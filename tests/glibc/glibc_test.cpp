// What the executable linked for the glibc floor needs of the system it runs
// on: these run against the build machine's glibc and, when the suite is
// given one, against an older glibc too.
#include <ctype.h>
#include <gnu/libc-version.h>

#include "installation.h"

namespace {

// Returns the version of the glibc that the launcher runs against: the other
// glibc's, as its libc.so.6 names its release ("release version 2.N"; the
// file is no longer called libc-2.N.so from 2.34), or the build machine's.
std::string RunningGlibcVersion() {
  if (!UnderOtherGlibc()) return gnu_get_libc_version();
  std::string libc = ReadFile(std::string(getenv("PYLAUNCH_TEST_GLIBC_ROOT")) + "/lib/x86_64-linux-gnu/libc.so.6");
  const std::string marker = "release version ";
  size_t at = libc.find(marker);
  if (at == std::string::npos) return "<no release in libc.so.6>";
  size_t end = at + marker.size();
  while (end < libc.size() && (isdigit(static_cast<unsigned char>(libc[end])) || libc[end] == '.')) end++;
  if (end > at + marker.size() && libc[end - 1] == '.') end--;
  return libc.substr(at + marker.size(), end - at - marker.size());
}

TEST_F(LaunchTest, RunsAgainstTheGlibcItIsGiven) {
  std::string exe = Install(dir_);
  WriteFile(dir_ + "/lib/__startup__.py", "import os\ndef init(): pass\ndef run(): print(os.confstr('CS_GNU_LIBC_VERSION'))\n");
  EXPECT_RUN(Launch(exe, {exe}, {}), 0, "glibc " + RunningGlibcVersion() + "\n", "");
}

TEST_F(LaunchTest, StartupCodeRunsConstructorsAndDestructors) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the build machine's own start-up code";
  EXPECT_RUN(Launch(PYLAUNCH_START_PROBE, {"start_probe"}, {}), 0, "constructor\nmain\natexit\ndestructor\n", "");
}

// The main thread's thread_local destructors run at exit before the atexit
// callbacks registered after them, as glibc's own run them, where main
// returns; where the program calls exit, the stand-in's run after those
// callbacks, the one order glibc's exit leaves it.
TEST_F(LaunchTest, StartupCodeRunsThreadLocalDestructorsAsGlibc) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the build machine's own start-up code";
  const std::string glibcs = "constructor\nmain\nthread_local\natexit\ndestructor\n";
  struct Case {
    const char *registering, *ending;
    std::string expected;
  };
  for (const Case &c : {Case{"glibc", "return", glibcs}, Case{"glibc", "exit", glibcs},
                        Case{"stand-in", "return", glibcs},
                        Case{"stand-in", "exit", "constructor\nmain\natexit\nthread_local\ndestructor\n"}}) {
    SCOPED_TRACE(std::string(c.registering) + " " + c.ending);
    RunResult got = Launch(PYLAUNCH_START_PROBE, {"start_probe", c.registering, c.ending}, {});
    if (got.status == 2 && std::string(c.registering) == "stand-in") continue;  // the floor has glibc's
    EXPECT_RUN(got, 0, c.expected, "");
  }
}

TEST_F(LaunchTest, TimedLockAcquireTimesOut) {
  std::string exe = Install(dir_);
  AddStandardLibrary(dir_ + "/lib");
  WriteFile(dir_ + "/lib/__startup__.py", R"(import threading, time
def init(): pass
def run():
    lock = threading.Lock()
    lock.acquire()
    start = time.monotonic()
    got = lock.acquire(timeout=0.2)
    waited = time.monotonic() - start
    print(got, waited >= 0.19, waited < 10)
    threading.Timer(0.1, lock.release).start()
    print(lock.acquire(timeout=10))
)");
  EXPECT_RUN(Launch(exe, {exe}, {}), 0, "False True True\nTrue\n", "");
}

TEST_F(LaunchTest, KernelWithoutNewerSystemCalls) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  std::string exe = Install(dir_);
  AddStandardLibrary(dir_ + "/lib");
  WriteFile(dir_ + "/lib/__startup__.py", R"(import errno, os, subprocess
def init(): pass
def run():
    print(len(os.urandom(16)))
    print(subprocess.run(["/bin/sh", "-c", "exit 3"], close_fds=True).returncode)
    # From 3.13 through posix_spawn with a close-from action.
    kept = os.dup(1)
    os.set_inheritable(kept, True)
    script = "[ -e /proc/$$/fd/%d ] && echo kept || echo closed" % kept
    print(subprocess.run(["/bin/sh", "-c", script], stdout=subprocess.PIPE).stdout.decode(), end="")
    try:
        os.memfd_create("probe")
        print("memfd_create worked")
    except OSError as e:
        print("memfd_create:", errno.errorcode[e.errno])
)");
  const std::string refused = "getrandom,memfd_create,copy_file_range,preadv2,pwritev2,close_range";
  EXPECT_RUN(Launch(exe, {exe}, {}, {}, refused), 0, "16\n3\nclosed\nmemfd_create: ENOSYS\n", "");
  // The same without the filter, so that the result above means something.
  EXPECT_RUN(Launch(exe, {exe}, {}), 0, "16\n3\nclosed\nmemfd_create worked\n", "");
}

}  // namespace
