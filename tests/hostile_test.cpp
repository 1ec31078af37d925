// Hostile and broken surroundings: whatever the input, the launcher neither
// crashes nor hangs, and every failure is one line or the runtime's report.
#include <fcntl.h>
#include <signal.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "installation.h"

namespace {

// The most the kernel takes as one argument or environment string, with its
// terminating zero.
constexpr size_t kMaxArgument = 128 * 1024;

// exe is the file that runs, while argv[0] is only what the caller claims, so it may be huge,
// circular or name nothing. The startup prints the length of sys.argv[0], which shows that the
// name arrived whole without echoing 128 KiB.
TEST_F(LaunchTest, HostileInvocationsAndPaths) {
  std::string exe = Install(dir_);
  WriteFile(dir_ + "/lib/__startup__.py", "import sys\ndef init(): pass\ndef run(): print(len(sys.argv[0]))\n");
  Symlink("loop-b", dir_ + "/loop-a");
  Symlink("loop-a", dir_ + "/loop-b");

  // Grows in steps of two up to 131066 characters, the first even length that fails the loop's
  // condition. One more slash and "tool" then make 131071, which with the terminating zero is
  // exactly kMaxArgument.
  std::string dots;
  while (dots.size() + 2 + 4 < kMaxArgument - 1) dots += "./";
  std::string long_name = dots + std::string(kMaxArgument - 1 - dots.size() - 4, '/') + "tool";
  std::string missing_long = std::string(kMaxArgument - 1 - 8, 'm') + "/missing";

  // The loop's condition keeps room for dir_, so the string stays within the kernel's limit. With
  // a dir_ of 20 characters it adds 43681 elements "/n" and ends at 131068 characters. dir_ comes
  // last, so a search has to pass all the others first.
  std::string crowded = "PATH=";
  while (crowded.size() + 3 + dir_.size() < kMaxArgument - 1) crowded += "/n:";
  crowded += dir_;
  // The first element is relative and longer than Linux's 4096-byte path limit, the second is
  // absolute and far longer. The one that works follows both, so giving up at an overlong element
  // would miss it.
  std::string overlong_elements = "PATH=" + std::string(5000, 'x') + ":/" + std::string(70000, 'y') + ":" + dir_;

  struct Case {
    const char *title;
    std::vector<std::string> argv, env;
    int status;
    std::string out, err;
    bool from_memory = false;  // where the kernel's record of the file leads nowhere either
  } cases[] = {
      {"longest name with a slash", {long_name}, {}, 0, std::to_string(long_name.size()) + "\n", ""},
      {"longest name that names nothing", {missing_long}, {}, 0, std::to_string(missing_long.size()) + "\n", ""},
      {"longest name that names nothing, run from memory", {missing_long}, {}, 255, "",
       "Fatal error: Unable to determine absolute path for executable!\n", true},
      {"longest PATH, tens of thousands of elements", {"tool"}, {crowded}, 0, "4\n", ""},
      {"PATH elements longer than a path", {"tool"}, {overlong_elements}, 0, "4\n", ""},
      {"symbolic-link loop", {dir_ + "/loop-a"}, {}, 0, std::to_string(dir_.size() + 7) + "\n", ""},
      {"symbolic-link loop, run from memory", {dir_ + "/loop-a"}, {}, 255, "",
       "Fatal error: Unable to determine absolute path for executable!\n", true},
  };
  for (const auto &c : cases) {
    // The working directory matters to the first case, whose "./" name leads to tool only from
    // dir_.
    RunResult r = Launch(exe, c.argv, c.env, {.cwd = dir_, .from_memory = c.from_memory});
    EXPECT_EQ(r.status, c.status) << c.title << ": " << r.command << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.title;
    EXPECT_EQ(r.err, c.err) << c.title;
  }
}

TEST_F(LaunchTest, BrokenLibraryDat) {
  // Anything but a regular file opens without waiting and yields no text, as
  // a directory does: the entry lib_dir/. The application also echoes its
  // standard input, which no library.dat may take from it.
  const std::string report =
      "import sys\ndef init(): pass\ndef run(): print(repr(sys.path[0]), len(sys.path), repr(sys.stdin.read()))\n";
  struct Case {
    const char *title;
    // Makes lib/library.dat; returns a descriptor to hold open during the run, or -1.
    int (*make)(const std::string &lib);
    // Appended to the lib path to form the expected sys.path[0]. "/" alone is lib joined with no
    // text, and the 1 MiB file shows where reading stops: after 4097 characters.
    std::string first_entry;  // relative to lib_dir
    // Two when library.dat could be opened, even if it gave no text: its own entry and lib. One
    // when it could not be opened, which leaves lib alone.
    int entries;
  } cases[] = {
      {"1 MiB", [](const std::string &lib) { WriteFile(lib + "/library.dat", std::string(1 << 20, 'z')); return -1; },
       "/" + std::string(4097, 'z'), 2},
      {"a directory", [](const std::string &lib) { MakeDirs(lib + "/library.dat"); return -1; }, "/", 2},
      {"a dangling link", [](const std::string &lib) { Symlink(lib + "/nowhere", lib + "/library.dat"); return -1; }, "", 1},
      {"a FIFO without a writer",
       [](const std::string &lib) { EXPECT_EQ(mkfifo((lib + "/library.dat").c_str(), 0644), 0); return -1; }, "/", 2},
      {"a FIFO with a writer that writes nothing",
       [](const std::string &lib) {
         EXPECT_EQ(mkfifo((lib + "/library.dat").c_str(), 0644), 0);
         // Opening a FIFO for both reading and writing does not block on Linux. While this
         // descriptor is held the FIFO has a writer, so a blocking read would wait without end
         // instead of seeing end of file. O_CLOEXEC keeps the launched program from inheriting it.
         return open((lib + "/library.dat").c_str(), O_RDWR | O_CLOEXEC);
       },
       "/", 2},
      {"a link to standard input", [](const std::string &lib) { Symlink("/dev/stdin", lib + "/library.dat"); return -1; },
       "/", 2},
      {"a link to a device", [](const std::string &lib) { Symlink("/dev/zero", lib + "/library.dat"); return -1; }, "/", 2},
      {"a link to a regular file",
       [](const std::string &lib) {
         WriteFile(lib + "/real.dat", "app.zip");
         Symlink("real.dat", lib + "/library.dat");
         return -1;
       },
       "/app.zip", 2},
      // Root reads a file whatever its mode.
      {"not readable", [](const std::string &lib) { WriteFile(lib + "/library.dat", "app.zip", 0); return -1; },
       geteuid() == 0 ? "/app.zip" : "", geteuid() == 0 ? 2 : 1},
  };
  int n = 0;
  for (const auto &c : cases) {
    // Each case gets an installation of its own, so that no library.dat left by an earlier case is
    // in the way.
    std::string top = dir_ + "/" + std::to_string(n++);
    std::string exe = Install(top);
    WriteFile(top + "/lib/__startup__.py", report);
    int held = c.make(top + "/lib");
    // The timeout turns a launcher that waits on library.dat into a failure. The typed line must
    // reach the application untouched, which matters most where library.dat links to standard
    // input.
    RunResult r = Launch(exe, {exe}, {}, {.timeout_seconds = 20, .input = "typed\n"});
    if (held >= 0) close(held);
    EXPECT_EQ(r.status, 0) << c.title << ": " << r.command << "\n" << r.err;
    EXPECT_EQ(r.out, "'" + top + "/lib" + c.first_entry + "' " + std::to_string(c.entries) + " 'typed\\n'\n") << c.title;
  }
}

TEST_F(LaunchTest, InstallationPathHoldingColons) {
  // Cut at its ':', the installation's path would give the relative entry
  // v2/lib, which a prepared working directory serves.
  std::string inst = dir_ + "/opt/app:v2";
  std::string exe = Install(inst);
  WriteFile(inst + "/lib/__startup__.py", "import sys\ndef init(): pass\ndef run(): print('own', sys.path)\n");
  WriteFile(inst + "/lib/library.dat", "app.zip");
  std::string planted = dir_ + "/work/v2/lib";
  MakeDirs(planted);
  WriteFile(planted + "/__startup__.py", "def init(): print('planted')\ndef run(): pass\n");
  // The interpreter needs encodings to start at all. With it in place, a start from the planted
  // directory would get as far as printing "planted" instead of dying early.
  Symlink(shared_ + "/encodings", planted + "/encodings");
  for (const std::string &cwd : {dir_ + "/work", std::string("/")}) {
    RunResult r = Launch(exe, {exe}, {}, {.cwd = cwd});
    EXPECT_RUN(r, 0, "own ['" + inst + "/lib/app.zip', '" + inst + "/lib']\n", "");
  }
}

// Gives path the file capability cap_net_bind_service+ep, as setcap does:
// version 2 capability data with the effective flag, permitted bit 10.
bool GrantBindCapability(const std::string &path) {
  // Five 32-bit words: revision and flags, then permitted and inheritable for capabilities 0 to
  // 31, then the same pair for the higher ones. 1u << 10 sets only cap_net_bind_service.
  const uint32_t data[5] = {0x02000001, 1u << 10, 0, 0, 0};
  return setxattr(path.c_str(), "security.capability", data, sizeof data, 0) == 0;
}

// Each start runs the genuine file as another user, with a name or PATH that leads to an
// installation this user owns. The genuine startup must run both times, with the rights the file
// grants.
TEST_F(LaunchTest, PrivilegedStartTrustsOnlyTheKernelsRecordOfTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make setuid and capability copies and start them as another user";
  if (UnderOtherGlibc()) GTEST_SKIP() << "starts the launcher as another user, whom the other glibc's overlay does not serve";
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir_.c_str(), &fs), 0);
  // On such a mount the kernel ignores setuid bits and file capabilities at exec, so no start
  // would be privileged.
  if ((fs.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << dir_ << " is on a file system mounted nosuid";
  // The other user must reach both installations and the shared encodings.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared_.c_str(), 0755), 0);
  // The same number is written out in the chown and setpriv arguments below; the three must stay
  // equal.
  const int nobody = 65534;

  // The genuine installation reports its rights; one the caller owns is planted.
  std::string inst = dir_ + "/opt/app";
  std::string exe = Install(inst, "app");
  WriteFile(inst + "/lib/__startup__.py",
            "import os, sys\ndef init(): pass\ndef run():\n"
            "    status = dict(line.split(':\\t', 1) for line in open('/proc/self/status'))\n"
            "    bind = int(status['CapEff'], 16) >> 10 & 1\n"
            "    print('own', os.geteuid(), 'may bind' if bind else 'may not bind', sys.argv[0])\n");
  std::string evil = dir_ + "/caller/x";
  std::string marker = dir_ + "/caller/planted-ran";
  Install(evil, "app");
  WriteFile(evil + "/lib/__startup__.py", "def init(): open('" + marker + "', 'w').close()\ndef run(): print('planted')\n");
  RunResult owned = RunProgram("/bin/chown", {"chown", "-R", "65534:65534", dir_ + "/caller"}, {});
  ASSERT_EQ(owned.status, 0) << owned.err;

  struct Start {
    const char *title;
    std::vector<std::string> argv, env;
  } starts[] = {
      {"forged argv[0] path", {evil + "/app"}, {}},
      {"bare name, the caller's PATH", {"app"}, {"PATH=" + evil}},
  };
  struct Kind {
    const char *title;
    bool setuid;
    std::string own;  // what the genuine startup prints before argv[0]
  } kinds[] = {
      {"setuid root copy", true, "own 0 may bind"},
      {"cap_net_bind_service+ep copy", false, "own 65534 may bind"},
  };
  for (const auto &kind : kinds) {
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    // Takes back what the previous kind set, so that each is tested alone. ENODATA means there was
    // no capability to remove, which is just as good.
    ASSERT_EQ(removexattr(exe.c_str(), "security.capability") == 0 || errno == ENODATA, true);
    if (kind.setuid) {
      ASSERT_EQ(chmod(exe.c_str(), 04755), 0);
    } else if (!GrantBindCapability(exe)) {
      ADD_FAILURE() << "cannot give " << exe << " a file capability: " << strerror(errno);
      continue;
    }
    for (const auto &start : starts) {
      RunResult r = RunProgram(exe, start.argv, start.env, {.uid = nobody});
      EXPECT_RUN(r, 0, kind.own + " " + start.argv[0] + "\n", "");
      // The marker shows that the planted init() ran even if its output was lost. The user can
      // create it because chown gave them the directory.
      EXPECT_NE(access(marker.c_str(), F_OK), 0) << kind.title << ", " << start.title << ": the planted startup ran";
    }
  }

  // Without its record of the file, the kernel's word cannot be had: the
  // start is refused rather than guessed at. (The sanitizers' runtime itself
  // cannot start without /proc.)
  if (PYLAUNCH_SANITIZE) return;
  // The private mount namespace keeps the empty /proc away from the rest of the system. sh
  // receives exe as $0, so the launcher is started under its correct full path and must still
  // refuse. At this point exe carries the capability from the last kind.
  RunResult r = RunProgram("/usr/bin/unshare",
                           {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                            "mount -t tmpfs none /proc && exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\"",
                            exe},
                           {});
  EXPECT_RUN(r, 255, "", "Fatal error: Unable to locate executable through /proc/self/exe!\n");
}

TEST_F(LaunchTest, MissingLibDirFailsInInitialisation) {
  std::string exe = dir_ + "/tool";
  CopyFile(PYLAUNCH_EXECUTABLE, exe, 0755);
  RunResult r = Launch(exe, {exe}, {});
  // Status 1 comes with the runtime's own fatal error, unlike the 255 of the launcher's messages.
  // Only the prefix is looked for in stderr.
  EXPECT_EQ(r.status, 1) << r.command;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Fatal Python error: "), std::string::npos) << r.err;
}

TEST_F(LaunchTest, ClosedStandardStreams) {
  // The application proves that it ran by leaving a file behind.
  std::string exe = Install(dir_);
  // With its descriptors closed, Python sets the three streams to None, and print then does
  // nothing, so the run still ends with 0.
  WriteFile(dir_ + "/lib/__startup__.py",
            "import sys\ndef init(): pass\ndef run():\n"
            "    print('nowhere to go')\n"
            "    open(__file__ + '.ran', 'w').write(repr((sys.stdin, sys.stdout, sys.stderr)))\n");
  RunResult r = Launch(exe, {exe}, {}, {.close_standard_streams = true});
  EXPECT_EQ(r.status, 0) << r.command;
  EXPECT_EQ(ReadFile(dir_ + "/lib/__startup__.py.ran"), "(None, None, None)");

  // A launcher failure with nowhere to report it still ends with its status.
  r = Launch(exe, {"tool"}, {}, {.close_standard_streams = true, .from_memory = true});
  // A bare name, no PATH and no file behind the process leave nothing to locate. With stderr
  // closed, the status is the only sign.
  EXPECT_EQ(r.status, 255) << r.command;
}

TEST_F(LaunchTest, UnknownLocale) {
  std::string exe = Install(dir_);
  WriteFile(dir_ + "/lib/__startup__.py", kReporter);
  RunResult r = Launch(exe, {exe, "caf\xc3\xa9"}, {"LC_ALL=xx_NO.NOWHERE-99", "LANG=yy_ZZ"});
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  // The arguments are compared in hexadecimal, so the two UTF-8 bytes of the last letter must
  // survive a locale that does not exist.
  EXPECT_EQ(Line(r.out, "argv"), Hex(exe) + " " + Hex("caf\xc3\xa9"));
}

TEST_F(LaunchTest, EndOfRun) {
  struct Case {
    const char *title;
    // Pasted right after "def run():", so each line needs its four spaces of indentation.
    std::string run;  // body of run()
    RunOptions options;
    int status;
    std::string out, err_contains;
  } cases[] = {
      {"interrupted while waiting",
       "    print('waiting', flush=True)\n    import time; time.sleep(30)\n",
       {.signal_after = "waiting", .signal_number = SIGINT}, 255, "waiting\n", "KeyboardInterrupt"},
      {"a thread outlives run",
       "    import threading, time\n"
       "    def work(): time.sleep(0.3); print('thread done')\n"
       "    threading.Thread(target=work).start()\n    print('run returned')\n",
       {}, 0, "run returned\nthread done\n", ""},
      {"atexit callbacks",
       "    import atexit\n    atexit.register(print, 'second')\n    atexit.register(print, 'first')\n",
       {}, 0, "first\nsecond\n", ""},
  };
  std::string exe = Install(dir_);
  // threading is a Python module, which the bare installation would not supply.
  AddStandardLibrary(dir_ + "/lib");
  for (const auto &c : cases) {
    WriteFile(dir_ + "/lib/__startup__.py", "def init(): pass\ndef run():\n" + c.run);
    RunResult r = Launch(exe, {exe}, {}, c.options);
    EXPECT_EQ(r.status, c.status) << c.title << ": " << r.command << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.title;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << c.title << ": stderr was\n" << r.err;
  }
}

}  // namespace
