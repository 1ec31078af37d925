// The built launcher, copied into temporary installations and run with exact
// argument vectors and environments.
#include "installation.h"

namespace {

TEST_F(LaunchTest, TypicalStartThroughPath) {
  std::string app = dir_ + "/opt/app";
  std::string exe = Install(app);
  Zip(app + "/lib/app.zip", {{"__startup__.py", kReporter}});
  WriteFile(app + "/lib/library.dat", "app.zip");

  RunResult r = Launch(exe, {"tool", "--verbose"}, {"PATH=/nonexistent:" + app}, {.cwd = "/"});
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Line(r.out, "argv"), Hex("tool") + " " + Hex("--verbose"));
  EXPECT_EQ(Line(r.out, "path"), "['" + app + "/lib/app.zip', '" + app + "/lib']");
  EXPECT_EQ(Line(r.out, "executable"), exe);
  EXPECT_EQ(Line(r.out, "prefix"), "'' exec_prefix=''");
  EXPECT_EQ(Line(r.out, "startup"), app + "/lib/app.zip/__startup__.py");
  EXPECT_EQ(Line(r.out, "site"), "False optimize=0 dont_write_bytecode=0");
}

TEST_F(LaunchTest, FindsTheInstallationUnderEveryWayOfStarting) {
  std::string app = dir_ + "/opt/app";
  std::string exe = Install(app);
  WriteFile(app + "/lib/__startup__.py", kReporter);
  MakeDirs(dir_ + "/bin");
  Symlink(exe, dir_ + "/bin/linked");
  Symlink("../opt/app/tool", dir_ + "/bin/relative-link");
  struct Case {
    std::string argv0, path, cwd;
  } cases[] = {
      {"linked", "PATH=" + dir_ + "/bin", "/"},
      {dir_ + "/bin/relative-link", "PATH=/nonexistent", "/"},
      {"./tool", "PATH=/nonexistent", app},
      {"../tool", "HOME=/", app + "/lib"},  // no PATH at all: not searched
      {"tool", "PATH=.:/usr/bin", app},
      {"tool", "PATH=:" + app, "/"},
  };
  for (const auto &c : cases) {
    RunResult r = Launch(exe, {c.argv0}, {c.path}, {.cwd = c.cwd});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(Line(r.out, "path"), "['" + app + "/lib']") << r.command;
    EXPECT_EQ(Line(r.out, "argv"), Hex(c.argv0)) << r.command;
    EXPECT_EQ(Line(r.out, "executable"), exe) << r.command;
  }
}

TEST_F(LaunchTest, ArchiveShadowsTheDirectory) {
  std::string exe = Install(dir_);
  Zip(dir_ + "/lib/app.zip", {{"__startup__.py", "import which\ndef init(): pass\ndef run(): print(which.where)\n"},
                              {"which.py", "where = 'archive'\n"}});
  WriteFile(dir_ + "/lib/which.py", "where = 'directory'\n");
  WriteFile(dir_ + "/lib/library.dat", "app.zip");
  EXPECT_RUN(Launch(exe, {exe}, {}), 0, "archive\n", "");
}

// argv[0] is the starter's to choose (exec -a, a service's display name,
// Popen's executable given apart); where it leads to no file, the kernel's
// record of the file serves, and only where that fails too is the start
// refused, with one line.
TEST_F(LaunchTest, NamesThatLeadNowhere) {
  std::string exe = Install(dir_);
  WriteFile(dir_ + "/lib/__startup__.py", kReporter);
  MakeDirs(dir_ + "/other/tool");
  MakeDirs(dir_ + "/plain");
  WriteFile(dir_ + "/plain/tool", "", 0644);
  struct Case {
    std::vector<std::string> argv, env;
    std::string err;  // when the kernel's record leads nowhere either
  } cases[] = {
      {{"tool"}, {}, "Fatal error: PATH environment variable not defined!\n"},
      {{"tool"}, {"PATH=/nonexistent:" + dir_ + "/other:" + dir_ + "/plain"},
       "Fatal error: Unable to locate executable on PATH!\n"},
      {{""}, {"PATH=" + dir_}, "Fatal error: Unable to locate executable on PATH!\n"},
      {{"sub/missing"}, {"PATH=" + dir_}, "Fatal error: Unable to determine absolute path for executable!\n"},
      {{"my service: worker 3"}, {"PATH=/usr/bin:/bin"}, "Fatal error: Unable to locate executable on PATH!\n"},
  };
  for (const auto &c : cases) {
    RunResult started = Launch(exe, c.argv, c.env, {.cwd = dir_});
    EXPECT_EQ(started.status, 0) << started.command << "\n" << started.err;
    EXPECT_EQ(Line(started.out, "executable"), exe) << started.command;
    EXPECT_EQ(Line(started.out, "argv"), Hex(c.argv[0])) << started.command;
    // Run from memory, the file has no path that the kernel could name.
    EXPECT_RUN(Launch(exe, c.argv, c.env, {.cwd = dir_, .from_memory = true}), 255, "", c.err);
  }

  // A name that leads to a file still decides, even where the kernel started
  // another one: the other installation's lib is the one used.
  std::string other = Install(dir_ + "/elsewhere");
  WriteFile(dir_ + "/elsewhere/lib/__startup__.py", kReporter);
  RunResult named = Launch(exe, {other}, {});
  EXPECT_EQ(named.status, 0) << named.command << "\n" << named.err;
  EXPECT_EQ(Line(named.out, "path"), "['" + dir_ + "/elsewhere/lib']") << named.command;

  // With no argument vector at all the kernel may hand over an empty name
  // instead; either way the launcher reports one line and stops.
  RunResult r = Launch(exe, {}, {"PATH=" + dir_}, {.from_memory = true});
  EXPECT_EQ(r.status, 255) << r.command;
  EXPECT_TRUE(r.err == "Fatal error: Unable to determine invocation name!\n" ||
              r.err == "Fatal error: Unable to locate executable on PATH!\n")
      << r.command << "\n" << r.err;
}

TEST_F(LaunchTest, StartupOutcomes) {
  // Lookups of init and run go through the module's __getattr__, so the
  // output shows which were asked for.
  const std::string lookups =
      "import sys\n"
      "def __getattr__(name):\n"
      "    print('lookup', name, flush=True)\n"
      "    if name in handlers: return handlers[name]\n"
      "    raise AttributeError(name)\n";
  struct Case {
    const char *title;
    std::string handlers;
    int status;
    std::string out;
    std::string err_contains;
  } cases[] = {
      {"no init", "handlers = {}", 255, "lookup init\n", "AttributeError: init"},
      {"no run", "handlers = {'init': lambda: None}", 255, "lookup init\nlookup run\n", "AttributeError: run"},
      {"init raises", "def boom(): raise ValueError('bad init')\nhandlers = {'init': boom, 'run': print}", 255,
       "lookup init\n", "ValueError: bad init"},
      {"run returns 7", "handlers = {'init': lambda: 1, 'run': lambda: 7}", 0, "lookup init\nlookup run\n", ""},
      {"run exits 3",
       "import atexit\natexit.register(print, 'atexit ran')\n"
       "def leave(): raise SystemExit(3)\nhandlers = {'init': lambda: None, 'run': leave}",
       3, "lookup init\nlookup run\natexit ran\n", ""},
      {"exit without code", "def leave(): sys.exit()\nhandlers = {'init': lambda: None, 'run': leave}", 0,
       "lookup init\nlookup run\n", ""},
      {"exit from init with text", "def leave(): sys.exit('goodbye')\nhandlers = {'init': leave}", 1,
       "lookup init\n", "goodbye\n"},
      {"interrupted", "def stop(): raise KeyboardInterrupt\nhandlers = {'init': lambda: None, 'run': stop}", 255,
       "lookup init\nlookup run\n", "KeyboardInterrupt"},
  };
  std::string exe = Install(dir_);
  for (const auto &c : cases) {
    WriteFile(dir_ + "/lib/__startup__.py", lookups + c.handlers + "\n");
    RunResult r = Launch(exe, {exe}, {});
    EXPECT_EQ(r.status, c.status) << c.title << ": " << r.command << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.title;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << c.title << ": stderr was\n" << r.err;
    if (c.err_contains.empty()) {
      EXPECT_EQ(r.err, "") << c.title;
    }
  }
}

TEST_F(LaunchTest, MissingStartupModule) {
  std::string exe = Install(dir_);
  RunResult r = Launch(exe, {exe}, {});
  EXPECT_EQ(r.status, 255) << r.command;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ModuleNotFoundError: No module named '__startup__'"), std::string::npos) << r.err;
}

TEST_F(LaunchTest, ArgumentsArriveUnchanged) {
  std::string exe = Install(dir_);
  WriteFile(dir_ + "/lib/__startup__.py", kReporter);
  std::vector<std::string> argv = {"./tool", "", "two words", "caf\xc3\xa9", "\xff\xfe-raw", "-c", "--", "*"};
  for (const char *locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
    RunResult r = Launch(exe, argv, {locale}, {.cwd = dir_});
    std::string hex;
    for (const auto &a : argv) hex += (hex.empty() ? "" : " ") + Hex(a);
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(Line(r.out, "argv"), hex) << r.command;
    EXPECT_EQ(Line(r.out, "path"), "['" + dir_ + "/lib']") << r.command;
  }
}

TEST_F(LaunchTest, IgnoresTheRuntimesEnvironmentVariables) {
  std::string exe = Install(dir_);
  WriteFile(dir_ + "/lib/__startup__.py", kReporter);
  MakeDirs(dir_ + "/elsewhere");
  WriteFile(dir_ + "/elsewhere/__startup__.py", "raise SystemExit('wrong startup module')\n");
  RunResult r = Launch(exe, {exe},
                    {"PYTHONPATH=" + dir_ + "/elsewhere", "PYTHONHOME=" + dir_ + "/elsewhere", "PYTHONOPTIMIZE=2",
                     "PYTHONDONTWRITEBYTECODE=1", "PYTHONSTARTUP=" + dir_ + "/elsewhere/__startup__.py",
                     "PYTHONINSPECT=1", "PYTHONVERBOSE=1", "PYTHONUTF8=1", "PYTHONWARNINGS=error"});
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Line(r.out, "path"), "['" + dir_ + "/lib']");
  EXPECT_EQ(Line(r.out, "site"), "False optimize=0 dont_write_bytecode=0");
}

TEST_F(LaunchTest, InitialisationFailsWithoutEncodings) {
  std::string exe = Install(dir_, "tool", false);
  WriteFile(dir_ + "/lib/__startup__.py", kReporter);
  RunResult r = Launch(exe, {exe}, {});
  EXPECT_EQ(r.status, 1) << r.command << "\n" << r.err;
  EXPECT_EQ(r.out, "");
  // The failing step and what comes before the report are the runtime
  // version's own: 3.11 and 3.12 print their path configuration first.
  EXPECT_NE(("\n" + r.err).find("\nFatal Python error: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nModuleNotFoundError: No module named 'encodings'\n"), std::string::npos) << r.err;
}

TEST_F(LaunchTest, LostOutputIsNotSuccess) {
  std::string exe = Install(dir_);
  WriteFile(dir_ + "/lib/__startup__.py", "def init(): pass\ndef run(): print('never seen')\n");
  RunResult r = Launch(exe, {exe}, {}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(r.status, 120) << r.command << "\n" << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

TEST_F(LaunchTest, ExtensionModulesBindToTheRuntimeInside) {
  const char startup[] = "import probe\ndef init(): pass\ndef run(): print(probe.answer())\n";
  // (executable's directory relative to the installation, where the helper
  // goes, LD_LIBRARY_PATH, expected answer: 1 from the real helper, 2 from the decoy)
  struct Case {
    std::string bin, helper_dir, ld_library_path, answer;
  } cases[] = {
      {"", "lib", "", "1\n"},
      {"/bin", "lib", "", "1\n"},  // the lib directory beside the executable's parent
      {"", "lib", PYLAUNCH_PROBE_DECOY_DIR, "1\n"},
      {"/bin", "lib", PYLAUNCH_PROBE_DECOY_DIR, "1\n"},
      {"", "", PYLAUNCH_PROBE_DECOY_DIR, "2\n"},  // the decoy is reachable, so the cases above mean something
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string top = dir_ + "/" + std::to_string(n++);
    std::string exe = Install(top + c.bin);
    std::string lib = top + c.bin + "/lib";
    CopyFile(PYLAUNCH_PROBE, lib + "/probe.so", 0755);
    WriteFile(lib + "/__startup__.py", startup);
    if (!c.helper_dir.empty()) {
      MakeDirs(top + "/" + c.helper_dir);
      CopyFile(PYLAUNCH_PROBE_HELPER, top + "/" + c.helper_dir + "/libprobehelper.so", 0755);
    }
    std::vector<std::string> env;
    if (!c.ld_library_path.empty()) env.push_back("LD_LIBRARY_PATH=" + c.ld_library_path);
    EXPECT_RUN(Launch(exe, {exe}, env), 0, c.answer, "");
  }
}

TEST_F(LaunchTest, CtypesFindsTheRuntimeInTheExecutable) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's _ctypes extension module");
  std::string exe = Install(dir_);
  AddStandardLibrary(dir_ + "/lib");
  WriteFile(dir_ + "/lib/__startup__.py", R"(import ctypes, sys
def init(): pass
def run():
    version = ctypes.pythonapi.Py_GetVersion
    version.restype = ctypes.c_char_p
    print(version().decode() == sys.version, ctypes.pythonapi.Py_IsInitialized())
    with open("/proc/self/maps") as maps:
        print("libpython mapped:", "libpython" in maps.read())
)");
  EXPECT_RUN(Launch(exe, {exe}, {}), 0, "True 1\nlibpython mapped: False\n", "");
}

TEST_F(LaunchTest, CompressedArchiveNeedsZlib) {
  // Everything the runtime needs, the encodings package included, comes
  // from a deflated archive.
  std::string exe = Install(dir_, "tool", false);
  Zip(dir_ + "/lib/app.zip", {{"__startup__.py", "def init(): pass\ndef run(): print('from a deflated archive')\n"}},
      true, shared_);
  WriteFile(dir_ + "/lib/library.dat", "app.zip");
  if (!PYLAUNCH_ZLIB_BUILTIN) {
    RunResult r = Launch(exe, {exe}, {});
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_NE(r.err.find("Fatal Python error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zlib not available"), std::string::npos) << r.err;
    RunResult linked = RunProgram("/bin/sh", {"sh", "-c", "cp \"$0\"/zlib.*.so \"$1\"", PYLAUNCH_DYNLOAD, dir_ + "/lib"}, {});
    ASSERT_EQ(linked.status, 0) << linked.err;
  }
  EXPECT_RUN(Launch(exe, {exe}, {}), 0, "from a deflated archive\n", "");
}

TEST_F(LaunchTest, AssembledExampleRuns) {
  // The example, assembled as the README does it: the application compiled
  // in a directory of its own, the standard library compiled and the
  // extension modules beside it.
  RunResult made = RunProgram(PYLAUNCH_PYTHON,
                              {"python3.11", "-I", PYLAUNCH_SOURCE_DIR "/tools/assemble.py", PYLAUNCH_EXECUTABLE,
                               PYLAUNCH_SOURCE_DIR "/examples/hello", dir_ + "/hello", "hello"},
                              AssemblerEnvironment({}));
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  EXPECT_EQ(ReadFile(dir_ + "/hello/lib/library.dat"), "app.d");

  RunResult r = Launch(dir_ + "/hello/hello", {"hello", "Ada", "Lovelace"}, {"PATH=" + dir_ + "/hello"});
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Hello from a packaged application, started on ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nsys.argv: [\"hello\", \"Ada\", \"Lovelace\"]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nmost common letters in the arguments: a (2), e (2), A (1)\n"), std::string::npos) << r.out;
}

TEST_F(LaunchTest, TracebackColouringOnATerminal) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  std::string exe = Install(dir_);
  AddStandardLibrary(dir_ + "/lib");
  // The recipe docs/runtimes.md gives for plain tracebacks on 3.13.
  WriteFile(dir_ + "/lib/__startup__.py",
            "import sys\n"
            "def init():\n"
            "    if 'plain' in sys.argv:\n"
            "        try:\n"
            "            import _colorize\n"
            "            _colorize.COLORIZE = False\n"
            "        except ImportError:\n"
            "            pass\n"
            "def run():\n"
            "    1/0\n");
  // The runtime's interpreter gives both a terminal (its pty module) and
  // shows, ignoring the environment as the launcher does, whether the
  // runtime colours there: 3.13 whatever the environment says, 3.14 and
  // later not under NO_COLOR or TERM=dumb.
  auto on_terminal = [](const std::vector<std::string> &command, const std::vector<std::string> &env) {
    // argv[0] the interpreter's whole path: a bare name would be looked up
    // on PATH by the runtime itself, and find another installation.
    std::vector<std::string> argv = {
        PYLAUNCH_PYTHON, "-I", "-c", "import os, pty, sys; sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))"};
    argv.insert(argv.end(), command.begin(), command.end());
    return RunProgram(PYLAUNCH_PYTHON, argv, env);
  };
  const bool colouring_runtime = std::string(PYLAUNCH_PYTHON_VERSION) >= "3.13";
  for (const std::vector<std::string> &env : {std::vector<std::string>{"NO_COLOR=1", "TERM=dumb", "PATH=/usr/bin:/bin"},
                                             std::vector<std::string>{"TERM=xterm-256color", "PATH=/usr/bin:/bin"}}) {
    RunResult interpreter = on_terminal({PYLAUNCH_PYTHON, "-I", "-S", "-c", "1/0"}, env);
    ASSERT_NE(interpreter.out.find("ZeroDivisionError"), std::string::npos) << interpreter.command << "\n" << interpreter.out << interpreter.err;
    const bool colours = interpreter.out.find("\x1b[") != std::string::npos;
    if (env[0] == "TERM=xterm-256color") {
      EXPECT_EQ(colours, colouring_runtime) << interpreter.command << "\n" << interpreter.out;
    }
    for (bool plain : {false, true}) {
      std::vector<std::string> command = {exe};
      if (plain) command.push_back("plain");
      RunResult r = on_terminal(command, env);
      EXPECT_EQ(r.status, 255) << r.command << "\n" << r.out;
      EXPECT_NE(r.out.find("ZeroDivisionError"), std::string::npos) << r.command << "\n" << r.out;
      EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, colours && !plain) << r.command << "\n" << r.out;
    }
  }
}

}  // namespace
