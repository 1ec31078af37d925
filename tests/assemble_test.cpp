// Installations made by tools/assemble.py: what they hold, how they start
// and what the assembler refuses.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "installation.h"

namespace {

class AssembleTest : public LaunchTest {
 protected:
  // Runs the assembler with the build's interpreter (or another) on the
  // launcher under test.
  RunResult Assemble(const std::vector<std::string> &args, const std::string &python = PYLAUNCH_PYTHON) {
    std::vector<std::string> argv = {python, "-I", PYLAUNCH_SOURCE_DIR "/tools/assemble.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(python, argv, {});
  }

  // Returns the names in dir, sorted, or {"<none>"} when it cannot be read.
  static std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return {"<none>"};
    while (struct dirent *e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
};

const std::string kBinary = [] {
  std::string bytes;
  for (int i = 0; i < 256; i++) bytes += static_cast<char>(i);
  return bytes;
}();

TEST_F(AssembleTest, ApplicationReadsItsPackageDataInEveryLayout) {
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
              "import importlib.resources, pkgutil, sys\n"
              "import pkg.sub.mod\n"
              "def init(): pass\n"
              "def run():\n"
              "    files = importlib.resources.files('pkg')\n"
              "    print(files.joinpath('data/greeting.txt').read_text(), end='')\n"
              "    print(files.joinpath('blob.bin').read_bytes() == bytes(range(256)))\n"
              "    print(pkgutil.get_data('pkg', 'data/greeting.txt') == b'hello, data\\n')\n"
              "    print(pkg.sub.mod.answer())\n"},
             {"pkg/__init__.py", ""},
             {"pkg/sub/__init__.py", ""},
             {"pkg/sub/mod.py", "def answer():\n    return 42\n"},
             {"pkg/data/greeting.txt", "hello, data\n"},
             {"pkg/blob.bin", kBinary},
             // Never part of what ships.
             {"pkg/__pycache__/stale.cpython-311.pyc", "stale"},
             {".git/HEAD", "ref: refs/heads/main\n"}});
  struct Case {
    const char *title;
    std::vector<std::string> options;
    std::string entry;  // what library.dat names
  } cases[] = {
      {"default layout", {}, "library.zip"},
      {"whole-archive layout", {"--layout", "archive"}, "library.zip"},
      {"sources kept", {"--keep-sources"}, "app"},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string dest = dir_ + "/inst" + std::to_string(n++);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, dest, "tool"});
    RunResult made = Assemble(args);
    ASSERT_EQ(made.status, 0) << c.title << ": " << made.command << "\n" << made.err;
    EXPECT_EQ(ReadFile(dest + "/lib/library.dat"), c.entry) << c.title;
    EXPECT_RUN(Launch(dest + "/tool", {"tool"}, {"PATH=" + dest}), 0, "hello, data\nTrue\nTrue\n42\n", "");
  }
  // The archive holds the application and nothing of what never ships.
  RunResult listed = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-m", "zipfile", "-l", dir_ + "/inst0/lib/library.zip"}, {});
  EXPECT_EQ(listed.out.find("__pycache__"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find(".git"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("pkg/data/greeting.txt"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("pkg/sub/mod.pyc"), std::string::npos) << listed.out;
}

TEST_F(AssembleTest, TestOnlyModulesOnlyWhenAskedFor) {
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py", "def init(): pass\ndef run(): pass\n"}});
  auto test_only = [](const std::string &lib) {
    std::vector<std::string> found;
    for (const auto &name : Entries(lib)) {
      if (name.rfind("_test", 0) == 0 || name.rfind("xxlimited", 0) == 0 || name.rfind("_xxtestfuzz", 0) == 0 ||
          name.rfind("_ctypes_test", 0) == 0 || name == "test")
        found.push_back(name);
    }
    return found;
  };
  ASSERT_EQ(Assemble({PYLAUNCH_EXECUTABLE, app, dir_ + "/plain"}).status, 0);
  EXPECT_EQ(test_only(dir_ + "/plain/lib"), std::vector<std::string>{});
  ASSERT_EQ(Assemble({"--with-tests", PYLAUNCH_EXECUTABLE, app, dir_ + "/tests"}).status, 0);
  std::vector<std::string> with_tests = test_only(dir_ + "/tests/lib");
  EXPECT_NE(std::find(with_tests.begin(), with_tests.end(), "test"), with_tests.end());
  EXPECT_GT(with_tests.size(), 1u) << "no test-only extension module";
}

TEST_F(AssembleTest, TracebacksNameTheModulesPlace) {
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py", "import pkg.mod\ndef init(): pass\ndef run(): pkg.mod.boom()\n"},
             {"pkg/__init__.py", ""},
             {"pkg/mod.py", "def boom():\n    raise ValueError('boom')\n"}});
  ASSERT_EQ(Assemble({PYLAUNCH_EXECUTABLE, app, dir_ + "/plain", "tool"}).status, 0);
  RunResult r = Launch(dir_ + "/plain/tool", {dir_ + "/plain/tool"}, {});
  EXPECT_EQ(r.status, 255) << r.command;
  EXPECT_NE(r.err.find("File \"lib/library.zip/pkg/mod.py\", line 2, in boom\n"), std::string::npos) << r.err;

  ASSERT_EQ(Assemble({"--keep-sources", PYLAUNCH_EXECUTABLE, app, dir_ + "/sources", "tool"}).status, 0);
  r = Launch(dir_ + "/sources/tool", {dir_ + "/sources/tool"}, {});
  EXPECT_EQ(r.status, 255) << r.command;
  EXPECT_NE(r.err.find("File \"" + dir_ + "/sources/lib/app/pkg/mod.py\", line 2, in boom\n    raise ValueError('boom')\n"),
            std::string::npos)
      << r.err;
}

TEST_F(AssembleTest, RefusesAndLeavesNothingBehind) {
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py", "def init(): pass\ndef run(): print('assembled')\n"}});
  MakeDirs(dir_ + "/out/dest");

  // A destination that holds something is kept as it is, unless asked.
  WriteFile(dir_ + "/out/dest/keep.txt", "");
  RunResult r = Assemble({PYLAUNCH_EXECUTABLE, app, dir_ + "/out/dest"});
  EXPECT_EQ(r.status, 1) << r.command;
  EXPECT_EQ(r.err, "assemble.py: " + dir_ + "/out/dest exists and is not empty; --force replaces it\n");
  EXPECT_EQ(Entries(dir_ + "/out"), std::vector<std::string>{"dest"});
  EXPECT_EQ(Entries(dir_ + "/out/dest"), std::vector<std::string>{"keep.txt"});
  r = Assemble({"--force", PYLAUNCH_EXECUTABLE, app, dir_ + "/out/dest", "tool"});
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(Entries(dir_ + "/out"), std::vector<std::string>{"dest"});
  EXPECT_EQ(Entries(dir_ + "/out/dest"), (std::vector<std::string>{"lib", "tool"}));
  EXPECT_RUN(Launch(dir_ + "/out/dest/tool", {dir_ + "/out/dest/tool"}, {}), 0, "assembled\n", "");

  // An application module that does not compile.
  WriteFile(app + "/broken.py", "def (:\n");
  r = Assemble({PYLAUNCH_EXECUTABLE, app, dir_ + "/out/broken"});
  EXPECT_EQ(r.status, 1) << r.command;
  EXPECT_EQ(r.err.rfind("assemble.py: " + app + "/broken.py does not compile: invalid syntax", 0), 0u) << r.err;
  EXPECT_EQ(Entries(dir_ + "/out"), std::vector<std::string>{"dest"});
  RemoveTree(app + "/broken.py");

  // An interpreter whose runtime is not the launcher's.
  if (std::string(PYLAUNCH_OTHER_PYTHON).empty()) GTEST_SKIP() << "no other interpreter on this machine";
  r = Assemble({PYLAUNCH_EXECUTABLE, app, dir_ + "/out/other"}, PYLAUNCH_OTHER_PYTHON);
  EXPECT_EQ(r.status, 1) << r.command;
  EXPECT_EQ(r.err.rfind("assemble.py: " PYLAUNCH_EXECUTABLE " ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("run the assembler with the interpreter whose runtime the launcher carries\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(Entries(dir_ + "/out"), std::vector<std::string>{"dest"});
}

TEST_F(AssembleTest, MultiprocessingChildrenRunThroughTheStartupRecipe) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
              "import children, os\n"
              "def init():\n"
              "    children.handle()\n"
              "def run():\n"
              "    with open(os.environ['RUN_LOG'], 'a') as log:\n"
              "        log.write('run\\n')\n"
              "    import concurrent.futures, multiprocessing, work\n"
              "    with multiprocessing.Pool(2) as pool:\n"
              "        print('default', multiprocessing.get_start_method(), pool.map(work.square, range(4)), flush=True)\n"
              "    for method in ('spawn', 'forkserver'):\n"
              "        with multiprocessing.get_context(method).Pool(2) as pool:\n"
              "            print(method, pool.map(work.square, range(5)), flush=True)\n"
              "    context = multiprocessing.get_context('spawn')\n"
              "    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:\n"
              "        print('executor', list(executor.map(work.square, range(3))))\n"},
             {"work.py", "def square(x):\n    return x * x\n"},
             {"children.py", ReadFile(PYLAUNCH_SOURCE_DIR "/examples/hello/children.py")}});
  RunResult made = Assemble({PYLAUNCH_EXECUTABLE, app, dir_ + "/inst", "tool"});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  // The shell, leader of the process group, then waits for whatever of the
  // group outlives the application and reports it.
  const std::string script =
      "\"$0\"; status=$?\n"
      "for i in $(seq 50); do\n"
      "  pgrep -g $$ > \"$1\"; [ \"$(grep -cvx $$ \"$1\")\" = 0 ] && break; sleep 0.1\n"
      "done\n"
      "echo \"left: $(grep -vx $$ \"$1\" | tr '\\n' ' ')\"; exit $status\n";
  RunResult r = RunProgram("/bin/sh", {"sh", "-c", script, dir_ + "/inst/tool", dir_ + "/group"},
                           {"PATH=/usr/bin:/bin", "RUN_LOG=" + dir_ + "/runs"}, {.timeout_seconds = 120});
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  // The default start method on Linux is fork up to 3.13, forkserver from 3.14.
  const std::string default_method = std::string(PYLAUNCH_PYTHON_VERSION) >= "3.14" ? "forkserver" : "fork";
  EXPECT_EQ(r.out, "default " + default_method + " [0, 1, 4, 9]\nspawn [0, 1, 4, 9, 16]\nforkserver [0, 1, 4, 9, 16]\n"
                   "executor [0, 1, 4]\nleft: \n")
      << r.command << "\n" << r.err;
  EXPECT_EQ(ReadFile(dir_ + "/runs"), "run\n");

  // The same command lines from anyone else would run what they name.
  const std::string exe = dir_ + "/inst/tool";
  EXPECT_RUN(Launch(exe, {exe, "--multiprocessing-fork", "pipe_handle=0"}, {"RUN_LOG=" + dir_ + "/runs"}), 1, "",
             exe + ": refusing to run a multiprocessing worker that this application did not start\n");
  EXPECT_RUN(Launch(exe, {exe, "-S", "-E", "-c", "from multiprocessing.resource_tracker import main;main(0)"},
                    {"RUN_LOG=" + dir_ + "/runs"}),
             1, "", exe + ": refusing to run a multiprocessing helper that this application did not start\n");
  EXPECT_EQ(ReadFile(dir_ + "/runs"), "run\n");
}

TEST_F(AssembleTest, MultiprocessingRecipeRefusesEveryChildInAPrivilegedProcess) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a setuid copy and start it as another user";
  // The genuine application, setuid, starts the child command lines itself,
  // so the parent check alone would let them through.
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
              "import children, os, sys\n"
              "def init():\n"
              "    children.handle()\n"
              "def run():\n"
              "    for argv in (['--multiprocessing-fork', 'pipe_handle=0'],\n"
              "                 ['-c', 'from multiprocessing.resource_tracker import main;main(0)']):\n"
              "        pid = os.fork()\n"
              "        if pid == 0:\n"
              "            os.execv(sys.executable, [sys.executable] + argv)\n"
              "        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)\n"},
             {"children.py", ReadFile(PYLAUNCH_SOURCE_DIR "/examples/hello/children.py")}});
  RunResult made = Assemble({PYLAUNCH_EXECUTABLE, app, dir_ + "/inst", "tool"});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  const std::string exe = dir_ + "/inst/tool";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(exe.c_str(), 04755), 0);
  RunResult r = RunProgram(exe, {exe}, {}, {.uid = 65534});
  EXPECT_RUN(r, 0, "1\n1\n",
             exe + ": refusing to run a multiprocessing worker in a privileged process (use the fork start method)\n" +
             exe + ": refusing to run a multiprocessing helper in a privileged process (use the fork start method)\n");
}

}  // namespace
