// Installations made by tools/assemble.py: what they hold, how they start
// and what the assembler refuses.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "installation.h"

namespace {

class AssembleTest : public LaunchTest {
 protected:
  // Runs the assembler with the build's interpreter (or another) on the
  // launcher under test, in env with the toolchain's strip as $STRIP.
  RunResult Assemble(const std::vector<std::string> &args, const std::string &python = PYLAUNCH_PYTHON,
                     std::vector<std::string> env = {}, const RunOptions &options = {}) {
    std::vector<std::string> argv = {python, "-I", PYLAUNCH_SOURCE_DIR "/tools/assemble.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (std::string(PYLAUNCH_STRIP) != "" &&
        std::none_of(env.begin(), env.end(), [](const std::string &e) { return e.rfind("STRIP=", 0) == 0; }))
      env.push_back("STRIP=" PYLAUNCH_STRIP);
    return RunProgram(python, argv, AssemblerEnvironment(env), options);
  }

  // The same with --portable, which retargets every object and so takes longer.
  RunResult AssemblePortable(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {PYLAUNCH_PYTHON, "-I", PYLAUNCH_SOURCE_DIR "/tools/assemble.py", "--portable"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(PYLAUNCH_PYTHON, argv, AssemblerEnvironment({"LC_ALL=C"}), {.timeout_seconds = 600});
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

  // Returns the runtime's first extension-module suffix, such as
  // ".cpython-311-x86_64-linux-gnu.so".
  static std::string Suffix() { return RuntimeFacts()[1]; }

  // Returns the runtime's include directory and extension-module suffix.
  static const std::vector<std::string> &RuntimeFacts() {
    static const std::vector<std::string> facts = [] {
      RunResult r = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c",
                               "import importlib.machinery, sysconfig\n"
                               "print(sysconfig.get_paths()['include'])\n"
                               "print(importlib.machinery.EXTENSION_SUFFIXES[0])\n"}, {});
      std::vector<std::string> lines = {NthLine(r.out, 0), NthLine(r.out, 1)};
      return lines;
    }();
    return facts;
  }

  // Returns text with every occurrence of from replaced by to.
  static std::string Replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  }

  // Returns line n (from 0) of text, without its newline.
  static std::string NthLine(const std::string &text, int n) {
    size_t start = 0;
    for (int i = 0; i < n && start != std::string::npos; i++) {
      start = text.find('\n', start);
      if (start != std::string::npos) start++;
    }
    if (start == std::string::npos) return "";
    return text.substr(start, text.find('\n', start) - start);
  }

  // Compiles the C source into the shared object out against the runtime's
  // headers, with no runtime library: the launcher provides the runtime.
  // With cxx, the source is C++, compiled and linked against the machine's
  // C++ library.
  void CompileShared(const std::string &source, const std::string &out, const std::vector<std::string> &extra = {},
                     bool cxx = false) {
    std::string c = out + (cxx ? ".cpp" : ".c");
    WriteFile(c, source);
    std::vector<std::string> argv = {cxx ? "c++" : "cc", "-shared", "-fPIC", "-I" + RuntimeFacts()[0], "-o", out, c};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunResult r = RunProgram(cxx ? PYLAUNCH_CXX : PYLAUNCH_CC, argv, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    RemoveTree(c);
  }

  // Writes the metadata of an installed distribution into site: its
  // METADATA with the extra header lines, its other metadata files, and a
  // RECORD of those and of the given files of site.
  static void WriteDistribution(const std::string &site, const std::string &name, const std::string &version,
                                const std::string &headers, const std::vector<std::string> &files,
                                const std::vector<std::pair<std::string, std::string>> &metadata = {}) {
    std::string info = name;
    std::replace(info.begin(), info.end(), '-', '_');
    info += "-" + version + ".dist-info";
    std::string record;
    for (const auto &f : files) record += f + ",,\n";
    MakeDirs(site + "/" + info);
    WriteFile(site + "/" + info + "/METADATA",
              "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n" + headers);
    record += info + "/METADATA,,\n" + info + "/RECORD,,\n";
    for (const auto &[file, contents] : metadata) {
      WriteFile(site + "/" + info + "/" + file, contents);
      record += info + "/" + file + ",,\n";
    }
    WriteFile(site + "/" + info + "/RECORD", record);
  }

  // Returns "name mode" lines of the members of a zip archive, mode octal.
  static std::string ZipModes(const std::string &archive) {
    return RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c",
                      "import sys, zipfile\n"
                      "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, oct(i.external_attr >> 16))\n",
                      archive}, {}).out;
  }

  // Returns "name\n" for every file below dir (names relative to it), sorted.
  static std::string TreeNames(const std::string &dir) {
    return RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c",
                      "import os, sys\n"
                      "top = sys.argv[1]\n"
                      "names = [os.path.relpath(os.path.join(d, f), top) for d, _, fs in os.walk(top) for f in fs]\n"
                      "print(''.join(n + '\\n' for n in sorted(names)), end='')\n",
                      dir}, {}).out;
  }

  static int Mode(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
};

// An extension module _speed with twice(n), for the package named.
std::string SpeedModule(const std::string &body = "return PyLong_FromLong(2 * v);", const std::string &head = "",
                        const std::string &name = "_speed") {
  return "#include <Python.h>\n" + head +
         "static PyObject *twice(PyObject *self, PyObject *arg) {\n"
         "  long v = PyLong_AsLong(arg);\n"
         "  if (v == -1 && PyErr_Occurred()) return NULL;\n  " + body + "\n}\n"
         "static PyMethodDef methods[] = {{\"twice\", twice, METH_O, NULL}, {NULL, NULL, 0, NULL}};\n"
         "static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, \"" + name + "\", NULL, -1, methods};\n"
         "PyMODINIT_FUNC PyInit_" + name + "(void) { return PyModule_Create(&module); }\n";
}

const std::string kBinary = [] {
  std::string bytes;
  for (int i = 0; i < 256; i++) bytes += static_cast<char>(i);
  return bytes;
}();

TEST_F(AssembleTest, ApplicationReadsItsPackageDataInEveryLayout) {
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
              "import importlib.resources, os, pkgutil, sys\n"
              "import pkg.sub.mod\n"
              "def init(): pass\n"
              "def run():\n"
              "    files = importlib.resources.files('pkg')\n"
              "    print(files.joinpath('data/greeting.txt').read_text(), end='')\n"
              "    print(files.joinpath('blob.bin').read_bytes() == bytes(range(256)))\n"
              "    print(pkgutil.get_data('pkg', 'data/greeting.txt') == b'hello, data\\n')\n"
              "    print(pkg.sub.mod.answer())\n"
              "    print(os.path.relpath(pkg.sub.mod.__file__, os.path.dirname(sys.executable)))\n"
              // The application's place is on the search path, and no module.
              "    try:\n"
              "        import app\n"
              "    except ModuleNotFoundError as e:\n"
              "        print(e)\n"},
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
    std::string entry;  // what library.dat names ("": none beside the launcher)
    std::string file;   // pkg.sub.mod.__file__, relative to the installation
  } cases[] = {
      {"default layout", {}, "app.d", "lib/app.d/pkg/sub/mod.pyc"},
      {"whole-archive layout", {"--layout", "archive"}, "library.zip", "lib/library.zip/pkg/sub/mod.pyc"},
      {"sources kept", {"--keep-sources"}, "app.d", "lib/app.d/pkg/sub/mod.py"},
      {"one file", {"--layout", "onefile"}, "", "tool/app.d/pkg/sub/mod.pyc"},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string dest = dir_ + "/inst" + std::to_string(n++);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, dest, "tool"});
    RunResult made = Assemble(args);
    ASSERT_EQ(made.status, 0) << c.title << ": " << made.command << "\n" << made.err;
    if (!c.entry.empty()) {
      EXPECT_EQ(ReadFile(dest + "/lib/library.dat"), c.entry) << c.title;
    }
    EXPECT_RUN(Launch(dest + "/tool", {"tool"}, {"PATH=" + dest}), 0,
               "hello, data\nTrue\nTrue\n42\n" + c.file + "\nNo module named 'app'\n", "");
  }
  // The application's directory holds its bytecode without the sources, its
  // data, and nothing of what never ships.
  EXPECT_EQ(TreeNames(dir_ + "/inst0/lib/app.d"),
            "__startup__.pyc\npkg/__init__.pyc\npkg/blob.bin\npkg/data/greeting.txt\npkg/sub/__init__.pyc\npkg/sub/mod.pyc\n");
  // So does the archive of the whole-archive layout.
  RunResult listed = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-m", "zipfile", "-l", dir_ + "/inst1/lib/library.zip"}, {});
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

// Code is named after the file its module's __file__ names, wherever the
// installation has moved since: inspect finds a frame's module (loggers
// named after the calling module), warnings and tracebacks name it, and
// code loaded before the startup (the encodings package) is named too.
TEST_F(AssembleTest, FramesFindTheirModulesInEveryLayout) {
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
                   "import encodings, inspect, logging, warnings\n"
                   "import pkg.mod\n"
                   "def init(): pass\n"
                   "def run():\n"
                   "    print(pkg.mod.logger().name, inspect.getmodule(inspect.currentframe()).__name__)\n"
                   "    print(encodings.search_function.__code__.co_filename == encodings.__file__[:-1])\n"
                   "    warnings.warn('careful')\n"
                   "    pkg.mod.boom()\n"},
                  {"pkg/__init__.py", ""},
                  {"pkg/mod.py",
                   "import inspect, logging\n"
                   "def logger():\n"
                   "    return logging.getLogger(inspect.getmodule(inspect.currentframe()).__name__)\n"
                   "class Failing:\n"
                   "    def boom(self):\n"
                   "        raise ValueError('boom')\n"
                   "def boom():\n"
                   "    Failing().boom()\n"}});
  struct Case {
    std::vector<std::string> options;
    std::string place;  // where the modules are, below the installation
    bool sources;       // whether tracebacks show the source lines
  };
  const std::vector<Case> cases = {
      {{}, "lib/app.d", false},
      {{"--layout", "archive"}, "lib/library.zip", false},
      {{"--keep-sources"}, "lib/app.d", true},
  };
  for (const auto &c : cases) {
    std::string built = dir_ + "/built", moved = dir_ + "/elsewhere/tool";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, built, "tool"});
    ASSERT_EQ(Assemble(args).status, 0) << c.place;
    MakeDirs(dir_ + "/elsewhere");
    ASSERT_EQ(rename(built.c_str(), moved.c_str()), 0);
    RunResult r = Launch(moved + "/tool", {moved + "/tool"}, {});
    std::string place = moved + "/" + c.place;
    EXPECT_EQ(r.status, 255) << r.command;
    EXPECT_EQ(r.out, "pkg.mod __startup__\nTrue\n") << r.command << " (" << c.place << ")";
    std::string expected =
        place + "/__startup__.py:7: UserWarning: careful\n" + (!c.sources ? "" : "  warnings.warn('careful')\n") +
        "Traceback (most recent call last):\n"
        "  File \"" + place + "/__startup__.py\", line 8, in run\n" + (!c.sources ? "" : "    pkg.mod.boom()\n") +
        "  File \"" + place + "/pkg/mod.py\", line 8, in boom\n" + (!c.sources ? "" : "    Failing().boom()\n") +
        "  File \"" + place + "/pkg/mod.py\", line 6, in boom\n" + (!c.sources ? "" : "    raise ValueError('boom')\n") +
        "ValueError: boom\n";
    // Which expressions the runtime marks under a source line (~~~^^)
    // differs between runtimes.
    std::string err;
    for (size_t start = 0, end; start < r.err.size(); start = end) {
      end = std::min(r.err.find('\n', start), r.err.size() - 1) + 1;
      std::string line = r.err.substr(start, end - start);
      if (line.find_first_not_of(" ~^\n") != std::string::npos) err += line;
    }
    EXPECT_EQ(err, expected) << r.command << " (" << c.place << ")\n" << r.err;
    RemoveTree(dir_ + "/elsewhere");
  }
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

TEST_F(AssembleTest, MultiprocessingChildrenRunThroughTheInstalledModule) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  std::string app = dir_ + "/src";
  // sys.frozen stays unset, in the application and in its workers, until the
  // application sets it itself, which gives the workers another command line.
  WriteTree(app, {{"__startup__.py",
              "import os, pylaunch_multiprocessing, sys\n"
              "def init():\n"
              "    pylaunch_multiprocessing.handle()\n"
              "def run():\n"
              "    with open(os.environ['RUN_LOG'], 'a') as log:\n"
              "        log.write('run\\n')\n"
              "    import concurrent.futures, multiprocessing, work\n"
              "    with multiprocessing.Pool(2) as pool:\n"
              "        print('default', multiprocessing.get_start_method(), pool.map(work.square, range(4)), flush=True)\n"
              "    for method in ('spawn', 'forkserver'):\n"
              "        with multiprocessing.get_context(method).Pool(2) as pool:\n"
              "            print(method, pool.map(work.square, range(5)), pool.apply(work.frozen), flush=True)\n"
              "    context = multiprocessing.get_context('spawn')\n"
              "    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:\n"
              "        print('executor', list(executor.map(work.square, range(3))), flush=True)\n"
              "    sys.frozen = True\n"
              "    with context.Pool(1) as pool:\n"
              "        print('frozen spawn', pool.map(work.square, range(2)), pool.apply(work.frozen))\n"},
             {"work.py", "import sys\n"
                         "def square(x):\n    return x * x\n"
                         "def frozen():\n    return getattr(sys, 'frozen', None)\n"}});
  // The shell, leader of the process group, then waits for whatever of the
  // group outlives the application and reports it.
  const std::string script =
      "\"$0\"; status=$?\n"
      "for i in $(seq 50); do\n"
      "  pgrep -g $$ > \"$1\"; [ \"$(grep -cvx $$ \"$1\")\" = 0 ] && break; sleep 0.1\n"
      "done\n"
      "echo \"left: $(grep -vx $$ \"$1\" | tr '\\n' ' ')\"; exit $status\n";
  // The default start method on Linux is fork up to 3.13, forkserver from 3.14.
  const std::string default_method = std::string(PYLAUNCH_PYTHON_VERSION) >= "3.14" ? "forkserver" : "fork";
  for (const std::string layout : {"default", "archive", "onefile"}) {
    const std::string inst = dir_ + "/inst-" + layout;
    RunResult made = Assemble({"--layout", layout, PYLAUNCH_EXECUTABLE, app, inst, "tool"});
    ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
    RemoveTree(dir_ + "/runs");
    // The leak checker finds a dozen of the runtime's objects unreachable
    // at the end of a one file's run of these pools; the other one-file
    // tests check for leaks.
    const bool unchecked = PYLAUNCH_SANITIZE && layout == "onefile";
    RunResult r = RunProgram("/bin/sh", {"sh", "-c", script, inst + "/tool", dir_ + "/group"},
                             {"PATH=/usr/bin:/bin", "RUN_LOG=" + dir_ + "/runs",
                              unchecked ? "ASAN_OPTIONS=detect_leaks=0" : "ASAN_OPTIONS="}, {.timeout_seconds = 120});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.out, "default " + default_method + " [0, 1, 4, 9]\nspawn [0, 1, 4, 9, 16] None\n"
                     "forkserver [0, 1, 4, 9, 16] None\nexecutor [0, 1, 4]\nfrozen spawn [0, 1] None\nleft: \n")
        << layout << ": " << r.command << "\n" << r.err;
    EXPECT_EQ(ReadFile(dir_ + "/runs"), "run\n") << layout;
  }

  // The same command lines from anyone else would run what they name.
  const std::string exe = dir_ + "/inst-default/tool";
  const std::string worker = exe + ": refusing to run a multiprocessing worker that this application did not start\n";
  EXPECT_RUN(Launch(exe, {exe, "--multiprocessing-fork", "pipe_handle=0"}, {"RUN_LOG=" + dir_ + "/runs"}), 1, "",
             worker);
  EXPECT_RUN(Launch(exe, {exe, "-c", "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=5, pipe_handle=0)",
                          "--multiprocessing-fork"},
                    {"RUN_LOG=" + dir_ + "/runs"}),
             1, "", worker);
  // Its descriptor one a process can still write to (a pipe that nobody
  // can write to any more ends it without a word).
  EXPECT_RUN(Launch(exe, {exe, "-S", "-E", "-c", "from multiprocessing.resource_tracker import main;main(1)"},
                    {"RUN_LOG=" + dir_ + "/runs"}),
             1, "", exe + ": refusing to run a multiprocessing helper that this application did not start\n");
  EXPECT_EQ(ReadFile(dir_ + "/runs"), "run\n");
}

// A site made here with one distribution that declares console scripts, for
// the startups that --entry-point generates.
class EntryPointTest : public AssembleTest {
 protected:
  void SetUp() override {
    AssembleTest::SetUp();
    site_ = dir_ + "/site";
    WriteTree(site_, {{"tool/__init__.py", ""},
                      {"tool/cli.py",
                       "import sys\n"
                       "def main():\n"
                       "    print('main', sys.argv[1:], sys.argv[0] == sys.executable, flush=True)\n"
                       "    return int(sys.argv[1]) if sys.argv[1:] else None\n"
                       "class Holder:\n"
                       "    class inner:\n"
                       "        @staticmethod\n"
                       "        def run():\n"
                       "            print('held', sys.argv[1:])\n"
                       "            return 4\n"
                       "def pool():\n"
                       "    import concurrent.futures, multiprocessing, os\n"
                       "    with open(os.environ['RUN_LOG'], 'a') as log:\n"
                       "        log.write('run\\n')\n"
                       "    for method in ('spawn', 'forkserver'):\n"
                       "        context = multiprocessing.get_context(method)\n"
                       "        with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:\n"
                       "            print(method, list(executor.map(square, range(4))), flush=True)\n"
                       "def square(x):\n"
                       "    return x * x\n"}});
    WriteDistribution(site_, "tool", "1.0", "", {"tool/__init__.py", "tool/cli.py"},
                      {{"entry_points.txt",
                        "[console_scripts]\n"
                        "toolcli = tool.cli:main\n"
                        "tool-held = tool.cli:Holder.inner.run [extra]\n"
                        "tool-pool = tool.cli:pool\n"
                        "broken = tool.cli\n"
                        "[gui_scripts]\n"
                        "toolgui = tool.cli:main\n"}});
    WriteTree(site_, {{"other.py", "def main():\n    return 9\n"}});
    WriteDistribution(site_, "other", "2.0", "", {"other.py"},
                      {{"entry_points.txt", "[console_scripts]\nothercli = other:main\n"}});
  }

  std::string site_;
};

TEST_F(EntryPointTest, GeneratedStartupsRunTheFunctionAsAConsoleScriptDoes) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  WriteTree(dir_ + "/own", {{"own.py", "def go():\n    return 'own go'\n"}});
  struct Case {
    std::vector<std::string> options;  // before LAUNCHER APP_DIR DEST [NAME]
    std::string app_dir, name;         // name "" lets the assembler choose
    std::string exe;                   // the file the installation's launcher has
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<std::string> site = {"--site-packages", site_, "--distribution", "tool"};
  auto with = [&](std::vector<std::string> options, const std::string &spec) {
    options.insert(options.end(), {"--entry-point", spec});
    return options;
  };
  const std::vector<Case> cases = {
      // A console script's name names the installation; what the function
      // returns is the status, None giving 0.
      {with(site, "toolcli"), "-", "", "toolcli", {"3", "a b"}, 3, "main ['3', 'a b'] True\n", ""},
      {with(site, "toolcli"), "-", "", "toolcli", {}, 0, "main [] True\n", ""},
      {with(site, "tool-held"), "-", "", "tool-held", {"x"}, 4, "held ['x']\n", ""},
      {with({"--site-packages", site_}, "othercli"), "-", "", "othercli", {}, 9, "", ""},
      // module:function and module:obj.attr, NAME from the module or given.
      {with({"--site-packages", site_}, "tool.cli:main"), "-", "", "cli", {"7"}, 7, "main ['7'] True\n", ""},
      {with({"--site-packages", site_, "--layout", "archive"}, "tool.cli:Holder.inner.run"), "-", "held", "held",
       {}, 4, "held []\n", ""},
      {with({"--keep-sources"}, "own:go"), dir_ + "/own", "go", "go", {}, 1, "", "own go\n"},
      // An application directory without a startup of its own.
      {with({}, "own:go"), dir_ + "/own", "", "own", {"z"}, 1, "", "own go\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string dest = dir_ + "/inst" + std::to_string(n++);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, c.app_dir, dest});
    if (!c.name.empty()) args.push_back(c.name);
    RunResult made = Assemble(args);
    ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
    std::vector<std::string> names = {c.exe, "lib"};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Entries(dest), names) << made.command;
    const std::string exe = dest + "/" + c.exe;
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_RUN(Launch(exe, argv, {}), c.status, c.out, c.err);
  }
}

// The interpreter runs a console script as __main__, where its default
// filters show DeprecationWarning, and ends with 1 after a traceback or by
// SIGINT after KeyboardInterrupt. Each installation's run is compared with
// the same script run by the runtime's interpreter, both started under one
// path (a link that points at one and then at the other), byte for byte.
TEST_F(EntryPointTest, GeneratedStartupsWarnAndEndAsTheConsoleScriptDoes) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  const std::string version = PYLAUNCH_PYTHON_VERSION;
  const std::string site = dir_ + "/warner-site";
  // main's code names no file, so that its frames print alike from the site
  // and from an installation, which ships no sources.
  WriteTree(site, {{"warner.py",
                    "import sys, warnings\n"
                    "warnings.warn('warner is deprecated', DeprecationWarning, stacklevel=2)\n"
                    "warnings.warn('seen by warner alone', DeprecationWarning)\n"
                    "exec(compile('''def main():\n"
                    "    warnings.warn('main is deprecated', DeprecationWarning, stacklevel=2)\n"
                    "    warnings.warn('seen by main alone', DeprecationWarning)\n"
                    "    print('ran', sys.argv[1:], flush=True)\n"
                    "    if sys.argv[1:] == ['raise']:\n"
                    "        raise ValueError('bad')\n"
                    "    if sys.argv[1:] == ['interrupt']:\n"
                    "        raise KeyboardInterrupt\n"
                    "    return len(sys.argv) - 1\n"
                    "''', '<warner>', 'exec'))\n"}});
  // The script as installers write it, in a tree that the interpreter takes
  // for a virtual environment holding the site.
  const std::string ref = dir_ + "/ref", python = RealPath(PYLAUNCH_PYTHON);
  WriteTree(ref, {{"pyvenv.cfg", "home = " + python.substr(0, python.rfind('/')) + "\n"},
                  {"warner", "#!/usr/bin/python3\n# -*- coding: utf-8 -*-\nimport re\nimport sys\n"
                             "from warner import main\nif __name__ == \"__main__\":\n"
                             "    sys.argv[0] = re.sub(r\"(-script\\.pyw|\\.exe)?$\", \"\", sys.argv[0])\n"
                             "    sys.exit(main())\n"}});
  MakeDirs(ref + "/bin");
  MakeDirs(ref + "/lib/python" + version);
  Symlink(python, ref + "/bin/python" + version);
  Symlink(site, ref + "/lib/python" + version + "/site-packages");
  const std::string here = dir_ + "/here", script = here + "/warner";
  // Runs argv with its status on stdout (negative for a signal). The
  // driver is named by its path: a runtime that finds its prefix from a bare
  // argv[0] would take the system's python3 on this PATH for its own.
  auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {PYLAUNCH_PYTHON, "-I", "-c",
                               "import subprocess, sys; print('status', subprocess.run(sys.argv[1:]).returncode)"});
    return RunProgram(PYLAUNCH_PYTHON, argv, {"PATH=/usr/bin:/bin"}, {.cwd = dir_});
  };
  const std::vector<std::vector<std::string>> cases = {{}, {"a", "b"}, {"raise"}, {"interrupt"}};
  std::vector<RunResult> expected;
  Symlink(ref, here);
  for (const auto &args : cases) {
    std::vector<std::string> argv = {ref + "/bin/python" + version, "-I", script};
    argv.insert(argv.end(), args.begin(), args.end());
    expected.push_back(run(argv));
  }
  // The reference itself shows what is compared.
  ASSERT_EQ(expected[0].out, "ran []\nstatus 0\n") << expected[0].command << "\n" << expected[0].err;
  ASSERT_EQ(expected[0].err, script + ":5: DeprecationWarning: warner is deprecated\n  from warner import main\n" +
                                 script + ":8: DeprecationWarning: main is deprecated\n  sys.exit(main())\n");
  ASSERT_EQ(expected[2].out, "ran ['raise']\nstatus 1\n") << expected[2].err;
  ASSERT_EQ(expected[3].out, "ran ['interrupt']\nstatus -2\n") << expected[3].err;
  for (const std::string layout : {"default", "archive", "onefile"}) {
    const std::string dest = dir_ + "/inst-" + layout;
    RunResult made = Assemble({"--layout", layout, "--site-packages", site, "--entry-point", "warner:main",
                               PYLAUNCH_EXECUTABLE, "-", dest});
    ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
    RemoveTree(here);
    Symlink(dest, here);
    for (size_t i = 0; i < cases.size(); i++) {
      std::vector<std::string> argv = {script};
      argv.insert(argv.end(), cases[i].begin(), cases[i].end());
      RunResult r = run(argv);
      EXPECT_EQ(r.out, expected[i].out) << layout << ": " << r.command << "\n" << r.err;
      EXPECT_EQ(r.err, expected[i].err) << layout << ": " << r.command << "\nthe interpreter: " << expected[i].command;
    }
  }
}

TEST_F(EntryPointTest, WorkerPoolsRunInAGeneratedStartup) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  RunResult made = Assemble({"--site-packages", site_, "--distribution", "tool", "--entry-point", "tool-pool",
                             PYLAUNCH_EXECUTABLE, "-",
                             dir_ + "/inst"});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  EXPECT_EQ(Entries(dir_ + "/inst/lib/app.d"), (std::vector<std::string>{"__startup__.pyc", "tool", "tool-1.0.dist-info"}))
      << made.command;
  RunResult r = RunProgram(dir_ + "/inst/tool-pool", {dir_ + "/inst/tool-pool"},
                           {"PATH=/usr/bin:/bin", "RUN_LOG=" + dir_ + "/runs"}, {.timeout_seconds = 120});
  EXPECT_RUN(r, 0, "spawn [0, 1, 4, 9]\nforkserver [0, 1, 4, 9]\n", "");
  EXPECT_EQ(ReadFile(dir_ + "/runs"), "run\n") << "the function ran in a child too";
}

// A script as the application runs as the interpreter runs it, compared
// byte for byte with python -E -s SCRIPT under one path (a link that points at
// the script's directory and then at the installation): as __main__, with
// the modules beside it that it imports, its warnings and its traceback
// (with its lines where the sources are kept), its end by SIGINT, and
// worker processes that take its functions by name.
TEST_F(AssembleTest, ScriptRunsAsTheInterpreterRunsIt) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  const std::string proj = dir_ + "/proj";
  WriteTree(proj, {{"greet.py",
                    "\"\"\"Greets.\"\"\"\n"
                    "import sys, warnings\n"
                    "import helper\n"
                    "def fail():\n"
                    "    raise ValueError('bad')\n"
                    "def square(x):\n"
                    "    return x * x\n"
                    "if __name__ == '__main__':\n"
                    "    import pkg\n"
                    "    warnings.warn('main warns', DeprecationWarning)\n"
                    "    helper.deprecated()\n"
                    "    print(__name__, __doc__, __file__ == sys.argv[0], sys.argv[1:], helper.shout('hi'),\n"
                    "          pkg.VALUE, flush=True)\n"
                    "    if sys.argv[1:] == ['raise']:\n"
                    "        fail()\n"
                    "    if sys.argv[1:] == ['interrupt']:\n"
                    "        raise KeyboardInterrupt\n"
                    "    if sys.argv[1:] == ['pool']:\n"
                    "        import multiprocessing\n"
                    "        with multiprocessing.get_context('spawn').Pool(2) as pool:\n"
                    "            print(pool.map(square, range(4)), flush=True)\n"
                    "    sys.exit(len(sys.argv) - 1)\n"},
                   {"helper.py",
                    "import warnings\n"
                    "def shout(text):\n"
                    "    return text.upper()\n"
                    "def deprecated():\n"
                    "    warnings.warn('deprecated is deprecated', DeprecationWarning, stacklevel=2)\n"},
                   {"pkg/__init__.py", "VALUE = 42\n"},
                   {"unused.py", "raise SystemExit('never imported')\n"}});
  const std::string here = dir_ + "/here", script = here + "/greet.py";
  auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {PYLAUNCH_PYTHON, "-I", "-c",
                               "import subprocess, sys; print('status', subprocess.run(sys.argv[1:]).returncode)"});
    return RunProgram(PYLAUNCH_PYTHON, argv, {"PATH=/usr/bin:/bin"}, {.cwd = dir_, .timeout_seconds = 120});
  };
  const std::vector<std::vector<std::string>> cases = {{}, {"a", "b"}, {"raise"}, {"interrupt"}, {"pool"}};
  std::vector<RunResult> expected;
  Symlink(proj, here);
  for (const auto &args : cases) {
    // -I would keep the script's directory off the search path.
    std::vector<std::string> argv = {PYLAUNCH_PYTHON, "-E", "-s", script};
    argv.insert(argv.end(), args.begin(), args.end());
    expected.push_back(run(argv));
  }
  ASSERT_EQ(expected[1].out, "__main__ Greets. True ['a', 'b'] HI 42\nstatus 2\n") << expected[1].err;
  ASSERT_EQ(NthLine(expected[0].err, 2), script + ":11: DeprecationWarning: deprecated is deprecated")
      << expected[0].err;
  ASSERT_EQ(expected[4].out, "__main__ Greets. True ['pool'] HI 42\n[0, 1, 4, 9]\nstatus 1\n") << expected[4].err;
  // With the sources kept, everything alike; without, all but the lines
  // that warnings and tracebacks show.
  for (const bool sources : {true, false}) {
    const std::string dest = dir_ + (sources ? "/inst-sources" : "/inst-onefile");
    // Only the modules that its imports reach come from beside it; in the
    // one file --only-used follows them from the script, its test for
    // __main__ taken as true.
    std::vector<std::string> args = {PYLAUNCH_EXECUTABLE, proj + "/greet.py", dest, "greet.py"};
    if (sources) {
      args.insert(args.begin(), "--keep-sources");
    } else {
      args.insert(args.begin(), {"--layout=onefile", "--only-used"});
    }
    RunResult made = Assemble(args);
    ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
    if (sources) {
      const std::string tag = "cpython-" + Replaced(PYLAUNCH_PYTHON_VERSION, ".", "") + ".pyc\n";
      EXPECT_EQ(TreeNames(dest + "/lib/app.d"), "__pycache__/__script__." + tag + "__pycache__/helper." + tag +
                                                "__script__.py\n__startup__.pyc\nhelper.py\npkg/__init__.py\n"
                                                "pkg/__pycache__/__init__." + tag) << made.command;
    }
    RemoveTree(here);
    Symlink(dest, here);
    for (size_t i = 0; i < cases.size(); i++) {
      std::vector<std::string> argv = {script};
      argv.insert(argv.end(), cases[i].begin(), cases[i].end());
      RunResult r = run(argv);
      EXPECT_EQ(r.out, expected[i].out) << r.command << "\n" << r.err;
      // Without the sources, the interpreter's lines of source (indented
      // below a warning or a traceback's File line) are not shown.
      std::string err;
      for (size_t at = 0, end; at < expected[i].err.size(); at = end + 1) {
        end = expected[i].err.find('\n', at);
        const std::string line = expected[i].err.substr(at, end - at);
        if (sources || line.rfind("  ", 0) != 0 || line.rfind("  File ", 0) == 0) err += line + "\n";
      }
      EXPECT_EQ(r.err, err) << r.command << "\nthe interpreter: " << expected[i].command;
    }
  }
}

// A src/-layout project configured in its pyproject.toml: LAUNCHER . DEST
// is the whole command, its own package is taken from src/ uninstalled,
// and its console script, which only [project.scripts] declares, runs.
TEST_F(AssembleTest, ConfiguredProjectIsTheWholeCommand) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  const std::string proj = dir_ + "/proj";
  WriteTree(proj, {{"pyproject.toml",
                    "[project]\nname = \"greeter\"\nversion = \"1.0\"\n"
                    "[project.scripts]\ngreeter = \"greeter.cli:main\"\n"
                    "[tool.pylaunch]\nentry-point = \"greeter\"\nonly-used = true\ninclude = [\"greeter.plugin\"]\n"},
                   {"src/greeter/__init__.py", ""},
                   {"src/greeter/cli.py", "import sys\ndef main():\n    print('greeter', sys.argv[1:])\n    return 5\n"},
                   {"src/greeter/plugin.py", ""},
                   {"tests/test_cli.py", "import pytest\n"}});
  // DEST inside the project, which only src/ is read of.
  RunResult made = Assemble({PYLAUNCH_EXECUTABLE, ".", "dist/inst"}, PYLAUNCH_PYTHON, {}, {.cwd = proj});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  const std::string inst = proj + "/dist/inst";
  EXPECT_EQ(Entries(inst), (std::vector<std::string>{"greeter", "lib"})) << made.command;
  EXPECT_EQ(TreeNames(inst + "/lib/app.d"),
            "__startup__.pyc\ngreeter/__init__.pyc\ngreeter/cli.pyc\ngreeter/plugin.pyc\n") << made.command;
  EXPECT_NE(made.out.find("only the modules used:"), std::string::npos) << made.out;
  EXPECT_RUN(Launch(inst + "/greeter", {inst + "/greeter", "x"}, {}), 5, "greeter ['x']\n", "");
  WriteTree(proj, {{"pyproject.toml", "[project]\nname = \"greeter\"\n[tool.pylaunch]\nentry-point = \"nope\"\n"
                                      "colour = true\n"}});
  EXPECT_RUN(Assemble({PYLAUNCH_EXECUTABLE, proj, dir_ + "/inst2"}), 1, "",
             "assemble.py: " + proj + "/pyproject.toml [tool.pylaunch]: unknown option colour (the names are the "
             "command line's, without --)\n");
}

// --site-packages takes a virtual environment made with the runtime's venv
// module, and refuses one made for another Python in one line.
TEST_F(AssembleTest, VirtualEnvironmentAsTheSite) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  const std::string venv = dir_ + "/venv", version = PYLAUNCH_PYTHON_VERSION;
  RunResult made = RunProgram(PYLAUNCH_PYTHON, {PYLAUNCH_PYTHON, "-I", "-m", "venv", "--without-pip", venv}, {});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  const std::string site = venv + "/lib/python" + version + "/site-packages";
  WriteTree(site, {{"venvtool.py", "import sys\ndef main():\n    print('from the venv', sys.argv[1:])\n"}});
  WriteDistribution(site, "venvtool", "1.0", "", {"venvtool.py"},
                    {{"entry_points.txt", "[console_scripts]\nvenvtool = venvtool:main\n"}});
  made = Assemble({"--site-packages", venv, "--entry-point", "venvtool", PYLAUNCH_EXECUTABLE, "-", dir_ + "/inst"});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  EXPECT_EQ(Entries(dir_ + "/inst/lib/app.d"),
            (std::vector<std::string>{"__startup__.pyc", "venvtool-1.0.dist-info", "venvtool.pyc"}));
  EXPECT_RUN(Launch(dir_ + "/inst/venvtool", {dir_ + "/inst/venvtool", "x"}, {}), 0, "from the venv ['x']\n", "");
  WriteTree(dir_ + "/old", {{"pyvenv.cfg", "home = /usr/bin\nversion = 3.9.2\n"}});
  EXPECT_RUN(Assemble({"--site-packages", dir_ + "/old", "--entry-point", "venvtool", PYLAUNCH_EXECUTABLE, "-",
                       dir_ + "/inst2"}),
             1, "", "assemble.py: " + dir_ + "/old is a virtual environment for Python 3.9, and the runtime is " +
                        version + "; make it with python" + version + " -m venv\n");
}

TEST_F(EntryPointTest, RefusesInOneLine) {
  WriteTree(dir_ + "/app", {{"__startup__.py", "def init(): pass\ndef run(): pass\n"}});
  const std::string prefix = "assemble.py: ";
  const std::string malformed = " is not module:function, module:obj.attr or the name of a console script\n";
  struct Case {
    std::vector<std::string> args;  // LAUNCHER and DEST follow the first two
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--entry-point", "tool.cli:main", dir_ + "/app"},
       prefix + dir_ + "/app holds a __startup__.py of its own, and --entry-point generates one; give one of them\n"},
      {{"--site-packages", site_, "--entry-point", "nope", "-"},
       prefix + "no included distribution declares a console script nope (declared: broken, othercli, tool-held, "
                "tool-pool, toolcli)\n"},
      // A distribution left out declares nothing, and GUI scripts are not
      // console scripts.
      {{"--site-packages", site_, "--distribution", "tool", "--entry-point", "othercli", "-"},
       prefix + "no included distribution declares a console script othercli (declared: broken, tool-held, "
                "tool-pool, toolcli)\n"},
      {{"--site-packages", site_, "--distribution", "tool", "--entry-point", "toolgui", "-"},
       prefix + "no included distribution declares a console script toolgui (declared: broken, tool-held, "
                "tool-pool, toolcli)\n"},
      {{"--entry-point", "toolcli", "-"},
       prefix + "no included distribution declares a console script toolcli (they declare none)\n"},
      {{"--site-packages", site_, "--entry-point", "broken", "-"},
       prefix + "tool declares the console script broken as tool.cli, which is not module:function\n"},
      {{"-"}, prefix + "APP_DIR - (no application directory) needs --entry-point\n"},
  };
  std::vector<Case> all = cases;
  for (const std::string spec : {"tool:", ":main", "tool.cli:ma in", "tool..cli:main", "tool:main:x", "class:main",
                                 "tool:main.", "tool:main [x]", "", "a b", "dir/name", "x=y"})
    all.push_back({{"--entry-point", spec, "-"}, prefix + "--entry-point " + spec + malformed});
  int n = 0;
  for (const Case &c : all) {
    const std::string dest = dir_ + "/out/dest" + std::to_string(n++);
    std::vector<std::string> args(c.args.begin(), c.args.end() - 1);
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, c.args.back(), dest});
    EXPECT_RUN(Assemble(args), 1, "", c.err);
    struct stat st;
    EXPECT_NE(lstat(dest.c_str(), &st), 0) << dest << " was made";
  }
}

TEST_F(AssembleTest, DistributionsWithTheirMetadataAndExtensionModulesInEveryLayout) {
  SKIP_UNDER_OTHER_GLIBC("extension modules built on this machine");
  const std::string suffix = Suffix();
  std::string site = dir_ + "/site";
  // pure-base, which needs-base requires, which compiled requires (on this
  // platform); unrequested only through an extra not asked for or an old
  // Python; compiled holds an extension module and data.
  WriteTree(site, {{"purebase/__init__.py", "def hello():\n    return 'hello from base'\n"},
                   {"needsbase/__init__.py", "import purebase\n"},
                   {"fastpkg/__init__.py", "from . import _speed\n"},
                   {"fastpkg/data/table.txt", "a table\n"},
                   {"fastpkg.pth", "import os\n"},
                   {"unrequested/__init__.py", ""},
                   // An old backport: the standard library's own comes first.
                   {"typing.py", "raise ImportError('the backport')\n"}});
  ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule(), site + "/fastpkg/_speed" + suffix));
  WriteDistribution(site, "pure-base", "1.0", "", {"purebase/__init__.py"},
                    {{"entry_points.txt", "[demo.plugins]\ngreet = purebase:hello\n"}});
  WriteDistribution(site, "needs-base", "2.0",
                    "Requires-Dist: pure-base (>=1.0)\n"
                    "Requires-Dist: unrequested; extra == \"more\"\n"
                    "Requires-Dist: unrequested; python_version < \"3\"\n",
                    {"needsbase/__init__.py"});
  WriteDistribution(site, "compiled", "3.0", "Requires-Dist: needs-base; sys_platform == \"linux\"\n",
                    {"fastpkg/__init__.py", "fastpkg/_speed" + suffix, "fastpkg/data/table.txt", "fastpkg.pth"});
  WriteDistribution(site, "unrequested", "9.0", "", {"unrequested/__init__.py"});
  // The application's own package with an extension module.
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
                   "import importlib.metadata as md, importlib.resources, importlib.util, os, sys, typing\n"
                   "def init(): pass\n"
                   "def run():\n"
                   "    import fastpkg, appext, needsbase\n"
                   "    top = os.path.dirname(sys.executable)\n"
                   "    print(os.path.relpath(fastpkg._speed.__file__, top), fastpkg._speed.twice(21))\n"
                   "    print(os.path.relpath(appext._speed.__file__, top), appext._speed.twice(4))\n"
                   "    print(importlib.resources.files('fastpkg').joinpath('data/table.txt').read_text(), end='')\n"
                   "    print(md.version('pure-base'), md.version('needs-base'), md.version('compiled'))\n"
                   "    (plugin,) = md.entry_points(group='demo.plugins')\n"
                   "    print(plugin.name, plugin.load()())\n"
                   "    print('unrequested', importlib.util.find_spec('unrequested') is not None)\n"},
                  {"appext/__init__.py", "from . import _speed\n"}});
  CopyFile(site + "/fastpkg/_speed" + suffix, app + "/appext/_speed" + suffix, 0755);

  const std::string pth = "  not processed (there is no site module at run time): " + site + "/fastpkg.pth\n";
  struct Case {
    const char *title;
    std::vector<std::string> options;
    std::string appext;  // where the application's extension module is
    std::vector<std::string> summary;
    bool unrequested;
    std::string pure_place;  // where only what holds no extension module goes
  } cases[] = {
      {"default layout", {"--distribution", "Compiled"}, "lib/appext",
       {"lib/app.d            the application: 1 module ",
        "lib/                 the application's packages with extension modules: 1 module, 1 extension module ",
        "lib/app.d            distributions without extension modules: 2 modules, 5 other files ",
        "lib/                 distributions with extension modules: 1 module, 1 extension module, 3 other files ",
        "  distributions: compiled 3.0, needs-base 2.0, pure-base 1.0\n", pth},
       false, "lib/app.d"},
      {"whole-archive layout", {"--distribution", "compiled", "--layout", "archive"}, "lib/appext",
       {"lib/                 the application's packages with extension modules: 1 module, 1 extension module ",
        "lib/library.zip      distributions without extension modules: 2 modules, 5 other files ",
        "lib/                 distributions with extension modules: 1 module, 1 extension module, 3 other files ",
        "lib/library.zip      the standard library: "},
       false, "lib/library.zip"},
      {"sources kept", {"--distribution", "compiled", "--keep-sources"}, "lib/app.d/appext",
       {"lib/app.d            the application: 2 modules, 1 extension module, 2 other files ",
        "lib/                 distributions: 3 modules, 1 extension module, 8 other files "},
       false, ""},
      {"an extra asked for", {"--distribution", "compiled", "--distribution", "Needs_Base[More]"}, "lib/appext",
       {"  distributions: compiled 3.0, needs-base 2.0, pure-base 1.0, unrequested 9.0\n"},
       true, "lib/app.d"},
      {"every distribution", {}, "lib/appext",
       {"lib/app.d            distributions without extension modules: 3 modules, 7 other files ",
        "  distributions: compiled 3.0, needs-base 2.0, pure-base 1.0, unrequested 9.0\n", pth,
        "  left out, the standard library has its own: " + site + "/typing.py\n"},
       true, "lib/app.d"},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string dest = dir_ + "/inst" + std::to_string(n++);
    std::vector<std::string> args = {"--site-packages", site};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, dest, "tool"});
    RunResult made = Assemble(args);
    ASSERT_EQ(made.status, 0) << c.title << ": " << made.command << "\n" << made.err;
    for (const auto &line : c.summary)
      EXPECT_NE(made.out.find(line), std::string::npos) << c.title << ": no \"" << line << "\" in\n" << made.out;
    EXPECT_RUN(Launch(dest + "/tool", {"tool"}, {"PATH=" + dest}), 0,
               "lib/fastpkg/_speed" + suffix + " 42\n" + c.appext + "/_speed" + suffix + " 8\n"
               "a table\n1.0 2.0 3.0\ngreet hello from base\nunrequested " + (c.unrequested ? "True" : "False") + "\n",
               "");
    // Nothing of what holds an extension module is in the archive or the
    // application's directory, while the pure distributions' metadata is.
    if (c.pure_place.empty()) continue;
    std::string members = c.pure_place == "lib/app.d" ? TreeNames(dest + "/lib/app.d") : ZipModes(dest + "/lib/library.zip");
    EXPECT_EQ(members.find(suffix), std::string::npos) << c.title << ":\n" << members;
    EXPECT_EQ(members.find("fastpkg"), std::string::npos) << c.title << ":\n" << members;
    EXPECT_EQ(members.find("compiled-3.0.dist-info"), std::string::npos) << c.title << ":\n" << members;
    EXPECT_NE(members.find("pure_base-1.0.dist-info/METADATA"), std::string::npos) << c.title << ":\n" << members;
  }
}

TEST_F(AssembleTest, SharedLibrariesListedAndBundled) {
  SKIP_UNDER_OTHER_GLIBC("extension modules built on this machine");
  const std::string suffix = Suffix();
  // libtwice.so.1 in a directory of its own, its first place, which the
  // extension module's DT_RPATH names; the launcher's run-time search path
  // then serves the module too.
  std::string system = dir_ + "/system";
  MakeDirs(system);
  // It needs GLIBC_2.25 (getrandom), newer than the launcher's floor.
  ASSERT_NO_FATAL_FAILURE(CompileShared("#include <sys/random.h>\n"
                                        "long twice_of(long v) {\n"
                                        "  char c;\n"
                                        "  return getrandom(&c, 1, GRND_NONBLOCK) >= -1 ? 2 * v : 0;\n"
                                        "}\n",
                                        system + "/libtwice.so.1", {"-Wl,-soname,libtwice.so.1"}));
  std::string site = dir_ + "/site";
  WriteTree(site, {{"twicepkg/__init__.py", "from . import _speed\n"},
                   {"carrier/__init__.py", "from . import _speed\n"}});
  ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule("return PyLong_FromLong(twice_of(v));", "long twice_of(long);\n"),
                                        site + "/twicepkg/_speed" + suffix,
                                        {system + "/libtwice.so.1", "-Wl,--disable-new-dtags,-rpath," + system}));
  // A package that carries its library, as a wheel's numpy.libs.
  MakeDirs(site + "/carrier.libs");
  ASSERT_NO_FATAL_FAILURE(CompileShared("long twice_of(long v) { return 2 * v; }\n", site + "/carrier.libs/libcarried.so.1",
                                        {"-Wl,-soname,libcarried.so.1"}));
  ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule("return PyLong_FromLong(twice_of(v));", "long twice_of(long);\n"),
                                        site + "/carrier/_speed" + suffix,
                                        {site + "/carrier.libs/libcarried.so.1", "-Wl,-rpath,$ORIGIN/../carrier.libs"}));
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
                   "def init(): pass\n"
                   "def run():\n"
                   "    import carrier, twicepkg\n"
                   "    print(twicepkg._speed.twice(5), carrier._speed.twice(6))\n"}});
  const std::string listed = std::string(PYLAUNCH_GLIBC_FLOOR) == "native" ? " libtwice.so.1 " : "  ! libtwice.so.1            GLIBC_2.25 ";
  const std::string away = dir_ + "/libtwice.so.1.away";

  RunResult made = Assemble({"--site-packages", site, PYLAUNCH_EXECUTABLE, app, dir_ + "/plain", "tool"});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  EXPECT_NE(made.out.find("shared libraries needed from the system ('!': a newer glibc than the launcher's "), std::string::npos) << made.out;
  EXPECT_NE(made.out.find(listed), std::string::npos) << made.out;
  EXPECT_NE(made.out.find(" " + system + "/libtwice.so.1\n"), std::string::npos) << made.out;
  EXPECT_EQ(made.out.find("libcarried"), std::string::npos) << made.out;
  EXPECT_RUN(Launch(dir_ + "/plain/tool", {dir_ + "/plain/tool"}, {}), 0, "10 12\n", "");
  ASSERT_EQ(rename((system + "/libtwice.so.1").c_str(), away.c_str()), 0);
  RunResult r = Launch(dir_ + "/plain/tool", {dir_ + "/plain/tool"}, {});
  EXPECT_EQ(r.status, 255) << r.command;
  EXPECT_NE(r.err.find("libtwice.so.1: cannot open shared object file"), std::string::npos) << r.command << "\n" << r.err;
  ASSERT_EQ(rename(away.c_str(), (system + "/libtwice.so.1").c_str()), 0);

  made = Assemble({"--bundle-libraries", "--site-packages", site, PYLAUNCH_EXECUTABLE, app, dir_ + "/bundled", "tool"});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  EXPECT_NE(made.out.find("shared libraries copied into lib/ from the system ('!': a newer glibc than the launcher's "), std::string::npos) << made.out;
  EXPECT_NE(made.out.find(listed), std::string::npos) << made.out;
  EXPECT_EQ(Mode(dir_ + "/bundled/lib/libtwice.so.1"), 0755);
  // What the package carries stays where it is, beside it.
  EXPECT_EQ(Mode(dir_ + "/bundled/lib/libcarried.so.1"), -1);
  EXPECT_EQ(Mode(dir_ + "/bundled/lib/carrier.libs/libcarried.so.1"), 0755);
  ASSERT_EQ(rename((system + "/libtwice.so.1").c_str(), away.c_str()), 0);
  EXPECT_RUN(Launch(dir_ + "/bundled/tool", {dir_ + "/bundled/tool"}, {}), 0, "10 12\n", "");
}

TEST_F(AssembleTest, RefusesWhatTheTreeMayNotHoldAndLeavesNothingBehind) {
  std::string out = dir_ + "/out";
  std::string outside = dir_ + "/secret";
  WriteFile(outside, "not for the archive\n", 0600);
  struct Case {
    const char *title;
    std::function<void(const std::string &app, const std::string &site)> make;
    std::vector<std::string> options;
    std::string shown;  // what the message names first, relative to dir_
    std::string why;
    std::string name = "";  // NAME, when given
  } cases[] = {
      {"link leading outside", [&](auto &app, auto &) { Symlink(outside, app + "/pkg/secret.txt"); }, {},
       "src/pkg/secret.txt", ": a symbolic link to " + outside + ", outside " + dir_ + "/src"},
      {"link to a device", [&](auto &app, auto &) { Symlink("/dev/zero", app + "/pkg/zero"); }, {},
       "src/pkg/zero", ": a symbolic link to /dev/zero, outside " + dir_ + "/src"},
      {"FIFO", [&](auto &app, auto &) { ASSERT_EQ(mkfifo((app + "/pkg/fifo").c_str(), 0644), 0); }, {},
       "src/pkg/fifo", ": a FIFO, not a regular file or directory"},
      {"socket",
       [&](auto &app, auto &) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         std::string path = app + "/pkg/sock";
         ASSERT_LT(path.size(), sizeof address.sun_path);
         memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
         close(fd);
       },
       {}, "src/pkg/sock", ": a socket, not a regular file or directory"},
      {"dangling link", [&](auto &app, auto &) { Symlink("nowhere", app + "/pkg/gone.py"); }, {},
       "src/pkg/gone.py", ": a symbolic link to nowhere, which does not exist"},
      {"link loop", [&](auto &app, auto &) { Symlink("b", app + "/pkg/a"); Symlink("a", app + "/pkg/b"); }, {},
       "src/pkg/a", ": a symbolic link that loops (to b)"},
      {"directory link to its parent", [&](auto &app, auto &) { Symlink("..", app + "/pkg/up"); }, {},
       "src/pkg/up", ": a symbolic link that loops (to " + dir_ + "/src)"},
      {"undecodable name", [&](auto &app, auto &) { WriteFile(app + "/pkg/\xff.txt", ""); }, {},
       "src/pkg/\\xff.txt", ": a name that is not UTF-8"},
      {"link leading outside the site", [&](auto &, auto &site) { Symlink("/etc", site + "/etc"); },
       {}, "site/etc", ": a symbolic link to /etc, outside " + dir_ + "/site"},
      {"unknown distribution", [&](auto &, auto &) {}, {"--distribution", "nosuch[extra]"},
       "", "nosuch[extra] is not a distribution installed in " + dir_ + "/site"},
      {"DEST a symbolic link", [&](auto &, auto &) { MakeDirs(dir_ + "/elsewhere"); Symlink(dir_ + "/elsewhere", out + "/dest"); },
       {}, "out/dest", " is a symbolic link; name the directory itself"},
      {"DEST a symbolic link, --force", [&](auto &, auto &) { MakeDirs(dir_ + "/elsewhere"); Symlink(dir_ + "/elsewhere", out + "/dest"); },
       {"--force"}, "out/dest", " is a symbolic link; name the directory itself"},
      {"NAME outside DEST", [&](auto &, auto &) {}, {}, "", "../tool cannot name the application in DEST; give another NAME",
       "../tool"},
  };
  for (const auto &c : cases) {
    std::string app = dir_ + "/src", site = dir_ + "/site";
    RemoveTree(app);
    RemoveTree(site);
    RemoveTree(out);
    RemoveTree(dir_ + "/elsewhere");
    MakeDirs(out);
    WriteTree(app, {{"__startup__.py", "def init(): pass\ndef run(): print('assembled')\n"}, {"pkg/__init__.py", ""}});
    WriteTree(site, {{"dist/__init__.py", ""}});
    ASSERT_NO_FATAL_FAILURE(c.make(app, site)) << c.title;
    std::vector<std::string> before = Entries(out);
    std::vector<std::string> args = {"--site-packages", site};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, out + "/dest"});
    if (!c.name.empty()) args.push_back(c.name);
    RunResult r = Assemble(args, PYLAUNCH_PYTHON);
    EXPECT_EQ(r.status, 1) << c.title << ": " << r.command;
    EXPECT_EQ(r.err, "assemble.py: " + (c.shown.empty() ? "" : dir_ + "/" + c.shown) + c.why + "\n") << c.title << ": " << r.command;
    EXPECT_EQ(r.out, "") << c.title;
    EXPECT_EQ(Entries(out), before) << c.title;
    // Where DEST's link leads is left as it was too.
    if (Mode(dir_ + "/elsewhere") != -1) {
      EXPECT_EQ(Entries(dir_ + "/elsewhere"), std::vector<std::string>{}) << c.title;
    }
  }
  // A link that stays inside the tree is followed, to a package as to a file.
  RemoveTree(out);
  RemoveTree(dir_ + "/src");
  WriteTree(dir_ + "/src", {{"__startup__.py", "import linked, alias\ndef init(): pass\ndef run(): print(linked.x, alias.x)\n"},
                            {"real/pkg/__init__.py", "x = 1\n"},
                            {"real/mod.py", "x = 2\n"}});
  Symlink("real/pkg", dir_ + "/src/linked");
  Symlink("real/mod.py", dir_ + "/src/alias.py");
  RunResult made = Assemble({PYLAUNCH_EXECUTABLE, dir_ + "/src", out + "/dest", "tool"});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  EXPECT_RUN(Launch(out + "/dest/tool", {out + "/dest/tool"}, {}), 0, "1 2\n", "");
}

// A system's site links a distribution's headers and documents into other
// places of the system: such a link out of the site is left out, while one
// below which a module of the distribution lives refuses the run.
TEST_F(AssembleTest, DistributionLinksLeadingOutOfTheSite) {
  std::string site = dir_ + "/site", system = dir_ + "/system";
  WriteTree(system, {{"include/withheaders/api.h", "int api(void);\n"},
                     {"doc/LICENSE", "a licence\n"},
                     {"lnpkg/sub/mod.py", "x = 1\n"}});
  WriteTree(site, {{"withheaders/__init__.py", "def hello():\n    return 'hello with headers'\n"},
                   {"lnpkg/__init__.py", ""}});
  Symlink(system + "/include", site + "/withheaders/include");
  // As a wheel records its headers: through the link.
  WriteDistribution(site, "withheaders", "1.0", "", {"withheaders/__init__.py", "withheaders/include/withheaders/api.h"});
  Symlink(system + "/doc/LICENSE", site + "/withheaders-1.0.dist-info/LICENSE");
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
                   "import importlib.metadata as md, os, withheaders\n"
                   "def init(): pass\n"
                   "def run():\n"
                   "    print(withheaders.hello(), md.version('withheaders'))\n"
                   "    print(os.path.exists(os.path.join(os.path.dirname(withheaders.__file__), 'include')))\n"}});
  const std::string headers = "  left out, a symbolic link to " + system + "/include, outside the site, with no module of "
                              "withheaders below it: " + site + "/withheaders/include\n";
  const std::string licence = "  left out, a symbolic link to " + system + "/doc/LICENSE, outside the site, with no module "
                              "of withheaders below it: " + site + "/withheaders-1.0.dist-info/LICENSE\n";
  struct Made {
    const char *title;
    std::vector<std::string> options;
  } made_cases[] = {
      {"the distribution asked for", {"--distribution", "withheaders"}},
      {"every distribution, whole-archive layout", {"--layout", "archive"}},
  };
  int n = 0;
  for (const auto &c : made_cases) {
    // lnpkg has no link yet.
    std::string dest = dir_ + "/inst" + std::to_string(n++);
    std::vector<std::string> args = {"--site-packages", site};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, dest, "tool"});
    RunResult made = Assemble(args);
    ASSERT_EQ(made.status, 0) << c.title << ": " << made.command << "\n" << made.err;
    EXPECT_NE(made.out.find(headers), std::string::npos) << c.title << ": no \"" << headers << "\" in\n" << made.out;
    EXPECT_NE(made.out.find(licence), std::string::npos) << c.title << ": no \"" << licence << "\" in\n" << made.out;
    EXPECT_RUN(Launch(dest + "/tool", {"tool"}, {"PATH=" + dest}), 0, "hello with headers 1.0\nFalse\n", "");
  }

  // A package of lnpkg linked out of the site, with the module recorded
  // through the link, or not recorded at all (a system's distributions have
  // no RECORD): what the link leads to holds it; or recorded where the link
  // leads nowhere.
  struct Refused {
    const char *title;
    std::string target;  // relative to system
    bool recorded;
    std::vector<std::string> options;
  } refused_cases[] = {
      {"recorded", "lnpkg/sub", true, {"--distribution", "lnpkg"}},
      {"not recorded", "lnpkg/sub", false, {"--distribution", "lnpkg"}},
      {"not recorded, every distribution", "lnpkg/sub", false, {}},
      {"recorded, leading nowhere", "nowhere", true, {"--distribution", "lnpkg"}},
  };
  for (const auto &c : refused_cases) {
    RemoveTree(site + "/lnpkg/sub");
    Symlink(system + "/" + c.target, site + "/lnpkg/sub");
    RemoveTree(site + "/lnpkg-1.0.dist-info");
    WriteDistribution(site, "lnpkg", "1.0", "", {"lnpkg/__init__.py", "lnpkg/sub/mod.py"});
    if (!c.recorded) RemoveTree(site + "/lnpkg-1.0.dist-info/RECORD");
    RemoveTree(dir_ + "/out");
    MakeDirs(dir_ + "/out");
    std::vector<std::string> args = {"--site-packages", site};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, dir_ + "/out/dest", "tool"});
    RunResult r = Assemble(args);
    EXPECT_EQ(r.status, 1) << c.title << ": " << r.command;
    EXPECT_EQ(r.err, "assemble.py: " + site + "/lnpkg/sub: a symbolic link to " + system + "/" + c.target + ", outside " +
                         site + ", with a module of lnpkg below it (lnpkg/sub/mod.py)\n")
        << c.title << ": " << r.command;
    EXPECT_EQ(r.out, "") << c.title;
    EXPECT_EQ(Entries(dir_ + "/out"), std::vector<std::string>{}) << c.title;
  }
}

TEST_F(AssembleTest, FilesGetPlainModesInEveryLayout) {
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py", "def init(): pass\ndef run(): print('assembled')\n"},
                  {"appext/__init__.py", ""}});
  // Never loaded: only its name (a stable-ABI one) makes appext a package
  // with an extension module.
  WriteFile(app + "/appext/_fast.abi3.so", "not loaded", 04755);
  WriteFile(app + "/appext/helper.sh", "#!/bin/sh\n", 06750);
  WriteFile(app + "/tool.sh", "#!/bin/sh\n", 04755);
  WriteFile(app + "/data.txt", "shared\n", 0666);
  ASSERT_EQ(chmod((app + "/appext").c_str(), 02777), 0);
  struct Case {
    const char *title;
    std::vector<std::string> options;
    std::string place;  // where appext goes
    std::string files;  // where tool.sh and data.txt go, or library.zip
  } cases[] = {{"default layout", {}, "lib", "lib/app.d"},
               {"whole-archive layout", {"--layout", "archive"}, "lib", "lib/library.zip"},
               {"sources kept", {"--keep-sources"}, "lib/app.d", "lib/app.d"}};
  int n = 0;
  for (const auto &c : cases) {
    std::string dest = dir_ + "/inst" + std::to_string(n++);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, dest, "tool"});
    RunResult made = Assemble(args);
    ASSERT_EQ(made.status, 0) << c.title << ": " << made.command << "\n" << made.err;
    std::string place = dest + "/" + c.place;
    EXPECT_EQ(Mode(place + "/appext"), 0755) << c.title;
    EXPECT_EQ(Mode(place + "/appext/_fast.abi3.so"), 0755) << c.title;
    EXPECT_EQ(Mode(place + "/appext/helper.sh"), 0755) << c.title;
    EXPECT_EQ(Mode(dest + "/tool"), 0755) << c.title;
    EXPECT_EQ(Mode(dest + "/lib"), 0755) << c.title;
    if (c.files == "lib/library.zip") {
      std::string members = ZipModes(dest + "/lib/library.zip");
      EXPECT_NE(members.find("tool.sh 0o755\n"), std::string::npos) << c.title << ":\n" << members;
      EXPECT_NE(members.find("data.txt 0o644\n"), std::string::npos) << c.title << ":\n" << members;
    } else {
      EXPECT_EQ(Mode(dest + "/" + c.files), 0755) << c.title;
      EXPECT_EQ(Mode(dest + "/" + c.files + "/tool.sh"), 0755) << c.title;
      EXPECT_EQ(Mode(dest + "/" + c.files + "/data.txt"), 0644) << c.title;
    }
    EXPECT_RUN(Launch(dest + "/tool", {dest + "/tool"}, {}), 0, "assembled\n", "");
  }
}

TEST_F(AssembleTest, SignalsLeaveNothingBehind) {
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py", "def init(): pass\ndef run(): pass\n"}});
  // The assembler, stopped once the installation is whole in its staging
  // directory, before it is moved into place. It waits in short sleeps: a
  // signal that arrives just before a sleep starts is only handled once that
  // sleep is over.
  const std::string driver =
      "import sys, time\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import assemble\n"
      "whole = assemble.assemble\n"
      "def stopped(*args):\n"
      "    result = whole(*args)\n"
      "    print('assembled', flush=True)\n"
      "    for _ in range(300):\n"
      "        time.sleep(0.1)\n"
      "    return result\n"
      "assemble.assemble = stopped\n"
      "assemble.main(['assemble.py'] + sys.argv[2:])\n";
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    std::string out = dir_ + "/out";
    RemoveTree(out);
    MakeDirs(out);
    RunResult r = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c", driver, PYLAUNCH_SOURCE_DIR "/tools",
                                               PYLAUNCH_EXECUTABLE, app, out + "/dest"},
                             AssemblerEnvironment({}), {.signal_after = "assembled", .signal_number = signal_number});
    EXPECT_EQ(r.status, 128 + signal_number) << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, "") << r.command;
    EXPECT_EQ(Entries(out), std::vector<std::string>{}) << r.command;
  }
}

TEST_F(AssembleTest, MultiprocessingModuleRefusesEveryChildInAPrivilegedProcess) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules");
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a setuid copy and start it as another user";
  // The genuine application, setuid, starts the child command lines itself,
  // so the parent check alone would let them through.
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
              "import os, pylaunch_multiprocessing, sys\n"
              "def init():\n"
              "    pylaunch_multiprocessing.handle()\n"
              "def run():\n"
              "    for argv in (['--multiprocessing-fork', 'pipe_handle=0'],\n"
              "                 ['-c', 'from multiprocessing.resource_tracker import main;main(0)']):\n"
              "        pid = os.fork()\n"
              "        if pid == 0:\n"
              "            os.execv(sys.executable, [sys.executable] + argv)\n"
              "        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)\n"}});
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

// A module that --portable cannot make safe for the launcher's floor is
// never left out of an application or a distribution, which would then fail
// only when it imports it: the run refuses, one line naming the module and
// the symbol, and nothing is left behind, DEST neither made nor replaced.
TEST_F(AssembleTest, PortableRefusesAModuleItCannotMakeSafeAndLeavesNothingBehind) {
  SKIP_UNDER_OTHER_GLIBC("extension modules built on this machine");
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  const std::string suffix = Suffix();
  // sigabbrev_np is glibc 2.32's; 2.17 has nothing of that name, nor does
  // the launcher stand in for it.
  const std::string abbrev = "#define _GNU_SOURCE\n#include <string.h>\n";
  const std::string body = "return PyLong_FromLong(sigabbrev_np((int)v) != NULL ? 2 * v : 0);";
  std::string system = dir_ + "/system";
  MakeDirs(system);
  ASSERT_NO_FATAL_FAILURE(CompileShared(abbrev + "long twice_of(long v) { return sigabbrev_np((int)v) ? 2 * v : 0; }\n",
                                        system + "/libabbrev.so.1", {"-Wl,-soname,libabbrev.so.1"}));
  std::string site = dir_ + "/site";
  WriteTree(site, {{"direct/__init__.py", "from . import _speed\n"}, {"through/__init__.py", "from . import _speed\n"}});
  ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule(body, abbrev), site + "/direct/_speed" + suffix));
  ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule("return PyLong_FromLong(twice_of(v));", "long twice_of(long);\n"),
                                        site + "/through/_speed" + suffix,
                                        {system + "/libabbrev.so.1", "-Wl,-rpath," + system}));
  WriteDistribution(site, "direct", "1.0", "", {"direct/__init__.py", "direct/_speed" + suffix});
  WriteDistribution(site, "through", "1.0", "", {"through/__init__.py", "through/_speed" + suffix});
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py", "def init(): pass\ndef run(): pass\n"}});
  const std::string missing = "sigabbrev_np@GLIBC_2.32: neither glibc 2.17 nor the launcher has it";
  struct Case {
    const char *title;
    std::string distribution;
    bool dest_exists;  // and --force would replace it
    std::string err;
  } cases[] = {
      {"the module needs the symbol", "direct", false,
       site + "/direct/_speed" + suffix + " cannot be made portable for glibc 2.17: lib/direct/_speed" + suffix + ": " +
           missing},
      {"a library the module needs has the symbol", "through", true,
       site + "/through/_speed" + suffix + " cannot be made portable for glibc 2.17: lib/libabbrev.so.1: " + missing},
  };
  for (const Case &c : cases) {
    std::string out = dir_ + "/out", dest = out + "/dest";
    RemoveTree(out);
    MakeDirs(out);
    if (c.dest_exists) WriteTree(dest, {{"kept.txt", "the earlier installation\n"}});
    std::vector<std::string> args = {"--site-packages", site, "--distribution", c.distribution};
    if (c.dest_exists) args.push_back("--force");
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, dest, "tool"});
    RunResult r = AssemblePortable(args);
    EXPECT_EQ(r.status, 1) << c.title << ": " << r.command << "\n" << r.out;
    EXPECT_EQ(r.err, "assemble.py: " + c.err + "\n") << c.title << ": " << r.command;
    EXPECT_EQ(r.out, "") << c.title;
    EXPECT_EQ(Entries(out), c.dest_exists ? std::vector<std::string>{"dest"} : std::vector<std::string>{}) << c.title;
    if (c.dest_exists) {
      EXPECT_EQ(Entries(dest), std::vector<std::string>{"kept.txt"}) << c.title;
      EXPECT_EQ(ReadFile(dest + "/kept.txt"), "the earlier installation\n") << c.title;
    }
  }
}

// The application's own C++ module, built against this machine's C++
// library (which needs glibc 2.18's __cxa_thread_atexit_impl for a
// thread_local object with a destructor, and more of newer releases):
// either it is made portable and works, or the run refuses naming it and the
// symbol; never an installation without it.
TEST_F(AssembleTest, PortableApplicationCxxModuleIsMadeSafeOrRefused) {
  SKIP_UNDER_OTHER_GLIBC("extension modules built on this machine");
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  const std::string suffix = Suffix();
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
                   "def init(): pass\n"
                   "def run():\n"
                   "    import cxxext._counter as c\n"
                   "    print(c.count(), c.count())\n"},
                  {"cxxext/__init__.py", ""}});
  ASSERT_NO_FATAL_FAILURE(CompileShared(
      "#include <Python.h>\n"
      "#include <string>\n"
      "namespace {\n"
      "struct Counter {\n"
      "  std::string name = \"calls\";\n"
      "  long n = 0;\n"
      "  ~Counter() { name.clear(); }\n"
      "};\n"
      "thread_local Counter counter;\n"
      "PyObject *count(PyObject *, PyObject *) {\n"
      "  return PyLong_FromLong(++counter.n * 10 + static_cast<long>(counter.name.size()));\n"
      "}\n"
      "PyMethodDef methods[] = {{\"count\", count, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};\n"
      "PyModuleDef module = {PyModuleDef_HEAD_INIT, \"_counter\", nullptr, -1, methods, nullptr, nullptr, nullptr,\n"
      "                      nullptr};\n"
      "}  // namespace\n"
      "PyMODINIT_FUNC PyInit__counter(void) { return PyModule_Create(&module); }\n",
      app + "/cxxext/_counter" + suffix, {}, true));
  std::string out = dir_ + "/out", dest = out + "/dest";
  MakeDirs(out);
  RunResult r = AssemblePortable({PYLAUNCH_EXECUTABLE, app, dest, "tool"});
  if (r.status == 0) {
    EXPECT_NE(r.out.find("the application's packages with extension modules: 1 module, 1 extension module "),
              std::string::npos) << r.out;
    EXPECT_EQ(Mode(dest + "/lib/cxxext/_counter" + suffix), 0755);
    EXPECT_RUN(Launch(dest + "/tool", {dest + "/tool"}, {}), 0, "15 25\n", "");
    return;
  }
  EXPECT_EQ(r.status, 1) << r.command << "\n" << r.err;
  const std::string start = "assemble.py: " + app + "/cxxext/_counter" + suffix + " cannot be made portable for glibc 2.17: ";
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.command << "\n" << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("@GLIBC_2."), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Entries(out), std::vector<std::string>{}) << r.command;
}

// ELF files that are a package's data, not objects the loader loads (a
// relocatable file, a static program, another machine's library), are left
// alone by --portable, byte for byte, with a line in the summary; one named
// as an extension module is refused in one line, never a traceback.
TEST_F(AssembleTest, PortableLeavesDataElfFilesAlone) {
  SKIP_UNDER_OTHER_GLIBC("extension modules built on this machine");
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  const std::string suffix = Suffix();
  std::string site = dir_ + "/site", data = site + "/fastpkg/data";
  WriteTree(site, {{"fastpkg/__init__.py", "from . import _speed\n"}});
  ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule(), site + "/fastpkg/_speed" + suffix));
  MakeDirs(data);
  WriteFile(data + "/blob.c", "int blob(int v) { return v + 1; }\nvoid _start(void) { for (;;) {} }\n");
  for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
           {"cc", "-c", "-fPIC", "-o", data + "/blob.o", data + "/blob.c"},
           {"cc", "-static", "-nostdlib", "-o", data + "/static-tool", data + "/blob.c"},
           {"cc", "-shared", "-fPIC", "-o", data + "/libarm.so.1", data + "/blob.c"}}) {
    RunResult r = RunProgram(PYLAUNCH_CC, argv, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  }
  RemoveTree(data + "/blob.c");
  // Another machine's (AArch64's) shared library.
  std::string arm = ReadFile(data + "/libarm.so.1");
  arm[18] = static_cast<char>(183);
  arm[19] = 0;
  WriteFile(data + "/libarm.so.1", arm, 0755);
  const std::vector<std::string> files = {"fastpkg/__init__.py", "fastpkg/_speed" + suffix, "fastpkg/data/blob.o",
                                          "fastpkg/data/libarm.so.1", "fastpkg/data/static-tool"};
  WriteDistribution(site, "fast", "1.0", "", files);
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py", "def init(): pass\ndef run():\n    import fastpkg\n    print(fastpkg._speed.twice(3))\n"}});
  std::string dest = dir_ + "/inst";
  RunResult r = AssemblePortable({"--site-packages", site, PYLAUNCH_EXECUTABLE, app, dest, "tool"});
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  const std::string line =
      "  lib/                 left alone, ELF files the loader does not load: fastpkg/data/blob.o "
      "fastpkg/data/libarm.so.1 fastpkg/data/static-tool\n";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.command << "\nexpected the line: " << line << "got: " << r.out;
  for (const char *name : {"blob.o", "libarm.so.1", "static-tool"})
    EXPECT_TRUE(ReadFile(dest + "/lib/fastpkg/data/" + name) == ReadFile(data + "/" + std::string(name))) << name << " was edited";
  EXPECT_RUN(Launch(dest + "/tool", {dest + "/tool"}, {}), 0, "6\n", "");

  // The relocatable file under an extension module's name.
  std::string module = site + "/fastpkg/_speed" + suffix;
  CopyFile(data + "/blob.o", module, 0755);
  RemoveTree(dest);
  r = AssemblePortable({"--site-packages", site, PYLAUNCH_EXECUTABLE, app, dest, "tool"});
  EXPECT_EQ(r.status, 1) << r.command << "\n" << r.out;
  EXPECT_EQ(r.err, "assemble.py: " + module + " is no extension module the loader loads: lib/fastpkg/_speed" + suffix +
                       ": not an x86-64 executable or shared object\n") << r.command;
  EXPECT_EQ(r.out, "") << r.command;
}

// What the --portable summary counts is what the installation holds: a
// runtime's module left out is no longer counted, and no other place loses
// or keeps one it does not hold.
TEST_F(AssembleTest, PortableSummaryCountsTheFilesShipped) {
  SKIP_UNDER_OTHER_GLIBC("extension modules built on this machine");
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  const std::string suffix = Suffix();
  std::string site = dir_ + "/site";
  WriteTree(site, {{"fastpkg/__init__.py", "from . import _speed\n"}, {"fastpkg/more.py", ""}});
  ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule(), site + "/fastpkg/_speed" + suffix));
  ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule(), site + "/fastpkg/_other" + suffix));
  WriteDistribution(site, "fast", "1.0", "",
                    {"fastpkg/__init__.py", "fastpkg/more.py", "fastpkg/_speed" + suffix, "fastpkg/_other" + suffix});
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py", "def init(): pass\ndef run():\n    import fastpkg\n    print(fastpkg._speed.twice(3))\n"}});
  std::string dest = dir_ + "/inst";
  RunResult r = AssemblePortable({"--site-packages", site, PYLAUNCH_EXECUTABLE, app, dest, "tool"});
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_RUN(Launch(dest + "/tool", {dest + "/tool"}, {}), 0, "6\n", "");
  // The runtime's modules are the extension modules directly in lib.
  int runtime = 0;
  for (const std::string &name : Entries(dest + "/lib"))
    runtime += name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  EXPECT_NE(r.out.find("the runtime's extension modules: " + std::to_string(runtime) + " extension modules "),
            std::string::npos) << "lib holds " << runtime << "\n" << r.out;
  EXPECT_NE(r.out.find("distributions with extension modules: 2 modules, 2 extension modules, 2 other files "),
            std::string::npos) << r.out;
  EXPECT_EQ(Entries(dest + "/lib/fastpkg"),
            (std::vector<std::string>{"__init__.pyc", "_other" + suffix, "_speed" + suffix, "more.pyc"}));
  // Only the runtime's own modules may be left out.
  for (size_t at = r.out.find("  left out lib/"); at != std::string::npos; at = r.out.find("  left out lib/", at + 1)) {
    std::string name = r.out.substr(at + 15, r.out.find(':', at) - at - 15);
    EXPECT_EQ(name.find('/'), std::string::npos) << r.out;
  }
}

TEST_F(AssembleTest, LauncherIsStrippedUnlessDebugInformationIsKept) {
  SKIP_UNDER_OTHER_GLIBC("an extension module built on this machine");
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py", "import fast\ndef init(): pass\ndef run(): print(fast.twice(21))\n"},
                  {"fast/__init__.py", "from ._speed import twice\n"}});
  ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule(), app + "/fast/_speed" + Suffix()));
  const std::string built = ReadFile(PYLAUNCH_EXECUTABLE);
  // One of the runtime's extension modules (on every runtime's list, where
  // others may be built in), as built and through strip.
  const std::string module = "_queue" + Suffix();
  RunResult where = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c",
                               "import sysconfig; print(sysconfig.get_config_var('DESTSHARED'), end='')"}, {});
  const std::string module_built = ReadFile(where.out + "/" + module);
  ASSERT_FALSE(module_built.empty()) << where.out << "/" << module;
  const std::string strip = std::string(PYLAUNCH_STRIP) != "" ? PYLAUNCH_STRIP : "/usr/bin/strip";
  RunResult stripped = RunProgram(strip, {strip, "--strip-debug", "-o", dir_ + "/" + module, where.out + "/" + module},
                                  {"LC_ALL=C"});
  ASSERT_EQ(stripped.status, 0) << stripped.command << "\n" << stripped.err;
  const std::string module_stripped = ReadFile(dir_ + "/" + module);
  struct Case {
    const char *title;
    std::vector<std::string> options;
    std::string summary;  // the launcher's line of the summary
    bool as_built;
  } cases[] = {{"stripped", {}, "  tool                 the launcher, stripped ", false},
               {"kept", {"--keep-debug"}, "  tool                 the launcher as built, with its debug information "
                                          "(--keep-debug) ", true}};
  for (const auto &c : cases) {
    std::string dest = dir_ + "/" + c.title;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, dest, "tool"});
    RunResult made = Assemble(args);
    ASSERT_EQ(made.status, 0) << c.title << ": " << made.command << "\n" << made.err;
    EXPECT_NE(made.out.find(c.summary), std::string::npos) << c.title << ": expected " << c.summary << " in\n" << made.out;
    std::string copy = ReadFile(dest + "/tool");
    if (c.as_built) {
      EXPECT_TRUE(copy == built) << c.title << ": " << dest << "/tool differs from " << PYLAUNCH_EXECUTABLE;
    } else {
      // What the ELF reader of the image tests finds in it is checked on an
      // installation of their own (assembled:ImageTest.*).
      EXPECT_LT(copy.size(), built.size()) << c.title;
      EXPECT_EQ(copy.compare(0, 4, "\x7f" "ELF"), 0) << c.title;
    }
    EXPECT_EQ(Mode(dest + "/tool"), 0755) << c.title;
    // So are the runtime's extension modules.
    EXPECT_TRUE(ReadFile(dest + "/lib/" + module) == (c.as_built ? module_built : module_stripped))
        << c.title << ": " << dest << "/lib/" << module << " is not the runtime's "
        << (c.as_built ? "as built" : "through strip --strip-debug");
    // The extension module binds to the runtime inside the copy.
    EXPECT_RUN(Launch(dest + "/tool", {dest + "/tool"}, {}), 0, "42\n", "");
  }

  // A strip that fails or is not there refuses, and leaves nothing behind:
  // never a launcher that was to be stripped with its debug information in.
  WriteFile(dir_ + "/failing-strip", "#!/bin/sh\necho 'no room left' >&2\nexit 1\n", 0755);
  struct Refused {
    std::string strip;
    std::string err;
  } refused[] = {
      {dir_ + "/failing-strip",
       "assemble.py: " + dir_ + "/failing-strip could not strip " PYLAUNCH_EXECUTABLE ": no room left\n"},
      {dir_ + "/no-such-strip",
       "assemble.py: " + dir_ + "/no-such-strip could not be run: [Errno 2] No such file or directory: '" + dir_ +
           "/no-such-strip'\n"},
  };
  MakeDirs(dir_ + "/out");
  for (const auto &r : refused) {
    RunResult made = Assemble({PYLAUNCH_EXECUTABLE, app, dir_ + "/out/dest", "tool"}, PYLAUNCH_PYTHON,
                              {"STRIP=" + r.strip});
    EXPECT_EQ(made.status, 1) << made.command;
    EXPECT_EQ(made.err, r.err) << made.command;
    EXPECT_EQ(Entries(dir_ + "/out"), std::vector<std::string>{}) << made.command;
  }
}

// Returns the members of a tar archive, one "name mode type" line each in
// the archive's order, then the set of their owners, names and times, the
// time keys of any pax header, and for gzip its header's time and flags.
std::string TarListing(const std::string &archive) {
  return RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c",
                    "import sys, tarfile\n"
                    "path = sys.argv[1]\n"
                    "with tarfile.open(path) as tar:\n"
                    "    members = tar.getmembers()\n"
                    "for m in members:\n"
                    "    print('%s %o %s' % (m.name, m.mode, 'dir' if m.isdir() else 'link' if m.issym() else 'file'))\n"
                    "print(sorted({(m.uid, m.gid, m.uname, m.gname, m.mtime) for m in members}))\n"
                    "print(sorted({k for m in members for k in m.pax_headers if k.endswith('time')}))\n"
                    "if path.endswith('.gz'):\n"
                    "    head = open(path, 'rb').read(10)\n"
                    "    print('gzip time', int.from_bytes(head[4:8], 'little'), 'flags', head[3])\n",
                    archive}, {}).out;
}

// Returns the "name mode type" lines of what is below dir, named below top,
// sorted by name, with top itself first.
std::string InstalledListing(const std::string &dir, const std::string &top) {
  return RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c",
                    "import os, stat, sys\n"
                    "dir, top = sys.argv[1:]\n"
                    "lines = []\n"
                    "for root, dirs, files in os.walk(dir):\n"
                    "    for e in dirs + files:\n"
                    "        full = os.path.join(root, e)\n"
                    "        st = os.lstat(full)\n"
                    "        kind = 'dir' if stat.S_ISDIR(st.st_mode) else 'link' if stat.S_ISLNK(st.st_mode) else 'file'\n"
                    "        lines.append((top + '/' + os.path.relpath(full, dir), stat.S_IMODE(st.st_mode), kind))\n"
                    "print('%s 755 dir' % top)\n"
                    "for line in sorted(lines):\n"
                    "    print('%s %o %s' % line)\n",
                    dir, top}, {}).out;
}

TEST_F(AssembleTest, ArchiveIsTheInstallationTheSameFromTheSameInputs) {
  // The archive is the packager's work, and xz takes most of a minute here:
  // once per runtime, where the launcher is linked for the glibc floor; its
  // run under another glibc and its other links are tested elsewhere.
  if (UnderOtherGlibc()) GTEST_SKIP() << "the archive does not depend on the glibc the launcher runs on";
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native")
    GTEST_SKIP() << "the archive does not depend on how the launcher is linked; the floor's build tests it";
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py", "import pkg\ndef init(): pass\ndef run(): print(pkg.answer())\n"},
                  {"pkg/__init__.py", "def answer():\n    return 'from the archive'\n"}});
  WriteFile(app + "/pkg/tool.sh", "#!/bin/sh\n", 0755);
  struct Case {
    std::string suffix;
    std::vector<std::string> env;
    std::string owners;  // the set of (uid, gid, uname, gname, mtime)
    std::string gzip;    // the gzip header's time and flags
    int runs;            // two: the second must give the same bytes
  } cases[] = {
      {".tar.gz", {"SOURCE_DATE_EPOCH=1700000000"}, "[(0, 0, '', '', 1700000000)]\n", "gzip time 0 flags 0\n", 2},
      // The tar stream is the same code whatever compresses it; xz itself
      // writes no time.
      {".tar.xz", {"SOURCE_DATE_EPOCH=1700000000"}, "[(0, 0, '', '', 1700000000)]\n", "", 1},
      // Without it, the fixed time: 1980-01-01 00:00:00 UTC.
      {".tar.gz", {}, "[(0, 0, '', '', 315532800)]\n", "gzip time 0 flags 0\n", 1},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string out = dir_ + "/out" + std::to_string(n++);
    std::vector<std::string> images;
    // Two runs a second apart, so that the files' own times differ.
    for (int run = 0; run < c.runs; run++) {
      std::string archive = out + "/tool" + std::to_string(run) + c.suffix;
      std::string dest = out + "/inst" + std::to_string(run);
      if (run) sleep(1);
      // xz takes its time over the whole standard library.
      RunResult made = Assemble({"--archive", archive, PYLAUNCH_EXECUTABLE, app, dest, "tool"}, PYLAUNCH_PYTHON, c.env,
                                {.timeout_seconds = 300});
      ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
      images.push_back(ReadFile(archive));
      EXPECT_EQ(Mode(archive), 0644) << archive;
      std::string listing = TarListing(archive);
      std::string expected = InstalledListing(dest, "tool") + c.owners + "[]\n" + c.gzip;
      EXPECT_EQ(listing, expected) << made.command << "\nexpected:\n" << expected << "got:\n" << listing;
    }
    if (c.runs == 2) {
      EXPECT_TRUE(images[0] == images[1]) << c.suffix << ": two runs gave different archives in " << out;
      EXPECT_EQ(Entries(out), (std::vector<std::string>{"inst0", "inst1", "tool0" + c.suffix, "tool1" + c.suffix}));
    }
    // Unpacked with tar, it runs; where tar has no xz to call (a minimal
    // root), the runtime's tarfile unpacks it instead.
    std::string unpacked = out + "/unpacked";
    MakeDirs(unpacked);
    RunResult tar = RunProgram(
        "/bin/sh",
        {"sh", "-c",
         "case \"$1\" in *.xz) command -v xz >/dev/null || exec \"$3\" -I -c 'import sys, tarfile; "
         "tarfile.open(sys.argv[1]).extractall(sys.argv[2], filter=\"fully_trusted\")' \"$1\" \"$2\";; esac; "
         "tar -xf \"$1\" -C \"$2\"",
         "sh", out + "/tool0" + c.suffix, unpacked, PYLAUNCH_PYTHON},
        {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(tar.status, 0) << tar.command << "\n" << tar.err;
    EXPECT_EQ(Entries(unpacked), std::vector<std::string>{"tool"});
    EXPECT_RUN(Launch(unpacked + "/tool/tool", {"tool"}, {"PATH=" + unpacked + "/tool"}), 0, "from the archive\n", "");
    EXPECT_EQ(Mode(unpacked + "/tool/lib/app.d/pkg/tool.sh"), 0755);
  }
}

TEST_F(AssembleTest, ArchiveRefusesWhatItCannotWriteAndLeavesNothingBehind) {
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py", "def init(): pass\ndef run(): pass\n"}});
  std::string out = dir_ + "/out";
  MakeDirs(out);
  WriteFile(out + "/taken.tar.gz", "someone's");
  struct Case {
    std::string archive;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {out + "/tool.zip", {}, out + "/tool.zip: an archive is named NAME.tar.gz or NAME.tar.xz"},
      {out + "/tool.tar", {}, out + "/tool.tar: an archive is named NAME.tar.gz or NAME.tar.xz"},
      {out + "/.tar.gz", {}, out + "/.tar.gz: an archive is named NAME.tar.gz or NAME.tar.xz"},
      {out + "/tool.tar.gz", {"SOURCE_DATE_EPOCH=yesterday"},
       "SOURCE_DATE_EPOCH=yesterday is not a number of seconds since 1970"},
      {out + "/taken.tar.gz", {}, out + "/taken.tar.gz exists; --force replaces it"},
      {out + "/dest/tool.tar.gz", {}, out + "/dest/tool.tar.gz is inside " + out + "/dest"},
  };
  for (const auto &c : cases) {
    RunResult r = Assemble({"--archive", c.archive, PYLAUNCH_EXECUTABLE, app, out + "/dest", "tool"}, PYLAUNCH_PYTHON,
                           c.env);
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.err, "assemble.py: " + c.err + "\n") << r.command;
    EXPECT_EQ(r.out, "") << r.command;
    EXPECT_EQ(Entries(out), std::vector<std::string>{"taken.tar.gz"}) << r.command;
  }
  EXPECT_EQ(ReadFile(out + "/taken.tar.gz"), "someone's");
}

// Checks a manifest (argv: DEST NAME FILE APP_DIR SITE) against the
// installation: every file, and every member of lib/library.zip and of a
// one file, listed with its SHA-256 and the origin that its name gives
// (the application's, a distribution's by its RECORD, the standard
// library's, ...), a system library with the Debian package that dpkg
// names. Prints each fault, then the origins and licences found.
const char kManifestCheck[] = R"(import hashlib, json, os, re, shutil, struct, subprocess, sys, sysconfig, zipfile
dest, name, manifest, app, site = sys.argv[1:6]
with open(manifest, "rb") as f:
    doc = json.load(f)
stdlib, dynload = sysconfig.get_paths()["stdlib"], sysconfig.get_config_var("DESTSHARED")
owners = {}
for info in sorted(e for e in os.listdir(site) if e.endswith(".dist-info")):
    with open(os.path.join(site, info, "METADATA")) as f:
        dist = "distribution:" + re.search(r"^Name: (.*)$", f.read(), re.M).group(1).lower()
    with open(os.path.join(site, info, "RECORD")) as f:
        owners.update((line.split(",")[0], dist) for line in f if line.strip())
listed = {}
def visit(components, prefix):
    for c in components:
        if c["type"] == "file":
            listed[prefix + c["name"]] = c
            visit(c.get("components", []), prefix + c["name"] + "/")
visit(doc["components"], "")
found = {}
for root, _, files in os.walk(dest):
    for entry in files:
        path = os.path.join(root, entry)
        rel = os.path.relpath(path, dest)
        with open(path, "rb") as f:
            data = found[rel] = f.read()
        if rel == name and data.endswith(b"PYLPAYLD"):
            _, count, start, _, at, size, _ = struct.unpack("<IIQQQQQ", data[-56:-8])
            index = data[at:at + size]
            for i in range(count):
                offset, length, _, name_at, name_length, _, _ = struct.unpack_from("<QQQIHBB", index, i * 32)
                member = index[count * 32 + name_at:count * 32 + name_at + name_length].decode()
                found[rel + "/" + member] = data[start + offset:start + offset + length]
        elif rel.endswith(".zip"):
            with zipfile.ZipFile(path) as z:
                found.update((rel + "/" + i.filename, z.read(i)) for i in z.infolist())
# What dpkg says of the system libraries' sources, under either name of a merged /usr.
sources = sorted({p["value"] for c in listed.values() for p in c["properties"] if p["name"] == "pylaunch:source"
                  and re.search(r"^/.*\.so(\.[0-9]+)*$", p["value"])})
owned = {}
if shutil.which("dpkg") and sources:
    asked = sources + ["/usr" + s for s in sources] + [s[4:] for s in sources if s.startswith("/usr/")]
    done = subprocess.run(["dpkg", "-S", *asked], capture_output=True, text=True, env={"LC_ALL": "C"})
    owned = dict(reversed(line.split(": ", 1)) for line in done.stdout.splitlines() if ": /" in line)
def debian(path):
    for asked in (path, "/usr" + path, path[4:]):
        if asked in owned:
            return "deb:" + owned[asked]
def expected(rel, props):
    tail = re.sub(r"^(lib|%s)/(library\.zip/)?(app\.d/)?" % re.escape(name), "", rel)
    source = tail[:-1] if tail.endswith(".pyc") else tail
    if rel == name:
        return "launcher", "launcher"
    if tail in ("library.dat", "__pylaunch__/libraries"):
        return "generated", None
    if tail == "library.zip":
        return "archive of the installation", None
    if tail.startswith(("pylaunch_", "__pylaunch__/importer", "__pylaunch__/files")):
        return "launcher module", "launcher"
    if os.path.isfile(os.path.join(app, source)):
        return "application", "application"
    if source in owners:
        return "distribution", owners[source]
    if os.path.isfile(os.path.join(stdlib, source)):
        return "standard library", "runtime"
    if os.path.isfile(os.path.join(dynload, tail)):
        return "runtime extension module", "runtime"
    if re.search(r"\.so(\.[0-9]+)*$", tail):
        return "system library", debian(props.get("pylaunch:source", ""))
    return "?", None
for rel in sorted(set(listed) - set(found)):
    print("listed, not in the installation:", rel)
origins = set()
for rel, data in sorted(found.items()):
    if rel not in listed:
        print("not listed:", rel)
        continue
    if listed[rel]["hashes"] != [{"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()}]:
        print("another hash:", rel)
    props = {}
    for p in listed[rel]["properties"]:
        props.setdefault(p["name"], p["value"])
    want = expected(rel, props)
    key = "pylaunch:debian-package" if want[0] == "system library" else "pylaunch:component"
    got = (props.get("pylaunch:origin"), props.get(key))
    if got != want:
        print("%s: %s, expected %s" % (rel, got, want))
    origins.add(got[0])
print("origins:", ", ".join(sorted(origins)))
for c in doc["components"]:
    if c["bom-ref"].startswith("distribution:"):
        print(c["name"], c["version"], c["purl"], json.dumps(c.get("licenses")))
)";

// --manifest: the account lists every file of each layout where the
// installation has it, with its hash and origin, and the distributions with
// the licences their metadata declares; two runs give the same bytes, and
// the summary is the one without it.
TEST_F(AssembleTest, ManifestAccountsForEveryFileInEveryLayout) {
  // The packager's work, once per runtime, as the archive's.
  if (UnderOtherGlibc()) GTEST_SKIP() << "the manifest does not depend on the glibc the launcher runs on";
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native")
    GTEST_SKIP() << "the manifest does not depend on how the launcher is linked; the floor's build tests it";
  const std::string site = dir_ + "/site", app = dir_ + "/src";
  WriteTree(site, {{"licensed/__init__.py", "NAME = 'licensed'\n"}, {"classified.py", "NAME = 'classified'\n"},
                   {"bare/__init__.py", "NAME = 'bare'\n"}, {"bare/data.txt", "data\n"}});
  WriteDistribution(site, "licensed", "1.0", "License-Expression: MIT\nLicense: MIT License\n",
                    {"licensed/__init__.py"});
  WriteDistribution(site, "classified", "2.0+local",
                    "License: BSD\nClassifier: License :: OSI Approved :: BSD License\n"
                    "Classifier: Programming Language :: Python\n",
                    {"classified.py"});
  WriteDistribution(site, "bare", "3.0", "", {"bare/__init__.py", "bare/data.txt"});
  WriteTree(app, {{"__startup__.py", "import bare, classified, greeting, licensed\ndef init(): pass\n"
                                     "def run(): print(greeting.TEXT)\n"},
                  {"greeting.py", "TEXT = 'hello'\n"}});
  const std::string licences =
      "bare 3.0 pkg:pypi/bare@3.0 null\n"
      "classified 2.0+local pkg:pypi/classified@2.0%2Blocal [{\"license\": {\"name\": \"BSD\", \"acknowledgement\": "
      "\"declared\"}}, {\"license\": {\"name\": \"License :: OSI Approved :: BSD License\", \"acknowledgement\": "
      "\"declared\"}}]\n"
      "licensed 1.0 pkg:pypi/licensed@1.0 [{\"expression\": \"MIT\", \"acknowledgement\": \"declared\"}]\n";
  struct Case {
    std::string layout;
    std::vector<std::string> options;
    std::string origins;
  } cases[] = {
      {"default", {"--bundle-libraries"},
       "application, distribution, generated, launcher, launcher module, runtime extension module, standard library, "
       "system library"},
      {"archive", {},
       "application, archive of the installation, distribution, generated, launcher, launcher module, runtime "
       "extension module, standard library"},
      {"onefile", {},
       "application, distribution, generated, launcher, launcher module, runtime extension module, standard library"},
  };
  std::string first, first_summary;
  for (const auto &c : cases) {
    // The default layout twice, the second time into another DEST.
    for (int run = 0; run < (c.layout == "default" ? 2 : 1); run++) {
      const std::string dest = dir_ + "/" + c.layout + std::to_string(run), manifest = dest + ".json";
      std::vector<std::string> args = {"--layout", c.layout, "--site-packages", site, "--manifest", manifest};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, dest, "tool"});
      RunResult made = Assemble(args);
      ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
      EXPECT_EQ(Mode(manifest), 0644) << manifest;
      RunResult check = RunProgram(PYLAUNCH_PYTHON, {PYLAUNCH_PYTHON, "-I", "-c", kManifestCheck, dest, "tool",
                                                     manifest, app, site}, {"PATH=/usr/bin:/bin"});
      EXPECT_EQ(check.status, 0) << check.command << "\n" << check.err;
      EXPECT_EQ(check.out, "origins: " + c.origins + "\n" + licences) << made.command << "\nchecked with " << check.command;
      if (c.layout != "default") continue;
      if (run == 0) {
        first = ReadFile(manifest);
        first_summary = Replaced(made.out, dest, "DEST");
      } else {
        EXPECT_TRUE(ReadFile(manifest) == first) << "two runs gave different manifests: " << dir_ << "/default*.json";
      }
    }
  }
  // The summary says nothing of it.
  RunResult plain = Assemble({"--site-packages", site, "--bundle-libraries", PYLAUNCH_EXECUTABLE, app,
                              dir_ + "/plain", "tool"});
  ASSERT_EQ(plain.status, 0) << plain.command << "\n" << plain.err;
  EXPECT_EQ(Replaced(plain.out, dir_ + "/plain", "DEST"), first_summary);
  // Refused before anything is written: a FILE in DEST, or one that is there.
  for (const auto &[manifest, err] : std::vector<std::pair<std::string, std::string>>{
           {dir_ + "/new/x.json", dir_ + "/new/x.json is inside " + dir_ + "/new"},
           {dir_ + "/default0.json", dir_ + "/default0.json exists; --force replaces it"}}) {
    EXPECT_RUN(Assemble({"--manifest", manifest, PYLAUNCH_EXECUTABLE, app, dir_ + "/new", "tool"}), 1, "",
               "assemble.py: " + err + "\n");
    EXPECT_EQ(Entries(dir_ + "/new"), std::vector<std::string>{"<none>"});
  }
}

// --only-used: the installation holds what the startup reaches, a module
// that a distribution imports lazily and the distribution found from its
// module among them; a module left out is named at run time, and --check
// refuses an installation whose run imports one.
TEST_F(AssembleTest, OnlyUsedShipsWhatTheStartupReaches) {
  std::string site = dir_ + "/site";
  WriteTree(site, {{"greet/__init__.py", "def hello():\n    from greet import words\n    return words.TEXT\n"},
                   {"greet/words.py", "TEXT = 'hello from a lazy import'\n"},
                   {"unused/__init__.py", ""}});
  WriteDistribution(site, "greet", "1.0", "", {"greet/__init__.py", "greet/words.py"});
  WriteDistribution(site, "unused", "1.0", "", {"unused/__init__.py"});
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
                   "import importlib, importlib.metadata, sys\n"
                   "def init(): pass\n"
                   "def run():\n"
                   "    import greet\n"
                   "    print(greet.hello(), importlib.metadata.version('greet'))\n"
                   "    if sys.argv[1:]:\n"
                   "        importlib.import_module(sys.argv[1])\n"}});
  RunResult made = Assemble({"--only-used", "--site-packages", site, PYLAUNCH_EXECUTABLE, app, dir_ + "/inst", "tool"});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  EXPECT_NE(made.out.find("  only the modules used: shipped "), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("  distributions: greet 1.0\n"), std::string::npos) << made.out;
  std::vector<std::string> app_entries = Entries(dir_ + "/inst/lib/app.d");
  EXPECT_EQ(app_entries, (std::vector<std::string>{"__startup__.pyc", "greet", "greet-1.0.dist-info"}));
  EXPECT_EQ(Entries(dir_ + "/inst/lib/xmlrpc"), std::vector<std::string>{"<none>"});
  EXPECT_RUN(RunProgram(dir_ + "/inst/tool", {"tool"}, {}), 0, "hello from a lazy import 1.0\n", "");

  RunResult left = RunProgram(dir_ + "/inst/tool", {"tool", "xmlrpc.client"}, {});
  EXPECT_NE(left.status, 0) << left.command;
  const std::string hint = ": the packager left out the module xmlrpc (--only-used); --include xmlrpc brings it\n";
  EXPECT_TRUE(left.err.size() > hint.size() && left.err.compare(left.err.size() - hint.size(), hint.size(), hint) == 0)
      << left.command << "\nexpected the error to end with" << hint << "got: " << left.err;
  // From 3.15 the runtime names a missing module of its own as such.
  const std::string missing = left.err.find("Standard library module") != std::string::npos
                                  ? "Standard library module 'xmlrpc' was not found"
                                  : "No module named 'xmlrpc'";
  EXPECT_NE(left.err.find("ModuleNotFoundError: " + missing + "\n"), std::string::npos) << left.err;

  // The refusal shows the traceback, naming the files after DEST.
  RunResult checked = Assemble({"--only-used", "--site-packages", site, "--check", "xmlrpc.client", PYLAUNCH_EXECUTABLE,
                                app, dir_ + "/checked", "tool"});
  const std::string head = "assemble.py: --check xmlrpc.client: the run ended with ModuleNotFoundError: " + missing +
                           "; --include xmlrpc would bring it (status 255):\n"
                           "assemble.py:   Traceback (most recent call last):\n"
                           "assemble.py:     File \"" + dir_ + "/checked/lib/app.d/__startup__.py\", line 7, in run\n";
  const std::string tail = "\nassemble.py:   ModuleNotFoundError: " + missing + "\n";
  EXPECT_EQ(checked.status, 1) << checked.command;
  EXPECT_TRUE(checked.err.rfind(head, 0) == 0 && checked.err.size() > head.size() + tail.size() &&
              checked.err.compare(checked.err.size() - tail.size(), tail.size(), tail) == 0)
      << checked.command << "\nexpected the refusal to start with\n" << head << "and to end with" << tail
      << "got:\n" << checked.err;
  EXPECT_EQ(Entries(dir_ + "/checked"), std::vector<std::string>{"<none>"});
  RunResult included = Assemble({"--only-used", "--include", "xmlrpc", "--site-packages", site, "--check",
                                 "xmlrpc.client", PYLAUNCH_EXECUTABLE, app, dir_ + "/included", "tool"});
  EXPECT_EQ(included.status, 0) << included.command << "\n" << included.err;

  // The same hint from a one file, which reads its list from its payload.
  RunResult one = Assemble({"--only-used", "--layout", "onefile", "--site-packages", site, PYLAUNCH_EXECUTABLE, app,
                            dir_ + "/one", "tool"});
  ASSERT_EQ(one.status, 0) << one.command << "\n" << one.err;
  RunResult one_left = RunProgram(dir_ + "/one/tool", {"tool", "xmlrpc.client"}, {});
  EXPECT_EQ(one_left.status, left.status) << one_left.command;
  EXPECT_EQ(Replaced(one_left.err, dir_ + "/one/tool", dir_ + "/inst/lib"), left.err) << one_left.command;
}

// --check runs a copy of the installation: nothing it writes reaches DEST or
// the archive, and no process that it starts outlives it, whatever session
// it is in and whatever it keeps open. Its arguments are checked first, and
// a run that ends with any traceback refuses the assembly, showing it.
TEST_F(AssembleTest, CheckRunsACopyAndEndsEveryProcessItStarts) {
  if (UnderOtherGlibc()) GTEST_SKIP() << "the assembler's checks run the launcher on the machine's own glibc";
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
                   "import os, subprocess, sys, time\n"
                   "def init(): pass\n"
                   "def run():\n"
                   "    what = sys.argv[1]\n"
                   "    if what == 'helpers':\n"
                   "        # In sessions of their own: one keeps standard error open.\n"
                   "        closed = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                   "        for streams in ({}, closed):\n"
                   "            subprocess.Popen([sys.executable, 'sleep', sys.argv[2]], start_new_session=True, **streams)\n"
                   "        while len(open(sys.argv[2]).read().split()) < 2:\n"
                   "            time.sleep(0.01)\n"
                   "    elif what == 'sleep':\n"
                   "        open(sys.argv[2], 'a').write('%d\\n' % os.getpid())\n"
                   "        time.sleep(100)\n"
                   "    elif what == 'settings':\n"
                   "        open(os.path.join(os.path.dirname(__file__), 'settings.ini'), 'w').write('made')\n"
                   "    elif what == '--version':\n"
                   "        print('1.0')\n"
                   "    else:\n"
                   "        {}[what]\n"}});
  const std::string pids = dir_ + "/pids";
  WriteFile(pids, "");
  RunResult made = Assemble({"--check", "helpers " + pids, "--check", "settings", "--check", "--version", "--archive",
                             dir_ + "/tool.tar.gz", PYLAUNCH_EXECUTABLE, app, dir_ + "/inst", "tool"});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  std::string alive;
  for (size_t at = 0, end; (end = ReadFile(pids).find('\n', at)) != std::string::npos; at = end + 1) {
    pid_t pid = static_cast<pid_t>(std::stol(ReadFile(pids).substr(at, end - at)));
    if (kill(pid, 0) == 0) {
      alive += " " + std::to_string(pid);
      kill(pid, SIGKILL);
    }
  }
  EXPECT_EQ(ReadFile(pids).size() >= 4 ? alive : "no helpers", "") << made.command << "\nhelpers still running:" << alive;
  EXPECT_EQ(Entries(dir_ + "/inst/lib/app.d"), std::vector<std::string>{"__startup__.pyc"});
  RunResult listed = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c",
                                "import sys, tarfile\nprint(sum(n.endswith('settings.ini') for n in "
                                "tarfile.open(sys.argv[1]).getnames()))\n", dir_ + "/tool.tar.gz"}, {});
  EXPECT_EQ(listed.out, "0\n") << listed.command << "\n" << listed.err;
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"inst", "pids", "src", "tool.tar.gz"}));

  // Refused: ARGS that do not split, before anything is built; a run that
  // ends with a traceback, which the refusal shows.
  RunResult quoted = Assemble({"--check", "'open", PYLAUNCH_EXECUTABLE, app, dir_ + "/quoted", "tool"});
  EXPECT_RUN(quoted, 1, "", "assemble.py: --check 'open: no closing quotation (ARGS is split as a shell splits it)\n");
  RunResult failed = Assemble({"--check=k", PYLAUNCH_EXECUTABLE, app, dir_ + "/failed", "tool"});
  EXPECT_EQ(failed.status, 1) << failed.command;
  EXPECT_EQ(failed.err, "assemble.py: --check k: the run ended with KeyError: 'k' (status 255):\n"
                        "assemble.py:   Traceback (most recent call last):\n"
                        "assemble.py:     File \"" + dir_ + "/failed/lib/app.d/__startup__.py\", line 20, in run\n"
                        "assemble.py:   KeyError: 'k'\n") << failed.command;
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"inst", "pids", "src", "tool.tar.gz"}));
}

// Before it reports success, the assembler loads the entry point inside the
// finished installation, in every layout, calling nothing; one that cannot
// load refuses the assembly in one line, naming what is missing and the
// --include that brings it, or the error. What a module writes while it is
// imported does not reach DEST.
TEST_F(AssembleTest, EntryPointThatCannotLoadIsRefused) {
  if (UnderOtherGlibc()) GTEST_SKIP() << "the assembler's checks run the launcher on the machine's own glibc";
  std::string site = dir_ + "/site";
  WriteTree(site, {{"tool/__init__.py", ""},
                   {"tool/cli.py", "import os\n"
                                   "open(os.path.join(os.path.dirname(__file__), 'cache.txt'), 'w').write('made')\n"
                                   "def main():\n    print('ran')\n"},
                   });
  WriteDistribution(site, "tool", "1.0", "", {"tool/__init__.py", "tool/cli.py"},
                    {{"entry_points.txt", "[console_scripts]\ntool = tool.cli:main\n"}});
  WriteTree(dir_ + "/missing", {{"__startup__.py", "import nosuch\ndef init(): pass\ndef run(): pass\n"}});
  WriteTree(dir_ + "/made", {{"__startup__.py", "import importlib\n"
                                                "importlib.import_module('.'.join(['xmlrpc', 'client']))\n"
                                                "def init(): pass\ndef run(): pass\n"}});
  const std::string missing = ": ModuleNotFoundError: No module named 'nosuch'";
  struct Case {
    std::vector<std::string> options;
    std::string app;
    std::string err;  // "" when it is made
  } cases[] = {
      {{}, "missing", "the application's __startup__ does not load" + missing + " (lib/app.d/__startup__.py, line 1)"},
      {{"--layout", "archive"}, "missing",
       "the application's __startup__ does not load" + missing + " (lib/library.zip/__startup__.py, line 1)"},
      // In the directory form that is then packed into the file.
      {{"--layout", "onefile"}, "missing",
       "the application's __startup__ does not load" + missing + " (lib/app.d/__startup__.py, line 1)"},
      {{"--no-load-check"}, "missing", ""},
      // A module that the walk could not see, left out.
      {{"--only-used"}, "made",
       "the application's __startup__ does not load: ModuleNotFoundError: No module named 'xmlrpc' "
       "(lib/app.d/__startup__.py, line 2); --include xmlrpc brings it"},
      {{"--site-packages", site, "--entry-point", "tool"}, "-", ""},
      // Refused before anything is written.
      {{"--site-packages", site, "--entry-point", "nosuchmodule:main"}, "-",
       "the entry point nosuchmodule:main names the module nosuchmodule, which nothing included provides "
       "(neither the application, the distributions taken from the sites nor the runtime)"},
  };
  int at = 0;
  for (const Case &c : cases) {
    std::string dest = dir_ + "/dest" + std::to_string(at++);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, c.app == "-" ? "-" : dir_ + "/" + c.app, dest, "tool"});
    RunResult r = Assemble(args);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
      EXPECT_EQ(Entries(dest + "/lib/app.d/tool"), (c.app == "-" ? std::vector<std::string>{"__init__.pyc", "cli.pyc"}
                                                               : std::vector<std::string>{"<none>"}))
          << r.command;
    } else {
      EXPECT_RUN(r, 1, "", "assemble.py: " + c.err + "\n");
      EXPECT_EQ(Entries(dest), std::vector<std::string>{"<none>"}) << r.command;
    }
  }
  EXPECT_RUN(RunProgram(dir_ + "/dest5/tool", {"tool"}, {}), 0, "ran\n", "");
  // Nothing of the checks' own is left beside DEST.
  std::vector<std::string> left = Entries(dir_);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string &e) { return e[0] == '.'; }), 0)
      << left.size();
}

// One-file installations: the launcher with the installation after it.
class OnefileTest : public AssembleTest {
 protected:
  // Makes a one-file installation of app (with the extra options) in dest
  // and returns the path of its one file, or "" after a failure.
  std::string MakeOnefile(const std::vector<std::string> &options, const std::string &app, const std::string &dest,
                          const std::string &name = "tool") {
    std::vector<std::string> args = {"--layout", "onefile"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, dest, name});
    RunResult made = Assemble(args);
    EXPECT_EQ(made.status, 0) << made.command << "\n" << made.err;
    EXPECT_EQ(Entries(dest), std::vector<std::string>{name}) << made.command;
    return made.status == 0 ? dest + "/" + name : "";
  }

  // An application with package data, metadata and a distribution whose
  // extension module needs a shared library it carries (as a wheel's
  // *.libs), in dir_/src and dir_/site.
  void WriteThirdPartyApplication() {
    const std::string suffix = Suffix();
    std::string site = dir_ + "/site";
    WriteTree(site, {{"carrier/__init__.py", "from . import _speed\n"}, {"carrier/table.txt", "a table\n"}});
    MakeDirs(site + "/carrier.libs");
    ASSERT_NO_FATAL_FAILURE(CompileShared("long twice_of(long v) { return 2 * v; }\n",
                                          site + "/carrier.libs/libcarried.so.1", {"-Wl,-soname,libcarried.so.1"}));
    ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule("return PyLong_FromLong(twice_of(v));", "long twice_of(long);\n"),
                                          site + "/carrier/_speed" + suffix,
                                          {site + "/carrier.libs/libcarried.so.1", "-Wl,-rpath,$ORIGIN/../carrier.libs"}));
    WriteDistribution(site, "carrier", "3.1", "",
                      {"carrier/__init__.py", "carrier/_speed" + suffix, "carrier/table.txt",
                       "carrier.libs/libcarried.so.1"},
                      {{"entry_points.txt", "[demo.plugins]\ngreet = carrier:hello\n"}});
    WriteTree(dir_ + "/src",
              {{"__startup__.py",
                "import importlib.metadata as md, importlib.resources, os, pkgutil, sys, traceback\n"
                "import json, math, carrier, pkg\n"
                "def init(): pass\n"
                "def run():\n"
                "    top = os.path.dirname(sys.executable)\n"
                "    print(carrier._speed.twice(21), json.dumps({'d': math.isqrt(99)}))\n"
                "    for m in (pkg, carrier, carrier._speed, json, os):\n"
                "        print(m.__name__, m.__file__, m.__spec__.origin == m.__file__, m.__spec__.has_location)\n"
                "    print(importlib.resources.files('pkg').joinpath('data/greeting.txt').read_text(), end='')\n"
                "    print(sorted(p.name for p in importlib.resources.files('pkg').iterdir()))\n"
                "    print([m.name for m in pkgutil.iter_modules(pkg.__path__)], [m.name for m in pkgutil.iter_modules(carrier.__path__)])\n"
                "    print(pkgutil.get_data('carrier', 'table.txt'))\n"
                "    print(md.version('carrier'), [e.value for e in md.entry_points(group='demo.plugins')])\n"
                "    try:\n"
                "        pkg.fail()\n"
                "    except ZeroDivisionError as e:\n"
                "        print(traceback.extract_tb(e.__traceback__)[-1].filename)\n"
                "    here = os.path.dirname(pkg.__file__)\n"
                "    for look in (lambda: open(os.path.join(here, 'data', 'missing.txt')), lambda: os.listdir(here + '/none')):\n"
                "        try:\n"
                "            look()\n"
                "        except FileNotFoundError as e:\n"
                "            print(e)\n"},
               {"pkg/__init__.py", "def fail():\n    return 1 / 0\n"},
               {"pkg/mod.py", ""},
               {"pkg/sub/__init__.py", ""},
               {"pkg/data/greeting.txt", "hello, data\n"}});
  }
};

TEST_F(OnefileTest, RunsMovedWithTheOutputOfItsDirectoryInstallation) {
  SKIP_UNDER_OTHER_GLIBC("extension modules built on this machine");
  ASSERT_NO_FATAL_FAILURE(WriteThirdPartyApplication());
  struct Case {
    const char *title;
    std::string app;
    std::vector<std::string> options;
    std::vector<std::string> args;
  } cases[] = {
      {"hello example", PYLAUNCH_SOURCE_DIR "/examples/hello", {}, {"one", "two"}},
      {"third-party extension module", dir_ + "/src", {"--site-packages", dir_ + "/site"}, {}},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string at = dir_ + "/case" + std::to_string(n++);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, c.app, at + "/dir", "tool"});
    RunResult made = Assemble(args);
    ASSERT_EQ(made.status, 0) << c.title << ": " << made.command << "\n" << made.err;
    std::string one = MakeOnefile(c.options, c.app, at + "/one");
    ASSERT_NE(one, "") << c.title;
    // Moved and renamed, started through PATH.
    MakeDirs(at + "/elsewhere");
    ASSERT_EQ(rename(one.c_str(), (at + "/elsewhere/renamed").c_str()), 0);
    std::vector<std::string> dir_argv = {"tool"}, one_argv = {"renamed"};
    dir_argv.insert(dir_argv.end(), c.args.begin(), c.args.end());
    one_argv.insert(one_argv.end(), c.args.begin(), c.args.end());
    RunResult dir_run = Launch(at + "/dir/tool", dir_argv, {"PATH=" + at + "/dir"});
    RunResult one_run = Launch(at + "/elsewhere/renamed", one_argv, {"PATH=" + at + "/elsewhere"});
    ASSERT_EQ(dir_run.status, 0) << c.title << ": " << dir_run.command << "\n" << dir_run.err;
    // The directory installation's lib/ is the one file's own path.
    std::string expected = Replaced(Replaced(dir_run.out, at + "/dir/lib", at + "/elsewhere/renamed"), "\"tool\"", "\"renamed\"");
    EXPECT_RUN(one_run, 0, expected, "");
  }
}

// importlib.metadata and pkg_resources answer from inside the file as from
// a directory installation, for each kind of distribution: a .dist-info
// directory, an .egg-info directory and an .egg-info file (as Debian
// installs many); distributions pickle, as worker pools send them. Data
// directories without __init__.py are namespace packages with data.
TEST_F(OnefileTest, MetadataAnswersAsInItsDirectoryInstallation) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules that pkg_resources imports");
  std::string site = dir_ + "/site";
  WriteTree(site, {{"alpha/__init__.py", ""}, {"beta/__init__.py", ""}, {"beta/data.txt", "b\n"}, {"beta/templates/t.txt", "t\n"}, {"gamma.py", ""},
                   {"beta-2.0.egg-info/PKG-INFO", "Metadata-Version: 1.1\nName: beta\nVersion: 2.0\nSummary: b\n"},
                   {"beta-2.0.egg-info/requires.txt", "gamma>=1\n\n[extra]\nalpha\n"},
                   {"beta-2.0.egg-info/entry_points.txt", "[demo.plugins]\nb = beta:run\n"},
                   {"beta-2.0.egg-info/top_level.txt", "beta\n"},
                   {"beta-2.0.egg-info/installed-files.txt", "../beta/__init__.py\n../beta/data.txt\nPKG-INFO\n"},
                   {"beta-2.0.egg-info/SOURCES.txt", "beta/__init__.py\nbeta/data.txt\nbeta/templates/t.txt\nbeta.egg-info/PKG-INFO\n"},
                   {"gamma-3.0.egg-info", "Metadata-Version: 1.1\nName: gamma\nVersion: 3.0\nSummary: g\n"}});
  WriteDistribution(site, "alpha", "1.0", "Requires-Dist: beta\nRequires-Dist: gamma ; extra == 'x'\n",
                    {"alpha/__init__.py"}, {{"entry_points.txt", "[console_scripts]\nalpha = alpha:main\n"}});
  WriteTree(dir_ + "/src",
            {{"__startup__.py",
              "import importlib.metadata as md, pickle, alpha, beta, gamma\n"
              "try:\n"
              "    import pkg_resources\n"
              "except ImportError:\n"
              "    pkg_resources = None\n"
              "def init(): pass\n"
              "def run():\n"
              "    mine = ('alpha', 'beta', 'gamma')\n"
              "    print(sorted((d.metadata['Name'], d.version) for d in md.distributions()))\n"
              "    print(sorted((e.group, e.name, e.value) for g in ('demo.plugins', 'console_scripts') for e in md.entry_points(group=g) if e.module in mine))\n"
              "    print({k: v for k, v in md.packages_distributions().items() if k in mine})\n"
              "    for name in mine:\n"
              "        d = md.distribution(name)\n"
              "        print(name, md.version(name), md.metadata(name).items(), md.requires(name))\n"
              "        print(d.read_text('top_level.txt'), None if d.files is None else sorted(str(f) for f in d.files))\n"
              "        print([f.read_text() for f in d.files or () if f.name == 'data.txt'])\n"
              "        print(pickle.loads(pickle.dumps(d)).metadata['Name'], d._path.name)\n"
              "    if pkg_resources is not None:\n"
              "        print(sorted(str(d) for d in pkg_resources.working_set if d.project_name in mine))\n"
              "        for name in mine:\n"
              "            d = pkg_resources.get_distribution(name)\n"
              "            print(d.project_name, d.version, d.requires(), d.has_metadata('PKG-INFO'), sorted(d.get_entry_map()))\n"
              "        print(pkg_resources.resource_string('beta', 'data.txt'))\n"
              "    import importlib.resources as resources, assets, beta.templates\n"
              "    for m in (assets, beta.templates):\n"
              "        print(m.__name__, type(m.__path__).__name__, len(m.__path__), m.__spec__.origin, m.__file__)\n"
              "        print(sorted((p.name, p.read_text()) for p in resources.files(m.__name__).iterdir()))\n"},
             {"assets/a.txt", "a\n"}});
  // pkg_resources where the runtime has it, from its own directory.
  std::vector<std::string> options = {"--site-packages", site};
  RunResult where = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c",
                               "import os, pkg_resources; print(os.path.dirname(os.path.dirname(pkg_resources.__file__)))"}, {});
  if (where.status == 0) options.insert(options.end(), {"--site-packages", Replaced(where.out, "\n", "")});
  options.push_back("--only-used");
  std::vector<std::string> args = options;
  args.insert(args.end(), {PYLAUNCH_EXECUTABLE, dir_ + "/src", dir_ + "/dir", "tool"});
  RunResult made = Assemble(args);
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  std::string one = MakeOnefile(options, dir_ + "/src", dir_ + "/one");
  ASSERT_NE(one, "");
  RunResult dir_run = Launch(dir_ + "/dir/tool", {"tool"}, {});
  ASSERT_EQ(dir_run.status, 0) << dir_run.command << "\n" << dir_run.err;
  EXPECT_NE(dir_run.out.find("('gamma', '3.0')"), std::string::npos) << dir_run.out;
  if (where.status == 0) {
    EXPECT_NE(dir_run.out.find("['alpha 1.0', 'beta 2.0', 'gamma 3.0']"), std::string::npos) << dir_run.out;
  }
  EXPECT_RUN(Launch(one, {"tool"}, {}), 0, dir_run.out, "");
}

// Below the one file's path its installation's files read as in its
// directory installation, through each of the runtime's ways to a file,
// C code's included (OpenSSL's CA file, a library that ctypes loads), and
// nothing below it can be made, changed or removed.
TEST_F(OnefileTest, FilesBelowItReadAsInItsDirectoryInstallation) {
  SKIP_UNDER_OTHER_GLIBC("a shared library built on this machine");
  const std::string ca = "/etc/ssl/certs/ca-certificates.crt";
  std::string app = dir_ + "/src";
  WriteTree(app, {{"pkg/__init__.py", ""}, {"pkg/data/a.txt", "alpha\n"}, {"pkg/data/sub/b.txt", "beta\n"},
                  {"pkg/ca.pem", access(ca.c_str(), R_OK) == 0 ? ReadFile(ca) : ""}});
  ASSERT_NO_FATAL_FAILURE(CompileShared("long twice(long v) { return 2 * v; }\n", app + "/pkg/libtwice.so", {}));
  WriteTree(app, {{"__startup__.py",
                   "import ctypes, glob, io, os, pathlib, ssl, sys\n"
                   "import importlib.resources as resources, pkg\n"
                   "def init(): pass\n"
                   "here = os.path.dirname(pkg.__file__)\n"
                   "data = os.path.join(here, 'data')\n"
                   "def shown(v):\n"
                   "    return repr(v).replace(here, 'HERE')\n"
                   "def opened(path):\n"
                   "    fd = os.open(path, os.O_RDONLY)\n"
                   "    try:\n"
                   "        return os.read(fd, 100), os.fstat(fd).st_size\n"
                   "    finally:\n"
                   "        os.close(fd)\n"
                   "def walked():\n"
                   "    return [(r, sorted(d), sorted(f)) for r, d, f in os.walk(data)]\n"
                   "def as_file():\n"
                   "    with resources.as_file(resources.files('pkg') / 'data' / 'a.txt') as p:\n"
                   "        return str(p), p.read_text()\n"
                   "def certificates():\n"
                   "    if not os.path.getsize(here + '/ca.pem'):\n"
                   "        return 'no CA file here'\n"
                   "    c = ssl.create_default_context(cafile=here + '/ca.pem')\n"
                   "    c.load_verify_locations(here + '/ca.pem')\n"
                   "    return c.cert_store_stats()['x509_ca'] > 0\n"
                   "READS = [\n"
                   "    lambda: open(data + '/a.txt').read(),\n"
                   "    lambda: io.open(data + '/a.txt', 'rb').read(),\n"
                   "    lambda: open(data + '/a.txt').name,\n"
                   "    lambda: opened(data + '/sub/b.txt'),\n"
                   "    lambda: (os.stat(data + '/a.txt').st_size, oct(os.lstat(data).st_mode)[:4]),\n"
                   "    lambda: (os.access(data + '/a.txt', os.R_OK), os.access(data, os.X_OK), os.access(data + '/no', os.F_OK)),\n"
                   "    lambda: (os.path.exists(data), os.path.isfile(data + '/a.txt'), os.path.isdir(data), os.path.getsize(data + '/sub/b.txt')),\n"
                   "    lambda: (sorted(os.listdir(data)), sorted((e.name, e.is_dir()) for e in os.scandir(data))),\n"
                   "    walked,\n"
                   "    lambda: sorted(glob.glob(here + '/**/*.txt', recursive=True)),\n"
                   "    lambda: sorted(str(p) for p in pathlib.Path(data).rglob('*')),\n"
                   "    lambda: (pathlib.Path(data, 'a.txt').read_text(), pathlib.Path(data).is_dir()),\n"
                   "    as_file,\n"
                   "    certificates,\n"
                   "    lambda: ctypes.CDLL(here + '/libtwice.so').twice(21),\n"
                   "    lambda: open(data + '/missing.txt'),\n"
                   "    lambda: os.stat(data + '/missing.txt'),\n"
                   "    lambda: os.listdir(data + '/a.txt'),\n"
                   "]\n"
                   "CHANGES = [\n"
                   "    lambda: open(data + '/new.txt', 'w'),\n"
                   "    lambda: open(data + '/a.txt', 'a'),\n"
                   "    lambda: os.open(data + '/a.txt', os.O_RDWR),\n"
                   "    lambda: os.mkdir(data + '/new'),\n"
                   "    lambda: os.makedirs(data + '/new/deeper'),\n"
                   "    lambda: os.rename(data + '/a.txt', data + '/c.txt'),\n"
                   "    lambda: os.remove(data + '/a.txt'),\n"
                   "    lambda: os.rmdir(data + '/sub'),\n"
                   "    lambda: os.chmod(data + '/a.txt', 0o600),\n"
                   "    lambda: pathlib.Path(data, 'new.txt').touch(),\n"
                   "]\n"
                   "def run():\n"
                   "    for n, check in enumerate(READS if sys.argv[1:] != ['change'] else CHANGES):\n"
                   "        try:\n"
                   "            print(n, shown(check()))\n"
                   "        except OSError as e:\n"
                   "            print(n, type(e).__name__, e.errno, shown(e.filename))\n"}});
  RunResult made = Assemble({PYLAUNCH_EXECUTABLE, app, dir_ + "/dir", "tool"});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  std::string one = MakeOnefile({}, app, dir_ + "/one");
  ASSERT_NE(one, "");
  RunResult dir_run = Launch(dir_ + "/dir/tool", {"tool"}, {});
  ASSERT_EQ(dir_run.status, 0) << dir_run.command << "\n" << dir_run.err;
  EXPECT_NE(dir_run.out.find("14 42\n"), std::string::npos) << dir_run.out;
  // The leak checker finds two allocations of the runtime's own (an import
  // lock and a list's buffer) unreachable after this run's ssl and ctypes;
  // the other one-file tests check for leaks.
  const std::vector<std::string> env = {PYLAUNCH_SANITIZE ? "ASAN_OPTIONS=detect_leaks=0" : "ASAN_OPTIONS="};
  EXPECT_RUN(Launch(one, {"tool"}, env), 0, dir_run.out, "");
  EXPECT_RUN(Launch(one, {"tool", "change"}, env), 0,
             "0 OSError 30 'HERE/data/new.txt'\n"
             "1 OSError 30 'HERE/data/a.txt'\n"
             "2 OSError 30 'HERE/data/a.txt'\n"
             "3 OSError 30 'HERE/data/new'\n"
             "4 OSError 30 'HERE/data/new'\n"
             "5 OSError 30 'HERE/data/a.txt'\n"
             "6 OSError 30 'HERE/data/a.txt'\n"
             "7 OSError 30 'HERE/data/sub'\n"
             "8 OSError 30 'HERE/data/a.txt'\n"
             "9 OSError 30 PosixPath('HERE/data/new.txt')\n",
             "");
  EXPECT_EQ(Entries(dir_ + "/one"), std::vector<std::string>{"tool"});
}

TEST_F(OnefileTest, RunsWithNothingWritableAndWritesNothing) {
  SKIP_UNDER_OTHER_GLIBC("extension modules built on this machine");
  if (geteuid() != 0 || access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "needs root (a mount namespace of its own) and strace";
  std::string one = MakeOnefile({}, PYLAUNCH_SOURCE_DIR "/examples/hello", dir_ + "/one");
  ASSERT_NE(one, "");
  // Every mount read-only inside the namespace (nothing may be open for
  // writing then); strace reports on the standard error stream.
  RunResult r = RunProgram(
      "/usr/bin/unshare",
      {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
       "findmnt -rn -o TARGET | while read -r m; do mount -o remount,bind,ro \"$m\" 2>/dev/null; done; "
       "if (: > \"$1.probe\") 2>/dev/null; then echo writable; exit 1; fi; "
       "exec /usr/bin/strace -f -qq -e trace=%file,memfd_create \"$1\" x",
       "sh", one},
      // LeakSanitizer cannot run under ptrace; the other sanitizers can.
      {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"}, {.timeout_seconds = 120});
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("Hello from a packaged application"), std::string::npos) << r.command << "\n" << r.out << r.err;
  const std::string &calls = r.err;
  EXPECT_NE(calls.find("memfd_create("), std::string::npos) << calls;
  // No file is made, changed, opened for writing or removed.
  for (const char *sign : {"O_WRONLY", "O_RDWR", "O_CREAT", "mkdir", "unlink", "rename", "symlink", "truncate",
                           "chmod", "utime"})
    EXPECT_EQ(calls.find(sign), std::string::npos) << sign << " in:\n" << calls;
}

// Returns the file image f as tool (argv, the file's path appended) rewrites
// it in place.
std::string Rewritten(const std::string &tool, std::vector<std::string> argv, const std::string &f) {
  std::string dir = MakeTempDir(), path = dir + "/rewritten";
  WriteFile(path, f, 0755);
  argv.push_back(path);
  RunResult r = RunProgram(tool, argv, {});
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  std::string rewritten = ReadFile(path);
  RemoveTree(dir);
  return rewritten;
}

TEST_F(OnefileTest, DamagedPayloadEndsInOneFatalLine) {
  WriteTree(dir_ + "/src", {{"__startup__.py", "def init(): pass\ndef run(): print('ran')\n"}});
  std::string one = MakeOnefile({}, dir_ + "/src", dir_ + "/one");
  ASSERT_NE(one, "");
  EXPECT_RUN(Launch(one, {one}, {}), 0, "ran\n", "");
  std::string whole = ReadFile(one);
  ASSERT_GT(whole.size(), 64u);
  size_t trailer = whole.size() - 64;
  auto number = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(whole[at + i]);
    return v;
  };
  size_t index = number(trailer + 32);
  // Renames the members below encodings/ and signs the index again, as a
  // packager that left the package out would have.
  auto without_encodings = [&](std::string f) {
    for (size_t at = f.find("encodings/", index); at < trailer; at = f.find("encodings/", at + 1)) f[at + 8] = 'r';
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t at = index; at < trailer; at += 8) {
      uint64_t word = 0;
      for (size_t i = std::min<size_t>(8, trailer - at); i-- > 0;) word = word << 8 | static_cast<unsigned char>(f[at + i]);
      hash = (hash ^ word) * 0x100000001b3ULL;
    }
    for (int i = 0; i < 8; i++) f[trailer + 48 + i] = static_cast<char>(hash >> (8 * i));
    return f;
  };
  struct Case {
    const char *title;
    std::function<std::string(std::string)> damage;
    std::string err;
  } cases[] = {
      {"index cut short", [&](std::string f) { return f.erase(index, 100); }, "Payload of executable is truncated!"},
      {"a byte of the index changed", [&](std::string f) { f[index + 3] ^= 1; return f; },
       "Payload of executable has a damaged index!"},
      {"another version", [&](std::string f) { f[trailer + 8] ^= 0x40; return f; },
       "Payload of executable is of another version than the launcher's!"},
      {"trailer's head damaged", [&](std::string f) { f[trailer] = 'X'; return f; },
       "Payload of executable has a damaged trailer!"},
      {"members outside the file", [&](std::string f) { f[trailer + 31] = 0x7f; return f; },
       "Payload of executable is truncated!"},
      // Found while the runtime starts, before its standard streams exist.
      {"no encodings package", without_encodings, "Payload of executable holds no encodings package!"},
      {"cut off in its members", [&](std::string f) { return f.substr(0, (number(trailer + 16) + index) / 2); },
       "Payload of executable was removed or cut off!"},
      // strip and objcopy keep the sections only, as packaging tools run them.
      {"stripped", [&](std::string f) { return Rewritten(PYLAUNCH_STRIP, {"strip"}, f); },
       "Payload of executable was removed or cut off!"},
      {"debug stripped", [&](std::string f) { return Rewritten(PYLAUNCH_OBJCOPY, {"objcopy", "--strip-debug"}, f); },
       "Payload of executable was removed or cut off!"},
  };
  for (const auto &c : cases) {
    if (std::string(c.title) == "stripped" && std::string(PYLAUNCH_STRIP).empty()) continue;
    if (std::string(c.title) == "debug stripped" && std::string(PYLAUNCH_OBJCOPY).empty()) continue;
    std::string damaged = dir_ + "/damaged";
    WriteFile(damaged, c.damage(whole), 0755);
    EXPECT_RUN(Launch(damaged, {damaged}, {}), 255, "", "Fatal error: " + c.err + "\n");
  }
}

// Sixteen bytes overwritten anywhere in a member that the start reads end it
// with the member's name in one line, before anything runs wrongly; the
// same bytes in the padding after it change nothing.
TEST_F(OnefileTest, OverwrittenMemberEndsInOneFatalLineWhereverHit) {
  WriteTree(dir_ + "/src", {{"__startup__.py", "import pkg.mod\ndef init(): pass\ndef run(): print(pkg.mod.told())\n"},
                            {"pkg/__init__.py", ""},
                            {"pkg/mod.py", "import importlib.resources\n"
                                           "def told():\n"
                                           "    return importlib.resources.files('pkg').joinpath('told.txt').read_text()\n"},
                            {"pkg/told.txt", std::string(300, 't') + "\n"}});
  std::string one = MakeOnefile({}, dir_ + "/src", dir_ + "/one");
  ASSERT_NE(one, "");
  const std::string told = std::string(300, 't') + "\n\n";
  EXPECT_RUN(Launch(one, {one}, {}), 0, told, "");
  const std::string whole = ReadFile(one);
  auto number = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(whole[at + i]);
    return v;
  };
  size_t trailer = whole.size() - 64, count = number(trailer + 12, 4), members = number(trailer + 16, 8);
  size_t index = number(trailer + 32, 8), names = index + count * 32;
  // Returns {offset in the file, size} of the member called name.
  auto place = [&](const std::string &name) -> std::pair<size_t, size_t> {
    for (size_t at = 0; at < count; at++) {
      size_t entry = index + at * 32;
      if (whole.compare(names + number(entry + 24, 4), number(entry + 28, 2), name) == 0)
        return {members + number(entry, 8), number(entry + 8, 8)};
    }
    ADD_FAILURE() << "no member " << name << " in " << one;
    return {whole.size(), 0};
  };
  std::string damaged = dir_ + "/damaged";
  WriteFile(damaged, whole, 0755);
  // Writes 16 bytes at at; the file is closed again, as the kernel runs no
  // file that is open for writing.
  auto patch = [&](size_t at, const char *bytes) {
    int fd = open(damaged.c_str(), O_WRONLY | O_CLOEXEC);
    bool wrote = fd >= 0 && pwrite(fd, bytes, 16, static_cast<off_t>(at)) == 16;
    if (fd >= 0) close(fd);
    return wrote;
  };
  int runs = 0;
  for (const std::string name : {"app.d/pkg/mod.pyc", "app.d/pkg/told.txt", "app.d/__startup__.pyc"}) {
    auto [start, size] = place(name);
    // The member, and the padding up to the next one on 16 bytes, which the
    // last offset overwrites alone where there is a whole line of it.
    size_t end = start + size + (-size % 16);
    std::vector<size_t> offsets;
    for (size_t at = start; at + 16 <= end; at += std::max<size_t>(16, size / 16)) offsets.push_back(at);
    offsets.push_back(end - 16);
    for (size_t at : offsets) {
      // The sixteen bytes changed in place, and put back after the run.
      std::string bytes = whole.substr(at, 16);
      for (char &b : bytes) b = static_cast<char>(b ^ 0xa5);
      ASSERT_TRUE(patch(at, bytes.data())) << damaged;
      runs++;
      RunResult r = Launch(damaged, {damaged}, {});
      ASSERT_TRUE(patch(at, whole.data() + at)) << damaged;
      if (at < start + size) {
        EXPECT_RUN(r, 255, "", "Fatal error: Payload of executable has a damaged member " + name + "!\n");
      } else {
        EXPECT_RUN(r, 0, told, "");
      }
    }
  }
  EXPECT_GT(runs, 40);
}

// A one file cut off while it runs: the kernel refuses to change a file that
// it runs, but the dynamic loader run as a program (ld.so FILE) maps it as
// any library, and a cut there takes the pages away. The application cuts
// its own file, then imports a module that it has not read yet.
TEST_F(OnefileTest, CutOffWhileRunningEndsInOneFatalLine) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << loader;
  WriteTree(dir_ + "/src", {{"__startup__.py", "import errno, os, sys\n"
                                               "def init(): pass\n"
                                               "def run():\n"
                                               "    try:\n"
                                               "        os.truncate(sys.executable, int(sys.argv[1]))\n"
                                               "        print('cut', flush=True)\n"
                                               "    except OSError as e:\n"
                                               "        print('refused', errno.errorcode[e.errno], flush=True)\n"
                                               "    import late\n"
                                               "    print(late.told)\n"},
                            {"late.py", "told = 'late ran'\n"}});
  std::string one = MakeOnefile({}, dir_ + "/src", dir_ + "/one");
  ASSERT_NE(one, "");
  const std::string whole = ReadFile(one);
  uint64_t members = 0;
  for (int i = 7; i >= 0; i--) members = members << 8 | static_cast<unsigned char>(whole[whole.size() - 64 + 16 + i]);
  const std::string cut_off = "Fatal error: Payload of executable was cut off while running!\n";
  struct Case {
    const char *title;
    bool through_loader;
    size_t keep;
    int status;
    std::string out, err;
  } cases[] = {
      {"started by the kernel", false, members + 4096, 0, "refused ETXTBSY\nlate ran\n", ""},
      {"through the loader, cut in the payload", true, members + 4096, 255, "cut\n", cut_off},
      {"through the loader, cut to nothing", true, 0, 255, "cut\n", cut_off},
      {"through the loader, cut in the launcher", true, members / 2, 255, "cut\n", cut_off},
  };
  std::string copy = dir_ + "/copy";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.title);
    WriteFile(copy, whole, 0755);
    std::vector<std::string> argv = {copy, std::to_string(c.keep)};
    if (c.through_loader) argv.insert(argv.begin(), loader);
    RunResult r = RunProgram(argv[0], argv, {});
    // A kernel that lets a running file be changed takes the payload's pages
    // with it, as the loader's start does.
    if (!c.through_loader && r.out == "cut\n") {
      EXPECT_RUN(r, 255, "cut\n", cut_off);
    } else {
      EXPECT_RUN(r, c.status, c.out, c.err);
    }
  }
  // Cut before the start, it ends as it does when started directly.
  WriteFile(copy, whole.substr(0, members + 4096), 0755);
  EXPECT_RUN(RunProgram(loader, {loader, copy, "0"}, {}), 255, "",
             "Fatal error: Payload of executable was removed or cut off!\n");
}

TEST_F(OnefileTest, OptionalImportStaysOptional) {
  SKIP_UNDER_OTHER_GLIBC("extension modules built on this machine");
  const std::string suffix = Suffix();
  std::string app = dir_ + "/src", site = dir_ + "/site";
  // Two modules that need one library, large enough that making its memory
  // file takes a while; and modules that load, and one that cannot.
  MakeDirs(site + "/pair.libs");
  MakeDirs(app);
  WriteTree(site, {{"pair/__init__.py", ""}});
  ASSERT_NO_FATAL_FAILURE(CompileShared("const char padding[1 << 22] = {1};\nlong twice_of(long v) { return 2 * v + padding[0] - 1; }\n",
                                        site + "/pair.libs/libpair.so.1", {"-Wl,-soname,libpair.so.1"}));
  for (const char *name : {"_a", "_b"})
    ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule("return PyLong_FromLong(twice_of(v));", "long twice_of(long);\n", name),
                                          site + "/pair/" + name + suffix,
                                          {site + "/pair.libs/libpair.so.1", "-Wl,-rpath,$ORIGIN/../pair.libs"}));
  WriteDistribution(site, "pair", "1.0", "", {"pair/__init__.py", "pair/_a" + suffix, "pair/_b" + suffix,
                                               "pair.libs/libpair.so.1"});
  for (const char *name : {"fast", "slow"})
    ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule("return PyLong_FromLong(2 * v);", "", name), app + "/" + name + suffix));
  ASSERT_NO_FATAL_FAILURE(CompileShared("#include <Python.h>\nint no_such_function(void);\n"
                                        "PyMODINIT_FUNC PyInit_broken(void) { no_such_function(); return NULL; }\n",
                                        app + "/broken" + suffix));
  WriteTree(app, {{"__startup__.py",
                   "import importlib, os, sys, threading\n"
                   "def init(): pass\n"
                   "def counts():\n"
                   "    with open('/proc/self/maps') as maps:\n"
                   "        return len(os.listdir('/proc/self/fd')), len(maps.readlines())\n"
                   "def run():\n"
                   "    here, case = os.path.dirname(os.__file__), sys.argv[1]\n"
                   "    try:\n"
                   "        if case == 'one':\n"
                   "            import fast\n"
                   "            print(fast.twice(5))\n"
                   "        elif case == 'fails':\n"
                   "            import broken\n"
                   "        elif case == 'closed':\n"
                   "            import fast\n"
                   "            os.closerange(3, 1 << 16)\n"
                   "            import slow\n"
                   "            print(fast.twice(2), slow.twice(3))\n"
                   "        elif case == 'limit':\n"
                   "            import resource\n"
                   "            resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))\n"
                   "            fds = []\n"
                   "            try:\n"
                   "                while True: fds.append(os.open('/dev/null', os.O_RDONLY))\n"
                   "            except OSError: pass\n"
                   "            try:\n"
                   "                import fast\n"
                   "            finally:\n"
                   "                for fd in fds: os.close(fd)\n"
                   "        elif case == 'again':\n"
                   "            import fast\n"
                   "            before = counts()\n"
                   "            for _ in range(200):\n"
                   "                del sys.modules['fast']\n"
                   "                import fast\n"
                   "            after = counts()\n"
                   "            # A leak grows both by each re-import; the process's\n"
                   "            # own mappings come and go by one or two.\n"
                   "            print(fast.twice(4), after[0] <= before[0] and after[1] <= before[1] + 10 or (before, after))\n"
                   "        elif case == 'threads':\n"
                   "            barrier = threading.Barrier(2)\n"
                   "            def load(name):\n"
                   "                barrier.wait()\n"
                   "                importlib.import_module(name)\n"
                   "            threads = [threading.Thread(target=load, args=(n,)) for n in ('pair._a', 'pair._b')]\n"
                   "            for t in threads: t.start()\n"
                   "            for t in threads: t.join()\n"
                   "            import pair._a, pair._b\n"
                   "            with open('/proc/self/maps') as maps:\n"
                   "                copies = {line.split()[4] for line in maps if 'libpair' in line}\n"
                   "            print(pair._a.twice(1), pair._b.twice(2), len(copies))\n"
                   "    except ImportError as e:\n"
                   "        print('ImportError', e.name, str(e).replace(here, 'HERE'))\n"}});
  std::vector<std::string> options = {"--site-packages", site};
  std::vector<std::string> dir_args = options;
  dir_args.insert(dir_args.end(), {PYLAUNCH_EXECUTABLE, app, dir_ + "/dir", "tool"});
  RunResult made = Assemble(dir_args);
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  std::string one = MakeOnefile(options, app, dir_ + "/one");
  ASSERT_NE(one, "");
  const std::string fast = "fast" + suffix;
  auto no_proc = [&](const std::string &file, const std::string &arg) {
    return RunProgram("/usr/bin/unshare", {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                            "mount -t tmpfs none /proc && exec \"$0\" \"$1\"", file, arg}, {});
  };
  struct Case {
    const char *title;
    std::string arg;
    std::string out;
    bool directory_too;  // the default layout prints the same
    std::string enosys = "-";
    bool without_proc = false;
    std::vector<std::string> env = {};
  } cases[] = {
      {"module that cannot load", "fails",
       "ImportError broken HERE/broken" + suffix + ": undefined symbol: no_such_function\n", true},
      {"descriptor numbers given out again", "closed", "4 6\n", true},
      // Once a single-phase module is imported again, the runtime keeps
      // what it names alive past its end, the importer's lock among them,
      // which the leak checker then finds unreachable: a leak of the
      // runtime's own, the same for one import again as for 200.
      {"200 imports again", "again", "8 True\n", true, "-", false,
       {PYLAUNCH_SANITIZE ? "ASAN_OPTIONS=detect_leaks=0" : "ASAN_OPTIONS="}},
      {"one library for two threads", "threads", "2 4 1\n", true},
      {"at the descriptor limit", "limit",
       "ImportError fast Unable to make a memory file for " + fast + ": Too many open files\n", false},
      {"memfd_create refused", "one",
       "ImportError fast Unable to make a memory file for " + fast + ": Function not implemented\n", false,
       "memfd_create"},
      // Needs a mount namespace; the sanitizers' runtime itself cannot start
      // without /proc.
      {"no /proc", "one", "ImportError fast Unable to load " + fast + " from memory: /proc is not mounted\n", false,
       "-", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.title);
    if (c.without_proc && (geteuid() != 0 || PYLAUNCH_SANITIZE)) continue;
    // A race shows in some runs only.
    int runs = c.arg == "threads" ? 3 : 1;
    for (int run = 0; run < runs; run++) {
      if (c.without_proc) {
        EXPECT_RUN(no_proc(one, c.arg), 0, c.out, "");
      } else {
        EXPECT_RUN(Launch(one, {"tool", c.arg}, c.env, {}, c.enosys), 0, c.out, "");
      }
    }
    if (c.directory_too) EXPECT_RUN(Launch(dir_ + "/dir/tool", {"tool", c.arg}, {}), 0, c.out, "");
  }
}

TEST_F(OnefileTest, TakesNothingFromBesideIt) {
  SKIP_UNDER_OTHER_GLIBC("extension modules built on this machine");
  const std::string suffix = Suffix();
  std::string app = dir_ + "/src", beside = dir_ + "/one/lib";
  MakeDirs(app);
  MakeDirs(beside + "/ossl-modules");
  // Libraries that say so when they are loaded: one that an extension
  // module of the file needs and the file does not hold, a libcrypto with
  // its providers' directory, and one that the launcher itself needs.
  const std::string said = "#include <unistd.h>\n__attribute__((constructor)) static void said(void) { write(2, \"loaded ";
  for (const char *library : {"libbeside.so.1", "libcrypto.so.3", "libutil.so.1"})
    ASSERT_NO_FATAL_FAILURE(CompileShared(said + library + "\\n\", " + std::to_string(strlen(library) + 8) +
                                              "); }\nlong beside(long v) { return v; }\n",
                                          beside + "/" + library, {std::string("-Wl,-soname,") + library}));
  ASSERT_NO_FATAL_FAILURE(CompileShared(SpeedModule("return PyLong_FromLong(beside(v));", "long beside(long);\n", "needs"),
                                        app + "/needs" + suffix, {beside + "/libbeside.so.1"}));
  WriteTree(beside, {{"library.dat", "."}, {"besideonly.py", "print('ran from beside')\n"}});
  WriteTree(app, {{"__startup__.py",
                   "import os, sys\n"
                   "def init(): pass\n"
                   "def run():\n"
                   "    top = sys.executable\n"
                   "    print([p.replace(top, 'EXE') for p in sys.path])\n"
                   "    for name in ('besideonly', 'needs'):\n"
                   "        try:\n"
                   "            __import__(name)\n"
                   "            print(name, 'imported')\n"
                   "        except ImportError as e:\n"
                   "            print(type(e).__name__, e.name, str(e).replace(top, 'EXE'))\n"}});
  std::string one = MakeOnefile({}, app, dir_ + "/made");
  ASSERT_NE(one, "");
  ASSERT_EQ(rename(one.c_str(), (dir_ + "/one/tool").c_str()), 0);
  EXPECT_RUN(Launch(dir_ + "/one/tool", {"tool"}, {}), 0,
             "['EXE/app.d', 'EXE']\n"
             "ModuleNotFoundError besideonly No module named 'besideonly'\n"
             "ImportError needs libbeside.so.1: cannot open shared object file: No such file or directory\n",
             "");
}

TEST_F(OnefileTest, SameFileFromTheSameInputsArchivedAlone) {
  WriteTree(dir_ + "/src", {{"__startup__.py", "def init(): pass\ndef run(): print('ran')\n"}});
  std::string first = MakeOnefile({"--archive", dir_ + "/one.tar.gz"}, dir_ + "/src", dir_ + "/a");
  std::string second = MakeOnefile({}, dir_ + "/src", dir_ + "/b");
  ASSERT_NE(first, "");
  ASSERT_NE(second, "");
  EXPECT_TRUE(ReadFile(first) == ReadFile(second)) << "two runs gave two different files";
  std::string listing = TarListing(dir_ + "/one.tar.gz");
  EXPECT_EQ(listing.rfind("tool 755 dir\ntool/tool 755 file\n[", 0), 0u) << listing;
  RunResult refused = Assemble({"--layout", "onefile", "--keep-sources", PYLAUNCH_EXECUTABLE, dir_ + "/src", dir_ + "/c"});
  EXPECT_EQ(refused.status, 2) << refused.command;
  EXPECT_NE(refused.err.find("--keep-sources puts the application's sources on disk, and --layout onefile keeps nothing there"),
            std::string::npos) << refused.err;
}

// The paths that the standard library makes from the prefixes, which the
// launcher leaves empty, lead into the installation or to the system, never
// to the working directory, here one that looks like a prefix: sysconfig's
// scheme, pydoc's links to the documentation, gettext's default directory.
TEST_F(OnefileTest, PathsFromThePrefixesStayOutOfTheWorkingDirectoryInEveryLayout) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules, which pydoc imports");
  std::string app = dir_ + "/src";
  const std::string report =
      "import gettext, json, os, pydoc, sys, sysconfig\n"
      "def init(): pass\n"
      "def run():\n"
      "    top = os.path.dirname(sys.executable)\n"
      "    shown = lambda p: p if p is None else p.replace(top, 'DEST', 1) if p.startswith(top + '/') else p\n"
      "    paths = sysconfig.get_paths()\n"
      "    print('stdlib=%s platstdlib=%s' % (shown(paths['stdlib']), shown(sysconfig.get_path('platstdlib'))))\n"
      "    print('inside=%s' % all(p == top or p.startswith(top + '/') for p in paths.values()))\n"
      "    print('makefile=%s' % shown(sysconfig.get_makefile_filename()).startswith(shown(paths['stdlib']) + '/'))\n"
      "    print('docloc=%s' % pydoc.TextDoc().getdocloc(json))\n"
      "    print('own=%s' % shown(gettext.find('pylaunchprobe', languages=['de'])))\n"
      "    print('system=%s' % (shown(gettext.find(sys.argv[2], languages=[sys.argv[1]])) if len(sys.argv) > 2 else '-'))\n"
      "    print('decoy=%s' % gettext.find('pylaunchdecoy', languages=['de']))\n";
  WriteTree(app, {{"__startup__.py", report}});
  // The interpreter's own link, and a translation that the system holds.
  RunResult interpreter = RunProgram(
      PYLAUNCH_PYTHON, {"python3", "-I", "-c", "import json, pydoc; print(pydoc.TextDoc().getdocloc(json))"}, {});
  ASSERT_EQ(interpreter.status, 0) << interpreter.command << interpreter.err;
  std::vector<std::string> system;
  for (const auto &lang : Entries("/usr/share/locale")) {
    for (const auto &mo : Entries("/usr/share/locale/" + lang + "/LC_MESSAGES")) {
      if (system.empty() && mo.size() > 3 && mo.compare(mo.size() - 3, 3, ".mo") == 0 && mo.find('.') == mo.size() - 3)
        system = {lang, mo.substr(0, mo.size() - 3)};
    }
  }
  // The decoy prefix: a standard library and translations of every domain asked for.
  std::string decoy = dir_ + "/decoy";
  std::string version =
      Line(RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c", "import sys; print('v=%d.%d' % sys.version_info[:2])"}, {}).out,
           "v");
  WriteTree(decoy, {{"lib/python" + version + "/json/__init__.py", ""}, {"lib/python" + version + "/os.py", ""},
                    {"share/locale/de/LC_MESSAGES/pylaunchdecoy.mo", ""}, {"share/locale/de/LC_MESSAGES/pylaunchprobe.mo", ""}});
  if (!system.empty()) WriteTree(decoy, {{"share/locale/" + system[0] + "/LC_MESSAGES/" + system[1] + ".mo", ""}});
  struct Case {
    const char *layout;
    std::string stdlib;  // where the standard library's files are named, below DEST
  } cases[] = {{"default", "DEST/lib"}, {"archive", "DEST/lib"}, {"onefile", "DEST/tool"}};
  for (const auto &c : cases) {
    std::string dest = dir_ + "/" + c.layout;
    RunResult made = Assemble({"--layout", c.layout, PYLAUNCH_EXECUTABLE, app, dest, "tool"});
    ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
    // The installation's own translations come first.
    WriteTree(dest, {{"share/locale/de/LC_MESSAGES/pylaunchprobe.mo", ""}});
    std::vector<std::string> argv = {"tool"};
    if (!system.empty()) argv.insert(argv.end(), system.begin(), system.end());
    std::string expected = "stdlib=" + c.stdlib + " platstdlib=" + c.stdlib + "\ninside=True\nmakefile=True\n"
                           "docloc=" + interpreter.out + "own=DEST/share/locale/de/LC_MESSAGES/pylaunchprobe.mo\n"
                           "system=" + (system.empty() ? "-" : "/usr/share/locale/" + system[0] + "/LC_MESSAGES/" + system[1] + ".mo") +
                           "\ndecoy=None\n";
    EXPECT_RUN(Launch(dest + "/tool", argv, {"PATH=/usr/bin:/bin"}, {.cwd = decoy}), 0, expected, "");
  }
}

// A debugger attaches to a running installation as to the runtime's own
// interpreter (3.14 and later: sys.remote_exec, pdb -p, the runtime's
// unwinder) where it can find the runtime: the attaching side looks for it
// only in mapped files whose name holds "python", so an executable named
// otherwise is not found, which the case of tool shows.
TEST_F(OnefileTest, DebuggersAttachToAnInstallationNamedForPython) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules, which the attaching interpreter loads");
  RunResult version =
      RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c", "import sys; print(sys.version_info >= (3, 14))"}, {});
  if (version.out != "True\n") GTEST_SKIP() << "remote debugging comes with 3.14";
  std::string app = dir_ + "/src";
  WriteTree(app, {{"__startup__.py",
                   "import sys, time\n"
                   "def init(): pass\n"
                   "def run():\n"
                   "    print('ready', flush=True)\n"
                   "    for _ in range(600):\n"
                   "        if hasattr(sys, 'attached'):\n"
                   "            print('attached=' + sys.attached)\n"
                   "            return\n"
                   "        time.sleep(0.05)\n"
                   "    print('never attached')\n"},
                  {"script.py", "import sys\nsys.attached = 'by ' + __name__\n"}});
  // Run by the runtime's interpreter: starts the installation, reads its
  // stack, runs the script in it and reports each step on a line.
  const std::string driver =
      "import subprocess, sys\n"
      "child = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,\n"
      "                         env={'PATH': '/usr/bin:/bin'})\n"
      "print('child=' + child.stdout.readline().strip())\n"
      "def reason(e):\n"
      "    seen = []\n"
      "    while e is not None:\n"
      "        seen.append(str(e))\n"
      "        e = e.__cause__ or e.__context__\n"
      "    return ' / '.join(seen)\n"
      "try:\n"
      "    from _remote_debugging import RemoteUnwinder\n"
      "    trace = repr(RemoteUnwinder(child.pid).get_stack_trace())\n"
      "    print('stack=%s' % ('__startup__.py' in trace and \"'run'\" in trace))\n"
      "    sys.remote_exec(child.pid, sys.argv[2])\n"
      "    print('remote_exec=done')\n"
      "except PermissionError as e:\n"
      "    child.kill()\n"
      "    sys.exit(print('skip=attaching needs ptrace permission here: %s' % e))\n"
      "except Exception as e:\n"
      "    # The message names the process by its number.\n"
      "    lost = 'Failed to find the PyRuntime section'\n"
      "    print('failed=' + (lost if lost in reason(e) else reason(e)))\n"
      "    child.kill()\n"
      "print('child=' + child.stdout.read().strip())\n"
      "print('status=%d' % child.wait())\n";
  // The script runs in a namespace of its own, as in the interpreter.
  const std::string attached = "child=ready\nstack=True\nremote_exec=done\nchild=attached=by builtins\nstatus=0\n";
  struct Case {
    std::vector<std::string> options;
    std::string name;
    std::string expected;  // what the driver reports
  } cases[] = {
      {{}, "python-tool", attached},
      {{"--layout", "onefile"}, "python-tool", attached},
      {{}, "tool", "child=ready\nfailed=Failed to find the PyRuntime section\nchild=\nstatus=-9\n"},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string dest = dir_ + "/inst" + std::to_string(n++);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, app, dest, c.name});
    RunResult made = Assemble(args);
    ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
    RunResult r = RunProgram(PYLAUNCH_PYTHON, {PYLAUNCH_PYTHON, "-I", "-c", driver, dest + "/" + c.name, app + "/script.py"},
                             {}, {.timeout_seconds = 120});
    if (Line(r.out, "skip") != "<no skip line>") GTEST_SKIP() << Line(r.out, "skip");
    EXPECT_EQ(r.out, c.expected) << r.command << "\nstderr: " << r.err;
  }
}

}  // namespace
