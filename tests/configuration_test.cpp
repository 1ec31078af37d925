// The runtime's configuration as the application observes it: whatever the
// runtime version, the locale, the runtime's environment variables, stray
// files beside the executable or the contents of library.dat, every field
// reads as it does on 3.11 started through its legacy configuration calls.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "installation.h"

namespace {

// Prints one line per group of observed fields. Only builtin modules are
// imported, so that the observation itself needs nothing from the search path;
// sys.flags is read field by field, as newer runtimes add fields of their own.
const char kObserver[] = R"(import sys, posix, _locale, _signal, faulthandler, _tracemalloc
def init(): pass
def run():
    names = ("debug inspect interactive optimize dont_write_bytecode no_user_site no_site"
             " ignore_environment verbose bytes_warning quiet hash_randomization isolated"
             " dev_mode utf8_mode warn_default_encoding safe_path int_max_str_digits").split()
    print("flags=" + " ".join("%s:%r" % (n, getattr(sys.flags, n)) for n in names))
    print("path=%r" % (sys.path,))
    print("prefixes=%r" % ((sys.prefix, sys.exec_prefix, sys.base_prefix, sys.base_exec_prefix),))
    print("executable=%r base=%r" % (sys.executable, sys._base_executable))
    print("argv=%r orig=%r" % (sys.argv, sys.orig_argv))
    print("locale=%r" % (_locale.setlocale(_locale.LC_CTYPE),))
    print("encodings=%r" % ((sys.getfilesystemencoding(), sys.getfilesystemencodeerrors(),
                             sys.stdout.encoding, sys.stdout.errors, sys.stdin.errors),))
    handlers = [_signal.getsignal(s) for s in (_signal.SIGPIPE, _signal.SIGXFSZ, _signal.SIGINT)]
    print("signals=%r" % ([h if isinstance(h, int) else h.__name__ for h in handlers],))
    print("options=%r %r" % (sys.warnoptions, sys._xoptions))
    print("modules=%r" % (sorted(m for m in ("site", "sitecustomize", "usercustomize") if m in sys.modules),))
    print("runtime=%r" % ((sys.platlibdir, sys.pycache_prefix, sys.dont_write_bytecode,
                           sys.stdout.line_buffering, sys.stdout.write_through,
                           sys.get_int_max_str_digits(), sys.getrecursionlimit(),
                           getattr(sys, "_stdlib_dir", None), faulthandler.is_enabled(),
                           _tracemalloc.is_tracing(), next((lambda: 0).__code__.co_positions())[0] is not None),))
    print("cpus=%r" % (posix.cpu_count(),))
    import os  # frozen, like the modules it imports
    print("frozen=%r" % ([(m, getattr(sys.modules[m], "__file__", None)) for m in ("codecs", "os", "os.path", "stat")],))
    print("newer=" + newer())
# Settings that runtimes after 3.11 added, each the runtime's own choice:
# the expected line is what the runtime's own interpreter shows.
def newer():
    return "%r" % ((getattr(sys.flags, "thread_inherit_context", None), getattr(sys.flags, "context_aware_warnings", None),
                    getattr(sys.flags, "gil", None), getattr(sys, "is_remote_debug_enabled", lambda: None)()),)
if __name__ == "__main__":
    print("newer=" + newer())
)";

// Every variable that some runtime from 3.11 to 3.15 reads; each would show
// in one of the observed fields, on stderr or as a failed start if it reached
// the runtime.
const std::vector<std::string> kRuntimeVariables = {
    "PYTHONMALLOC=pymalloc_debug", "PYTHONMALLOCSTATS=1", "PYTHONUTF8=1", "PYTHONCOERCECLOCALE=1",
    "PYTHONDEVMODE=1", "PYTHONHASHSEED=0", "PYTHONIOENCODING=latin-1:strict", "PYTHONUNBUFFERED=1",
    "PYTHONSAFEPATH=1", "PYTHONNOUSERSITE=1", "PYTHONPLATLIBDIR=lib64x", "PYTHONINTMAXSTRDIGITS=640",
    "PYTHONPYCACHEPREFIX=/nonexistent/cache", "PYTHONWARNINGS=error", "PYTHONFAULTHANDLER=1",
    "PYTHONTRACEMALLOC=5", "PYTHONNODEBUGRANGES=1", "PYTHONPROFILEIMPORTTIME=1", "PYTHONWARNDEFAULTENCODING=1",
    "PYTHONINSPECT=1", "PYTHONVERBOSE=1", "PYTHONDEBUG=1", "PYTHONOPTIMIZE=2", "PYTHONDONTWRITEBYTECODE=1",
    "PYTHONPATH=/nonexistent/path", "PYTHONHOME=/nonexistent/home", "PYTHONSTARTUP=/nonexistent/startup.py",
    "PYTHONUSERBASE=/nonexistent/user", "PYTHONCASEOK=1",
    "PYTHONPERFSUPPORT=1", "PYTHON_PERF_JIT_SUPPORT=1", "PYTHON_COLORS=1", "PYTHON_GIL=0",
    "PYTHON_CPU_COUNT=1", "PYTHON_FROZEN_MODULES=off", "PYTHON_JIT=1", "PYTHON_PRESITE=nonexistent",
    "PYTHONSTATS=1",
    // 3.14 and 3.15.
    "PYTHON_THREAD_INHERIT_CONTEXT=1", "PYTHON_CONTEXT_AWARE_WARNINGS=1", "PYTHON_DISABLE_REMOTE_DEBUG=1",
    "PYTHON_TLBC=0", "PYTHON_LAZY_IMPORTS=all", "PYTHON_BASIC_REPL=1", "PYTHON_HISTORY=/nonexistent/history",
    // The runtime's own path computation takes sys.executable from these two
    // whatever its settings say; the launcher puts the program name back.
    "PYTHONEXECUTABLE=/nonexistent/python", "__PYVENV_LAUNCHER__=/nonexistent/launcher"};

struct Case {
  const char *title;
  std::vector<std::string> env;
  // Prepares the case's directory; the installation is INST inside it.
  std::function<void(const std::string &dir, const std::string &inst)> setup;
  // Lines that differ from those of a plain start, as key and value.
  std::vector<std::pair<std::string, std::string>> differences;
  std::string installation = "inst";  // its name in the case's directory
};

std::string Quoted(const std::string &s) { return "'" + s + "'"; }

// The line that the runtime's own interpreter shows for the settings that
// later runtimes added.
std::string NewerSettings() {
  static const std::string line = [] {
    std::string dir = MakeTempDir();
    WriteFile(dir + "/observer.py", kObserver);
    RunResult r = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-S", dir + "/observer.py"}, {});
    RemoveTree(dir);
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    return Line(r.out, "newer");
  }();
  return line;
}

// 3.15 turns UTF-8 mode on in every locale, the others in the C and POSIX
// locales only, as their own interpreters do.
const bool kUtf8ModeByDefault = std::string(PYLAUNCH_PYTHON_VERSION) >= "3.15";

// The sys.flags line of a start with UTF-8 mode on or off.
std::string Flags(bool utf8_mode) {
  // The same default limit: 3.11 shows it unresolved, later runtimes (their
  // own interpreters too) show the value it stands for.
  const std::string digits = std::string(PYLAUNCH_PYTHON_VERSION) == "3.11" ? "-1" : "4300";
  return std::string("debug:0 inspect:0 interactive:0 optimize:0 dont_write_bytecode:0 no_user_site:0 no_site:1 "
                     "ignore_environment:1 verbose:0 bytes_warning:0 quiet:0 hash_randomization:1 isolated:0 "
                     "dev_mode:False utf8_mode:") +
         (utf8_mode ? "1" : "0") + " warn_default_encoding:0 safe_path:False int_max_str_digits:" + digits;
}

// The lines that 3.11 shows for a plain start of INST/tool, in the C locale,
// with the standard library's place where the installation keeps it.
std::vector<std::pair<std::string, std::string>> PlainStart(const std::string &inst) {
  const std::string lib = inst + "/lib";
  return {
      {"flags", Flags(true)},
      {"path", "[" + Quoted(lib) + "]"},
      {"prefixes", "('', '', '', '')"},
      {"executable", Quoted(inst + "/tool") + " base=" + Quoted(inst + "/tool")},
      {"argv", "[" + Quoted(inst + "/tool") + "] orig=[]"},
      {"locale", "'C'"},
      {"encodings", "('utf-8', 'surrogateescape', 'utf-8', 'surrogateescape', 'surrogateescape')"},
      {"signals", "[1, 1, 'default_int_handler']"},
      {"options", "[] {}"},
      {"modules", "[]"},
      {"runtime", "('lib', None, False, False, False, 4300, 1000, " + Quoted(lib) + ", False, False, True)"},
      {"cpus", std::to_string(sysconf(_SC_NPROCESSORS_ONLN))},
      {"frozen", "[('codecs', " + Quoted(lib + "/codecs.py") + "), ('os', " + Quoted(lib + "/os.py") + "), ('os.path', " +
                     Quoted(lib + "/posixpath.py") + "), ('stat', " + Quoted(lib + "/stat.py") + ")]"},
      {"newer", NewerSettings()},
  };
}

TEST_F(LaunchTest, ConfigurationIsTheLegacyOneOnEveryRuntime) {
  // A UTF-8 locale: its encoding, and UTF-8 mode only where it is the default.
  const std::vector<std::pair<std::string, std::string>> utf8_locale = {{"flags", Flags(kUtf8ModeByDefault)},
                                                                        {"locale", "'C.UTF-8'"}};
  auto library_dat = [](const std::string &contents) {
    return [contents](const std::string &, const std::string &inst) { WriteFile(inst + "/lib/library.dat", contents); };
  };
  const std::string version = PYLAUNCH_PYTHON_VERSION;
  const std::string nodot = version.substr(0, 1) + version.substr(2);
  const std::string interpreter_dir = std::string(PYLAUNCH_PYTHON).substr(0, std::string(PYLAUNCH_PYTHON).rfind('/'));
  // Files that the runtime's own path computation looks for beside its
  // executable, each with contents that would show if it were read.
  std::vector<std::pair<const char *, std::function<void(const std::string &, const std::string &)>>> stray_files = {
      {"tool._pth", [](const std::string &, const std::string &inst) { WriteFile(inst + "/tool._pth", "stray\n"); }},
      {"pyvenv.cfg beside the executable",
       [&](const std::string &, const std::string &inst) {
         WriteFile(inst + "/pyvenv.cfg", "home = " + interpreter_dir + "\ninclude-system-site-packages = true\n");
       }},
      {"pyvenv.cfg one level up",
       [&](const std::string &dir, const std::string &) {
         WriteFile(dir + "/pyvenv.cfg", "home = " + interpreter_dir + "\n");
       }},
      {"pybuilddir.txt",
       [](const std::string &, const std::string &inst) {
         WriteFile(inst + "/pybuilddir.txt", "build");
         MakeDirs(inst + "/build");
         MakeDirs(inst + "/Modules");
         WriteFile(inst + "/Modules/Setup.local", "");
       }},
      {"prefix landmarks",
       [&](const std::string &, const std::string &inst) {
         MakeDirs(inst + "/lib/python" + version + "/lib-dynload");
         WriteFile(inst + "/lib/python" + version + "/os.py", "");
       }},
      {"zipped standard library",
       [&](const std::string &, const std::string &inst) { Zip(inst + "/lib/python" + nodot + ".zip", {{"stray.py", ""}}); }},
  };

  std::vector<Case> cases = {
      {"plain start", {}, nullptr, {}},
      {"C.UTF-8 locale", {"LC_ALL=C.UTF-8"}, nullptr, utf8_locale},
      {"POSIX locale", {"LC_ALL=POSIX"}, nullptr, {}},
      {"unknown locale", {"LC_ALL=xx_NO.NOWHERE-99", "LANG=yy_ZZ"}, nullptr, {}},
      // Only LC_CTYPE follows the environment, so the unknown LANG is never asked for.
      {"unknown LANG, known LC_CTYPE",
       {"LANG=xx_NO.NOWHERE-99", "LC_CTYPE=C.UTF-8"},
       nullptr,
       utf8_locale},
      {"every runtime variable in the C locale", kRuntimeVariables, nullptr, {}},
  };
  std::vector<std::string> utf8_variables = kRuntimeVariables;
  utf8_variables.push_back("LC_ALL=C.UTF-8");
  cases.push_back({"every runtime variable in a UTF-8 locale", utf8_variables, nullptr, utf8_locale});
  for (const auto &[title, make] : stray_files) cases.push_back({title, {}, make, {}});
  // The runtime cannot take such a path as its global search path; the
  // configuration it gets instead must look the same, and read none of the
  // stray files either.
  cases.push_back({"installation path holding ':'", {}, nullptr, {}, "in:st"});
  cases.push_back({"installation path holding ':', every stray file", {},
                   [&](const std::string &dir, const std::string &inst) {
                     for (const auto &stray : stray_files) stray.second(dir, inst);
                   },
                   {}, "in:st"});

  // library.dat contents: every ':' piece of the composed path is one entry,
  // kept exactly; '@' stands for lib_dir in the expected list.
  struct Odd {
    const char *title, *contents, *path;
  } odd[] = {
      {"empty library.dat", "", "['@/', '@']"},
      {"empty entry inside", "a::b", "['@/a', '', 'b', '@']"},
      {"trailing colon", "app.zip:", "['@/app.zip', '', '@']"},
      {"leading colon", ":x", "['@/', 'x', '@']"},
      {"newline inside", "x\ny\n", "['@/x\\ny\\n', '@']"},
      {"spaces", " a b ", "['@/ a b ', '@']"},
  };
  for (const auto &o : odd) cases.push_back({o.title, {}, library_dat(o.contents), {{"path", o.path}}});

  int n = 0;
  for (const auto &c : cases) {
    std::string dir = dir_ + "/" + std::to_string(n++);
    std::string inst = dir + "/" + c.installation;
    std::string exe = Install(inst);
    WriteFile(inst + "/lib/__startup__.py", kObserver);
    if (c.setup) c.setup(dir, inst);

    auto expected = PlainStart(inst);
    for (const auto &[key, value] : c.differences) {
      std::string filled = value;
      for (size_t at; (at = filled.find('@')) != std::string::npos;) filled.replace(at, 1, inst + "/lib");
      for (auto &line : expected) {
        if (line.first == key) line.second = filled;
      }
    }
    std::string want;
    for (const auto &[key, value] : expected) want += key + "=" + value + "\n";
    RunResult r = Launch(exe, {exe}, c.env);
    EXPECT_EQ(r.status, 0) << c.title << ": " << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.title << ": " << r.command;
    EXPECT_EQ(r.out, want) << c.title << ": " << r.command;
  }
}

// Reports what each locale category is and what it changes for the
// application and for the C code it calls; report() prints one line each.
const char kLocaleObserver[] = R"(import _locale, os, sys, time
def report():
    names = ("LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES")
    print("categories=" + " ".join("%s:%s" % (n[3:], _locale.setlocale(getattr(_locale, n))) for n in names))
    print("decimal_point=%r" % _locale.localeconv()["decimal_point"])
    import ctypes
    strtod = ctypes.CDLL(None).strtod
    strtod.restype, strtod.argtypes = ctypes.c_double, (ctypes.c_char_p, ctypes.c_void_p)
    print("strtod=%r" % strtod(b"2.5", None))
    print("strftime=%r" % time.strftime("%a, %d %b", (2024, 1, 1, 0, 0, 0, 0, 1, 0)))
    try:
        time.strptime("Monday 2024", "%A %Y")
        print("strptime=ok")
    except ValueError as e:
        print("strptime=%s" % e)
    import locale
    try:
        locale.setlocale(locale.LC_NUMERIC, locale.getlocale(locale.LC_NUMERIC))
        print("round trip=ok")
    except locale.Error as e:
        print("round trip=%s" % e)
    print("argv=" + " ".join(os.fsencode(a).hex() for a in sys.argv[1:]))
)";

TEST_F(LaunchTest, OnlyTheCharacterTypeFollowsTheLocale) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules and locales made for the build machine's glibc");
  // A German locale of the test's own, so that the machine need not have one.
  std::string locales = dir_ + "/locales";
  MakeDirs(locales);
  RunResult made = RunProgram("/usr/bin/localedef", {"localedef", "-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"}, {});
  if (made.status != 0) GTEST_SKIP() << "cannot make a German locale (" << made.command << "): " << made.err;
  const std::string locpath = "LOCPATH=" + locales;

  std::string exe = Install(dir_ + "/inst");
  AddStandardLibrary(dir_ + "/inst/lib");
  WriteFile(dir_ + "/inst/lib/__startup__.py", std::string(kLocaleObserver) + "def init(): pass\ndef run(): report()\n");
  const std::string argument = "caf\xc3\xa9 \xff";

  struct Case {
    const char *title;
    std::vector<std::string> env;
    const char *ctype;  // the category that follows the environment
  } cases[] = {
      {"C", {"LC_ALL=C"}, "C"},
      {"C.UTF-8", {"LANG=C.UTF-8"}, "C.UTF-8"},
      {"German", {"LANG=de_DE.UTF-8"}, "de_DE.UTF-8"},
      {"German through LC_ALL", {"LC_ALL=de_DE.UTF-8", "LC_NUMERIC=C"}, "de_DE.UTF-8"},
      {"unknown", {"LANG=xx_NO.NOWHERE-99"}, "C"},
      {"unknown LANG, known LC_CTYPE", {"LANG=xx_NO.NOWHERE-99", "LC_CTYPE=de_DE.UTF-8"}, "de_DE.UTF-8"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back(locpath);
    RunResult launched = Launch(exe, {exe, argument}, env);
    // The runtime's own interpreter without locale coercion, as the
    // launcher starts it; UTF-8 mode follows the locale on both.
    env.push_back("PYTHONCOERCECLOCALE=0");
    RunResult interpreted = RunProgram(PYLAUNCH_PYTHON, {"python3", "-S", "-c",
                                                         std::string(kLocaleObserver) + "report()\n", argument}, env);
    ASSERT_EQ(interpreted.status, 0) << interpreted.command << "\n" << interpreted.err;
    EXPECT_RUN(launched, 0, interpreted.out, "");
    EXPECT_EQ(Line(launched.out, "categories"),
              std::string("CTYPE:") + c.ctype + " NUMERIC:C TIME:C COLLATE:C MONETARY:C MESSAGES:C") << c.title;
    EXPECT_EQ(Line(launched.out, "argv"), Hex(argument)) << c.title;
  }
  // The numbers and dates of the German case are C's.
  RunResult german = Launch(exe, {exe}, {"LANG=de_DE.UTF-8", locpath});
  EXPECT_EQ(german.out,
            "categories=CTYPE:de_DE.UTF-8 NUMERIC:C TIME:C COLLATE:C MONETARY:C MESSAGES:C\n"
            "decimal_point='.'\nstrtod=2.5\nstrftime='Mon, 01 Jan'\nstrptime=ok\nround trip=ok\nargv=\n")
      << german.command << "\n" << german.err;
}

// Prints how text is encoded: UTF-8 mode, the file system's, the standard
// streams', the locale's preferred and open()'s default encoding, and the
// arguments as they arrived.
const char kEncodingObserver[] = R"(import locale, os, sys
def report():
    print("utf8_mode=%r" % sys.flags.utf8_mode)
    print("filesystem=%s/%s" % (sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()))
    print("streams=" + " ".join("%s/%s" % (s.encoding, s.errors) for s in (sys.stdin, sys.stdout, sys.stderr)))
    print("preferred=%s" % locale.getpreferredencoding(False))
    with open(os.devnull, "w") as f:
        print("open=%s" % f.encoding)
    print("argv=%s" % ascii(sys.argv[1:]))
    print("caf\u00e9")
)";

// Text is encoded as the runtime's own interpreter encodes it under the same
// environment (UTF-8 mode in the C and POSIX locales, and from 3.15 in every
// locale), while the locale itself is left as the user set it, uncoerced.
TEST_F(LaunchTest, TextIsEncodedAsByTheInterpreter) {
  SKIP_UNDER_OTHER_GLIBC("the runtime's extension modules and locales made for the build machine's glibc");
  std::string locales = dir_ + "/locales";
  MakeDirs(locales);
  RunResult made =
      RunProgram("/usr/bin/localedef", {"localedef", "-i", "de_DE", "-f", "ISO-8859-1", locales + "/de_DE.ISO-8859-1"}, {});
  // localedef may warn and still make the locale; only its absence counts.
  struct stat made_locale;
  if (stat((locales + "/de_DE.ISO-8859-1").c_str(), &made_locale) != 0) GTEST_SKIP() << "cannot make a German locale (" << made.command << "): " << made.err;
  const std::string locpath = "LOCPATH=" + locales;

  std::string exe = Install(dir_ + "/inst");
  AddStandardLibrary(dir_ + "/inst/lib");
  WriteFile(dir_ + "/inst/lib/__startup__.py",
            std::string(kEncodingObserver) +
                "def init(): pass\n"
                "def run():\n"
                "    report()\n"
                "    print('ctype=%s %r' % (locale.setlocale(locale.LC_CTYPE), os.environ.get('LC_CTYPE')))\n");
  const std::string argument = "caf\xc3\xa9 \xff";
  struct Case {
    const char *title;
    std::vector<std::string> env;
    const char *ctype;  // the launcher's LC_CTYPE: the user's, never coerced
  } cases[] = {
      {"no locale variable", {}, "C"},
      {"C", {"LANG=C"}, "C"},
      {"POSIX", {"LC_ALL=POSIX"}, "C"},  // glibc names it C
      {"C.UTF-8", {"LANG=C.UTF-8"}, "C.UTF-8"},
      {"German ISO-8859-1", {"LANG=de_DE.ISO-8859-1"}, "de_DE.ISO-8859-1"},
      // Ignored on both sides, as every PYTHON* variable.
      {"German ISO-8859-1 asking for UTF-8 mode", {"LANG=de_DE.ISO-8859-1", "PYTHONUTF8=1"}, "de_DE.ISO-8859-1"},
      {"C refusing UTF-8 mode", {"PYTHONUTF8=0"}, "C"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back(locpath);
    RunResult launched = Launch(exe, {exe, argument}, env);
    RunResult interpreted =
        RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-S", "-c", std::string(kEncodingObserver) + "report()\n", argument}, env);
    ASSERT_EQ(interpreted.status, 0) << interpreted.command << "\n" << interpreted.err;
    EXPECT_EQ(launched.status, 0) << c.title << ": " << launched.command << "\n" << launched.err;
    EXPECT_EQ(launched.out, interpreted.out + "ctype=" + c.ctype + " None\n")
        << c.title << ": " << launched.command << "\nagainst " << interpreted.command;
    EXPECT_EQ(launched.err, "") << c.title << ": " << launched.command;
  }
}

}  // namespace
