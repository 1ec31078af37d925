// The whole installation on the glibc floor: the retargeting tool's edits,
// field by field, and its refusals; an application assembled with
// --portable on the build machine and in the root of an older Debian
// release (PYLAUNCH_OLD_ROOT).
#include <dlfcn.h>
#include <elf.h>
#include <gnu/libc-version.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const char kRetarget[] = PYLAUNCH_SOURCE_DIR "/tools/retarget.py";

RunResult Python(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {PYLAUNCH_PYTHON, "-I"};
  argv.insert(argv.end(), args.begin(), args.end());
  // An assembly compiles the whole standard library, once for the suite.
  return RunProgram(PYLAUNCH_PYTHON, argv, AssemblerEnvironment({"LC_ALL=C"}), {.timeout_seconds = 600});
}

RunResult Retarget(const std::vector<std::string> &args) {
  std::vector<std::string> all = {kRetarget, "--floor", "2.17", "--provider", PYLAUNCH_EXECUTABLE};
  all.insert(all.end(), args.begin(), args.end());
  return Python(all);
}

// What retargeting touches of one shared object, read with <elf.h>.
struct Object {
  std::string bytes;
  std::map<std::string, uint16_t> versym;         // undefined dynamic symbol -> .gnu.version entry
  std::map<std::string, size_t> versym_offset;    // and where that entry is
  std::map<uint16_t, std::string> version_name;   // Vernaux index -> version name
  std::set<std::string> asks;                     // name@version of every undefined dynamic symbol
  struct Need {
    size_t offset;  // of the Vernaux entry
    std::string name;
    uint16_t flags;
    uint32_t hash;
  };
  std::map<uint16_t, Need> needs;  // Vernaux index -> entry
  std::string run_path = "<none>";  // DT_RUNPATH or DT_RPATH value
  int64_t run_path_tag = 0;
  size_t run_path_offset = 0;  // of the string
  size_t dynamic_entries = 0;  // up to DT_NULL
};

Object Read(const std::string &path) {
  Object o;
  o.bytes = ReadFile(path);
  const char *b = o.bytes.data();
  const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(b);
  const auto *sh = reinterpret_cast<const Elf64_Shdr *>(b + eh->e_shoff);
  const Elf64_Shdr *dynsym = nullptr, *versym = nullptr, *verneed = nullptr, *dynamic = nullptr;
  for (int i = 0; i < eh->e_shnum; i++) {
    if (sh[i].sh_type == SHT_DYNSYM) dynsym = &sh[i];
    if (sh[i].sh_type == SHT_GNU_versym) versym = &sh[i];
    if (sh[i].sh_type == SHT_GNU_verneed) verneed = &sh[i];
    if (sh[i].sh_type == SHT_DYNAMIC) dynamic = &sh[i];
  }
  if (dynsym == nullptr || versym == nullptr || verneed == nullptr || dynamic == nullptr) return o;
  const char *strings = b + sh[dynsym->sh_link].sh_offset;
  for (size_t i = 0; i < dynsym->sh_size / sizeof(Elf64_Sym); i++) {
    const auto &s = reinterpret_cast<const Elf64_Sym *>(b + dynsym->sh_offset)[i];
    if (s.st_shndx != SHN_UNDEF || s.st_name == 0) continue;
    size_t at = versym->sh_offset + 2 * i;
    o.versym[strings + s.st_name] = *reinterpret_cast<const uint16_t *>(b + at);
    o.versym_offset[strings + s.st_name] = at;
  }
  size_t need = verneed->sh_offset;
  for (unsigned n = 0; n < verneed->sh_info; n++) {
    const auto *vn = reinterpret_cast<const Elf64_Verneed *>(b + need);
    size_t aux = need + vn->vn_aux;
    for (unsigned a = 0; a < vn->vn_cnt; a++) {
      const auto *va = reinterpret_cast<const Elf64_Vernaux *>(b + aux);
      o.version_name[va->vna_other] = strings + va->vna_name;
      o.needs[va->vna_other] = {aux, strings + va->vna_name, va->vna_flags, va->vna_hash};
      aux += va->vna_next;
    }
    need += vn->vn_next;
  }
  for (size_t i = 0; i < dynsym->sh_size / sizeof(Elf64_Sym); i++) {
    const auto &s = reinterpret_cast<const Elf64_Sym *>(b + dynsym->sh_offset)[i];
    uint16_t version = *reinterpret_cast<const uint16_t *>(b + versym->sh_offset + 2 * i) & 0x7fff;
    if (s.st_shndx == SHN_UNDEF && s.st_name != 0 && o.version_name.count(version))
      o.asks.insert(std::string(strings + s.st_name) + "@" + o.version_name[version]);
  }
  for (size_t at = dynamic->sh_offset; at < dynamic->sh_offset + dynamic->sh_size; at += sizeof(Elf64_Dyn)) {
    const auto *d = reinterpret_cast<const Elf64_Dyn *>(b + at);
    if (d->d_tag == DT_NULL) break;
    o.dynamic_entries++;
    if (d->d_tag == DT_RUNPATH || d->d_tag == DT_RPATH) {
      o.run_path = strings + d->d_un.d_val;
      o.run_path_tag = d->d_tag;
      o.run_path_offset = (strings - b) + d->d_un.d_val;
    }
  }
  return o;
}

class RetargetTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    MakeDirs(dir_ + "/lib/pkg");
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(RetargetTest, EditsOnlyTheVersionsAndTheRunPathInPlace) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher provides nothing for the floor";
  std::string path = dir_ + "/lib/libfixture.so";
  CopyFile(RETARGET_FIXTURE, path, 0755);
  Object before = Read(path);
  ASSERT_EQ(before.run_path, "/nonexistent/build-machine/lib");
  ASSERT_EQ(before.run_path_tag, DT_RUNPATH);
  // What the build machine's glibc gave each reference.
  const std::map<std::string, std::string> newer = {
      {"exp", "GLIBC_2.29"}, {"pthread_sigmask", "GLIBC_2.32"}, {"close_range", "GLIBC_2.34"}};
  for (const auto &[name, version] : newer)
    ASSERT_EQ(before.version_name[before.versym.at(name)], version) << name;
  ASSERT_EQ(before.version_name[before.versym.at("printf")], "GLIBC_2.2.5");
  const Object::Need &old_enough = before.needs.at(before.versym.at("printf"));

  RunResult r = Retarget({"--lib-dir", dir_ + "/lib", path});
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.out, path + ": unversioned close_range@GLIBC_2.34 exp@GLIBC_2.29 pthread_sigmask@GLIBC_2.32; "
                          "RUNPATH /nonexistent/build-machine/lib -> $ORIGIN\n");
  Object after = Read(path);
  std::set<size_t> edited;  // every byte that may differ
  for (const auto &[name, version] : newer) {
    EXPECT_EQ(after.versym.at(name), VER_NDX_GLOBAL) << name;
    // The requirement is weak; of libc, it now asks for the version that
    // printf's requirement names, which every glibc since the floor has; of
    // libm, asked for nothing older, it keeps its name.
    const Object::Need &was = before.needs.at(before.versym.at(name));
    const Object::Need &now = after.needs.at(before.versym.at(name));
    const Object::Need &named = name == "exp" ? was : old_enough;
    EXPECT_EQ(now.flags, was.flags | VER_FLG_WEAK) << version;
    EXPECT_EQ(now.name, named.name) << version;
    EXPECT_EQ(now.hash, named.hash) << version;
    EXPECT_EQ(now.offset, was.offset);
    for (size_t i = 0; i < sizeof(Elf64_Vernaux); i++) {
      if (i < offsetof(Elf64_Vernaux, vna_other) || (i >= offsetof(Elf64_Vernaux, vna_name) && i < offsetof(Elf64_Vernaux, vna_next)))
        edited.insert(was.offset + i);
    }
    for (size_t i = 0; i < 2; i++) edited.insert(after.versym_offset.at(name) + i);
  }
  EXPECT_EQ(after.versym.at("printf"), before.versym.at("printf"));
  const Object::Need &still = after.needs.at(before.versym.at("printf"));
  EXPECT_EQ(still.name + std::to_string(still.flags), old_enough.name + std::to_string(old_enough.flags));
  EXPECT_EQ(after.run_path, "$ORIGIN");
  EXPECT_EQ(after.run_path_tag, DT_RUNPATH);
  EXPECT_EQ(after.dynamic_entries, before.dynamic_entries);
  for (size_t i = 0; i < before.run_path.size(); i++) edited.insert(before.run_path_offset + i);
  ASSERT_EQ(after.bytes.size(), before.bytes.size());
  for (size_t i = 0; i < before.bytes.size(); i++) {
    if (before.bytes[i] != after.bytes[i]) {
      EXPECT_TRUE(edited.count(i)) << "byte " << i << " changed";
    }
  }
  EXPECT_EQ(after.bytes.find("/nonexistent/build-machine"), std::string::npos);

  // The edited library still loads and works here, bound to this glibc.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto fixture_exp = reinterpret_cast<double (*)(double)>(dlsym(handle, "fixture_exp"));
  EXPECT_EQ(fixture_exp(0), 1.0);
  dlclose(handle);

  // Run again, nothing is left to do.
  r = Retarget({"--lib-dir", dir_ + "/lib", path});
  EXPECT_EQ(r.out, path + ": nothing newer than glibc 2.17\n") << r.command;
  EXPECT_EQ(ReadFile(path), after.bytes);
}

TEST_F(RetargetTest, RunPathKeepsWhatLiesInsideTheInstallation) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher provides nothing for the floor";
  std::string path = dir_ + "/lib/pkg/libfixture.so";
  CopyFile(RETARGET_FIXTURE_RPATH, path, 0755);
  Object before = Read(path);
  ASSERT_EQ(before.run_path, "$ORIGIN/vendor:/nonexistent/build-machine/lib");
  RunResult r = Retarget({"--lib-dir", dir_ + "/lib", path});
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  Object after = Read(path);
  EXPECT_EQ(after.run_path, "$ORIGIN/vendor:$ORIGIN/..");
  EXPECT_EQ(after.run_path_tag, DT_RPATH);

  // Without a library directory the build machine's entry goes; with
  // nothing left, so does the entry.
  CopyFile(RETARGET_FIXTURE, path, 0755);
  before = Read(path);
  r = Retarget({path});
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  after = Read(path);
  EXPECT_EQ(after.run_path, "<none>");
  EXPECT_EQ(after.dynamic_entries, before.dynamic_entries - 1);
  EXPECT_EQ(after.bytes.find("/nonexistent/build-machine"), std::string::npos);
}

TEST_F(RetargetTest, RefusesWhatItCannotMakeSafeAndEditsNothing) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher provides nothing for the floor";
  WriteFile(dir_ + "/lib/notes.so", "not an object\n", 0755);
  WriteFile(dir_ + "/lib/libtruncated.so", ReadFile(RETARGET_FIXTURE).substr(0, 4096), 0755);
  struct Case {
    std::string source, file, message;
  } cases[] = {
      {RETARGET_REFUSED_ABI, "libabi.so",
       "glob@GLIBC_2.27 changed in that version: with GLOB_ALTDIRFUNC the older one calls gl_stat where 2.27's "
       "calls gl_lstat"},
      {RETARGET_REFUSED_MISSING, "libmissing.so", "strerrorname_np@GLIBC_2.32: neither glibc 2.17 nor the launcher has it"},
      {"", "notes.so", "not an ELF object"},
      {"", "libtruncated.so", "a loaded segment reaches past the end of the file"},
  };
  for (const Case &c : cases) {
    std::string path = dir_ + "/lib/" + c.file;
    if (!c.source.empty()) CopyFile(c.source, path, 0755);
    std::string good = dir_ + "/lib/libgood.so";
    CopyFile(RETARGET_FIXTURE, good, 0755);
    std::string original = ReadFile(path);
    // One refused object stops the edits of all.
    RunResult r = Retarget({"--lib-dir", dir_ + "/lib", good, path});
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.err, "retarget.py: refused: " + path + ": " + c.message + "\n") << r.command;
    EXPECT_EQ(r.out, "") << r.command;
    EXPECT_EQ(ReadFile(path), original) << path;
    EXPECT_EQ(ReadFile(good), ReadFile(RETARGET_FIXTURE)) << "the acceptable object was edited too";
  }
}

// The loader reads the version tables from the dynamic segment and follows
// their chains to the end whatever the counts say: an object whose section
// headers or counts tell otherwise is refused in one line and left as it was,
// never reported as needing nothing newer (the loader would still ask for
// the newer versions) nor edited where the sections point. Overlapping
// chains, each running through all the records after it, are refused
// without walking any record twice (a walk of every chain takes minutes).
TEST_F(RetargetTest, RefusesTablesTheLoaderReadsOtherwise) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher provides nothing for the floor";
  struct Case {
    const char *kind, *message;
  } cases[] = {
      {"verneed-count-zero",
       "the section headers disagree with the dynamic segment: the number of version requirements is 0 in the sections, "},
      {"versym-at-header", "the section headers disagree with the dynamic segment: the offset of .gnu.version is 0x0 in "
                           "the sections, "},
      {"aux-count-short", "a version requirement of "},
      {"overlapping-chains", "a version requirement of "},
  };
  for (const Case &c : cases) {
    std::string path = dir_ + "/lib/" + c.kind + ".so";
    RunResult made = Python({PYLAUNCH_SOURCE_DIR "/tests/retarget/elf_edit.py", c.kind, RETARGET_FIXTURE, path});
    ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
    std::string original = ReadFile(path);
    std::vector<std::string> argv = {PYLAUNCH_PYTHON, "-I", kRetarget, "--floor", "2.17", "--provider",
                                     PYLAUNCH_EXECUTABLE, "--lib-dir", dir_ + "/lib", path};
    RunResult r = RunProgram(PYLAUNCH_PYTHON, argv, {"LC_ALL=C"}, {.timeout_seconds = 30});
    const std::string start = "retarget.py: refused: " + path + ": " + c.message;
    EXPECT_EQ(r.status, 1) << c.kind << ": " << r.command << "\n" << r.out;
    EXPECT_EQ(r.err.rfind(start, 0), 0u) << c.kind << ": " << r.command << "\nexpected: " << start << "...\ngot: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.kind << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.kind << ": " << r.command;
    EXPECT_TRUE(ReadFile(path) == original) << c.kind << ": " << path << " was edited";
  }
}

// An object that retargeting left with a reference that glibc 2.17 cannot
// bind (here because the provider claimed a definition the launcher lacks)
// is one the loader of the floor refuses: the image report marks it and
// names the symbol, while the object whose references the floor or the
// launcher serve stays unmarked.
TEST_F(RetargetTest, ImageReportMarksReferencesTheFloorCannotBind) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher provides nothing for the floor";
  CopyFile(PYLAUNCH_EXECUTABLE, dir_ + "/tool", 0755);
  CopyFile(RETARGET_FIXTURE, dir_ + "/lib/libfixture.so", 0755);
  CopyFile(RETARGET_REFUSED_MISSING, dir_ + "/lib/pkg/libmissing.so", 0755);
  RunResult r = Retarget({"--lib-dir", dir_ + "/lib", dir_ + "/lib/libfixture.so"});
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  // This machine's C library defines strerrorname_np, so as the provider
  // it lets the reference through unversioned, its requirement weak.
  RunResult glibc = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", "-c",
                               "import sys; sys.path.insert(0, sys.argv[1]); import retarget, os\n"
                               "print(os.path.join(retarget.running_glibc_dir(), 'libc.so.6'))\n",
                               PYLAUNCH_SOURCE_DIR "/tools"}, {});
  ASSERT_EQ(glibc.status, 0) << glibc.command << "\n" << glibc.err;
  std::vector<std::string> args = {kRetarget, "--floor", "2.17", "--provider", glibc.out.substr(0, glibc.out.size() - 1),
                                   "--lib-dir", dir_ + "/lib", dir_ + "/lib/pkg/libmissing.so"};
  r = Python(args);
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  ASSERT_NE(r.out.find(" strerrorname_np@GLIBC_2.32"), std::string::npos) << r.out;

  RunResult report = Python({PYLAUNCH_SOURCE_DIR "/tools/image_report.py", dir_});
  ASSERT_EQ(report.status, 0) << report.command << "\n" << report.err;
  std::map<std::string, std::string> lines;  // file -> its line
  std::istringstream text(report.out);
  for (std::string line; std::getline(text, line);) {
    std::string version, file;
    std::istringstream(line.substr(std::min<size_t>(2, line.size()))) >> version >> file;
    lines[file] = line;
  }
  EXPECT_EQ(lines["lib/pkg/libmissing.so"], "! GLIBC_2.32   lib/pkg/libmissing.so  lacks on glibc 2.17: strerrorname_np")
      << report.out;
  EXPECT_EQ(lines["lib/libfixture.so"].rfind("  GLIBC_2.", 0), 0u) << report.out;
  EXPECT_EQ(lines["lib/libfixture.so"].find("lacks"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("\n1 of 3 files need a newer glibc than the executable\n"), std::string::npos) << report.out;
}

// Compiles the source (C or assembly, by its name) with the build machine's
// compiler, the arguments (libraries too) after it.
void Compile(const std::string &source, const std::string &text, const std::vector<std::string> &args) {
  WriteFile(source, text);
  std::vector<std::string> argv = {"cc", source};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(PYLAUNCH_CC, argv, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
}

// A program built here (glibc 2.34 or later) asks for
// __libc_start_main@GLIBC_2.34, which runs its constructors itself; an older
// glibc's, bound once the reference is unversioned, runs only the
// __libc_csu_init that older programs pass, so the program would start
// without its constructors (a helper program shipped in a package).
TEST_F(RetargetTest, RefusesAProgramWhoseConstructorsAnOlderStartWouldSkip) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher provides nothing for the floor";
  std::string helper = dir_ + "/lib/pkg/helper";
  ASSERT_NO_FATAL_FAILURE(Compile(dir_ + "/helper.c",
                                  "#include <stdio.h>\n"
                                  "static int ran;\n"
                                  "__attribute__((constructor)) static void first(void) { ran = 1; }\n"
                                  "int main(void) { printf(\"constructor ran: %s\\n\", ran ? \"yes\" : \"NO\"); "
                                  "return 0; }\n",
                                  {"-O2", "-o", helper}));
  Object before = Read(helper);
  ASSERT_EQ(before.version_name[before.versym.at("__libc_start_main")], "GLIBC_2.34");
  RunResult ran = RunProgram(helper, {helper}, {});
  ASSERT_EQ(ran.out, "constructor ran: yes\n") << ran.command << "\n" << ran.err;

  std::string good = dir_ + "/lib/libgood.so";
  CopyFile(RETARGET_FIXTURE, good, 0755);
  std::string original = ReadFile(helper);
  RunResult r = Retarget({"--lib-dir", dir_ + "/lib", good, helper});
  EXPECT_EQ(r.status, 1) << r.command;
  EXPECT_EQ(r.err, "retarget.py: refused: " + helper +
                       ": __libc_start_main@GLIBC_2.34 changed in that version: 2.34's runs the program's "
                       "constructors itself; the older one runs only the __libc_csu_init that programs built "
                       "before 2.34 pass, so it skips them\n")
      << r.command;
  EXPECT_EQ(r.out, "") << r.command;
  EXPECT_TRUE(ReadFile(helper) == original) << helper << " was edited";
  EXPECT_TRUE(ReadFile(good) == ReadFile(RETARGET_FIXTURE)) << "the acceptable object was edited too";
}

// Every pair of the tool's table, asked for by one object linked against a
// stand-in libc.so.6 that defines them all, is refused with its reason, and
// pairs that are safe to rewrite beside them are not; none of the table's
// versions is one the oldest floor has, which would never be rewritten.
TEST_F(RetargetTest, RefusesEveryVersionOfItsTable) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher provides nothing for the floor";
  RunResult table = Python({"-c",
                            "import sys; sys.path.insert(0, sys.argv[1]); import retarget\n"
                            "for name, version, why in retarget.ABI_CHANGED: print(name, version, why)",
                            PYLAUNCH_SOURCE_DIR "/tools"});
  ASSERT_EQ(table.status, 0) << table.command << "\n" << table.err;
  struct Pair {
    std::string name, version, why;
  };
  std::vector<Pair> refused, safe = {{"pthread_create", "GLIBC_2.34", ""},
                                     {"dlopen", "GLIBC_2.34", ""},
                                     {"pthread_attr_setaffinity_np", "GLIBC_2.32", ""},
                                     {"hypot", "GLIBC_2.35", ""}};
  std::istringstream lines(table.out);
  for (std::string line; std::getline(lines, line);) {
    size_t space = line.find(' '), second = line.find(' ', space + 1);
    refused.push_back({line.substr(0, space), line.substr(space + 1, second - space - 1), line.substr(second + 1)});
  }
  ASSERT_GE(refused.size(), 60u) << table.out;
  std::string stub, map, refs = ".data\n", path = dir_ + "/lib/libtable.so";
  std::set<std::string> versions, expected;
  std::vector<Pair> all = refused;
  all.insert(all.end(), safe.begin(), safe.end());
  for (size_t i = 0; i < all.size(); i++) {
    const Pair &p = all[i];
    std::string n = std::to_string(i), symbol = p.name + "@" + p.version;
    stub += ".globl s" + n + "\n.type s" + n + ", @function\ns" + n + ": ret\n.size s" + n + ", 1\n.symver s" + n +
            ", " + symbol + "\n";
    refs += ".quad r" + n + "\n.symver r" + n + ", " + symbol + "\n";
    versions.insert(p.version);
    if (i < refused.size()) {
      int major = 0, minor = 0;
      ASSERT_EQ(sscanf(p.version.c_str(), "GLIBC_%d.%d", &major, &minor), 2) << symbol;
      EXPECT_TRUE(major > 2 || minor > 17) << symbol << " is a version the floor 2.17 has";
      expected.insert("retarget.py: refused: " + path + ": " + symbol + " changed in that version: " + p.why);
    }
  }
  for (const std::string &version : versions) map += version + " { };\n";
  MakeDirs(dir_ + "/stub");
  WriteFile(dir_ + "/stub/libc.map", map);
  ASSERT_NO_FATAL_FAILURE(Compile(dir_ + "/stub/libc.s", ".text\n" + stub,
                                  {"-shared", "-nostdlib", "-Wl,-soname,libc.so.6",
                                   "-Wl,--version-script," + dir_ + "/stub/libc.map", "-o", dir_ + "/stub/libc.so.6"}));
  ASSERT_NO_FATAL_FAILURE(Compile(dir_ + "/refs.s", refs, {"-shared", "-nostdlib", "-o", path, dir_ + "/stub/libc.so.6"}));
  Object before = Read(path);
  for (const Pair &p : all) ASSERT_TRUE(before.asks.count(p.name + "@" + p.version)) << p.name << "@" << p.version;

  RunResult r = Retarget({path});
  EXPECT_EQ(r.status, 1) << r.command;
  std::set<std::string> got;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) got.insert(line);
  EXPECT_EQ(got, expected) << r.command << "\n" << r.err;
  EXPECT_EQ(r.out, "") << r.command;
  EXPECT_TRUE(ReadFile(path) == before.bytes) << path << " was edited";
}

// One installation of tests/portable assembled with --portable, inside the
// old root when there is one, so that the same files run in both places.
class PortableTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string root = OldRoot();
    base_ = root.empty() ? MakeTempDir() : MakeTempDirIn(root + "/tmp");
    MakeDirs(base_ + "/app");
    for (const char *name : {"__startup__.py", "checks.py"})
      CopyFile(std::string(PYLAUNCH_SOURCE_DIR "/tests/portable/") + name, base_ + "/app/" + name, 0644);
    assembled_ = Python({PYLAUNCH_SOURCE_DIR "/tools/assemble.py", "--portable", PYLAUNCH_EXECUTABLE, base_ + "/app",
                         base_ + "/dest", "app"});
  }
  static void TearDownTestSuite() { RemoveTree(base_); }

  // Returns the old root to run in, or "" (with why in *reason).
  static std::string OldRoot(std::string *reason = nullptr) {
    std::string root = PYLAUNCH_OLD_ROOT, why;
    struct stat st;
    if (root.empty())
      why = "PYLAUNCH_OLD_ROOT is not set (a root made by mmdebstrap --variant=minbase bullseye)";
    else if (stat((root + "/usr/bin/env").c_str(), &st) != 0)
      why = "PYLAUNCH_OLD_ROOT " + root + " holds no Debian root";
    else if (geteuid() != 0)
      why = "running in the old root needs root (chroot and a private /proc mount)";
    if (reason != nullptr) *reason = why;
    return why.empty() ? root : "";
  }

  static std::string MakeTempDirIn(const std::string &parent) {
    std::string path = parent + "/portable-XXXXXX";
    return mkdtemp(path.data()) != nullptr ? path : MakeTempDir();
  }

  // Returns the modules that the assembler's summary says it left out.
  static std::set<std::string> LeftOut() {
    std::set<std::string> names;
    std::istringstream lines(assembled_.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  left out lib/", 0) == 0) names.insert(line.substr(15, line.find('.') - 15));
    }
    return names;
  }

  // Returns the runtime's extension modules that every portable
  // installation ships where the runtime has them, whatever libraries they
  // need: what those need of a newer glibc the launcher provides (_uuid's
  // libuuid calls the C23 fscanf).
  static std::set<std::string> AlwaysShipped() {
    std::set<std::string> names, modules = RuntimeModules();
    for (const char *name : {"_uuid"}) {
      if (modules.count(name)) names.insert(name);
    }
    return names;
  }

  // Returns the names of the runtime's extension modules but _tkinter and
  // the test-only ones.
  static std::set<std::string> RuntimeModules() {
    std::set<std::string> names;
    RunResult listed = RunProgram("/bin/ls", {"ls", PYLAUNCH_DYNLOAD}, {"LC_ALL=C"});
    std::istringstream entries(listed.out);
    for (std::string entry; std::getline(entries, entry);) {
      std::string name = entry.substr(0, entry.find('.'));
      bool test_only = false;
      for (const char *prefix : {"_test", "xxlimited", "_xxtestfuzz", "_ctypes_test", "_tkinter"})
        test_only = test_only || name.rfind(prefix, 0) == 0;
      if (entry.size() > 3 && entry.substr(entry.size() - 3) == ".so" && !test_only) names.insert(name);
    }
    return names;
  }

  // Returns, space-separated and sorted, the runtime's extension modules
  // the application should import: all but _tkinter, the test-only ones and
  // those the summary names as left out, unless they are always shipped.
  static std::string ExpectedModules() {
    std::set<std::string> names, left_out = LeftOut(), always = AlwaysShipped();
    for (const std::string &name : RuntimeModules()) {
      if (!left_out.count(name) || always.count(name)) names.insert(name);
    }
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : " ") + name;
    return text;
  }

  // The lines every run of the application prints when each case works.
  static void ExpectAllCasesWork(const RunResult &r) {
    EXPECT_NE(r.out.find("extension modules: ok (" + ExpectedModules() + ")\n"), std::string::npos)
        << r.command << "\n" << r.out;
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, "") << r.command;
    std::istringstream lines(r.out);
    std::vector<std::string> cases;
    for (std::string line; std::getline(lines, line);) {
      cases.push_back(line.substr(0, line.find(':')));
      EXPECT_EQ(line.find(": failed"), std::string::npos) << r.command << "\n" << line;
    }
    EXPECT_EQ(cases, (std::vector<std::string>{"extension modules", "spawn pool", "forkserver pool", "subprocess",
                                               "ssl", "sqlite3", "ctypes", "lzma", "hashlib", "decimal", "uuid",
                                               "shared memory", "math"}))
        << r.command << "\n" << r.out;
  }

  static std::string base_;
  static RunResult assembled_;
};

std::string PortableTest::base_;
RunResult PortableTest::assembled_;

TEST_F(PortableTest, AssemblesAndSaysWhatItBundledAndRetargeted) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  ASSERT_EQ(assembled_.status, 0) << assembled_.command << "\n" << assembled_.err;
  EXPECT_NE(assembled_.out.find(" shared libraries from the system "), std::string::npos) << assembled_.out;
  // None of those always shipped is left out.
  for (const std::string &module : AlwaysShipped()) {
    size_t at = assembled_.out.find("  left out lib/" + module + ".");
    EXPECT_EQ(at, std::string::npos) << assembled_.out.substr(at == std::string::npos ? 0 : at);
  }
  // Each module left out comes with the reason.
  for (const std::string &module : LeftOut()) {
    size_t at = assembled_.out.find("  left out lib/" + module + ".");
    ASSERT_NE(at, std::string::npos);
    size_t reason = assembled_.out.find('\n', at) + 1;
    EXPECT_EQ(assembled_.out.compare(reason, 4, "    "), 0) << assembled_.out;
  }
  EXPECT_NE(assembled_.out.find("retargeted for glibc " PYLAUNCH_GLIBC_FLOOR ": "), std::string::npos)
      << assembled_.out;
  // The image report finds nothing newer than the floor and nothing missing.
  RunResult report = Python({PYLAUNCH_SOURCE_DIR "/tools/image_report.py", base_ + "/dest"});
  ASSERT_EQ(report.status, 0) << report.command << "\n" << report.err;
  std::istringstream lines(report.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("!", 0), 0u) << line;
    EXPECT_EQ(line.find("needs outside the glibc baseline"), std::string::npos) << line;
  }
  // No run-time search path names a place of the build machine.
  RunResult paths = RunProgram("/bin/sh", {"sh", "-c", "for f in lib/*.so*; do readelf -d \"$f\"; done | grep -E 'R(UN)?PATH'"},
                               {"PATH=/usr/bin:/bin"}, {.cwd = base_ + "/dest"});
  std::istringstream entries(paths.out);
  for (std::string line; std::getline(entries, line);)
    EXPECT_NE(line.find("[$ORIGIN"), std::string::npos) << line;
}

TEST_F(PortableTest, RunsOnTheBuildMachine) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  ASSERT_EQ(assembled_.status, 0) << assembled_.err;
  std::string exe = base_ + "/dest/app";
  ExpectAllCasesWork(RunProgram(exe, {exe}, {"LC_ALL=C"}, {.timeout_seconds = 300}));
}

// How RunInRoot starts the application: which copy of the executable in
// dest, as which user ("" for root) and with what more in the environment.
struct InRoot {
  std::string name = "app";
  std::string user;
  std::vector<std::string> env;
  int timeout_seconds = 300;
};

// Runs the installation's application in the old root with args.
RunResult RunInRoot(const std::string &root, const std::string &base, const std::vector<std::string> &args,
                    const InRoot &how = {}) {
  // In a private mount namespace, with /proc and a /dev/shm of its own (the
  // old glibc's semaphores and shared memory want a tmpfs there); nothing
  // stays mounted when it ends.
  std::vector<std::string> argv = {
      "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
      "mount -t proc proc \"$0/proc\" && mount -t tmpfs shm \"$0/dev/shm\" && cd \"$0\" && exec chroot " +
          std::string(how.user.empty() ? "" : "--userspec=" + how.user + " ") + ". \"$@\"",
      root, base.substr(root.size()) + "/dest/" + how.name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  env.insert(env.end(), how.env.begin(), how.env.end());
  return RunProgram("/usr/bin/unshare", argv, env, {.timeout_seconds = how.timeout_seconds});
}

// Held while a test places a CA in the old root's system places, which the
// tests share and may run at once; released when the test ends.
struct CertificatePlacesLock {
  explicit CertificatePlacesLock(const std::string &root)
      : fd(open((root + "/.pylaunch-certificates.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd >= 0) flock(fd, LOCK_EX);
  }
  ~CertificatePlacesLock() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// Makes in tls a CA (ca.pem) and a server certificate for localhost that it
// signed (server.pem, server.key), readable by every user; returns the
// openssl run's result.
RunResult MakeTestCertificates(const std::string &tls) {
  MakeDirs(tls);
  return RunProgram(
      "/bin/sh",
      {"sh", "-c",
       // With the extensions that strict verification (3.13's default) asks for.
       "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=pylaunch-test-ca "
       "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
       "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost && "
       "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,keyEncipherment\\n"
       "extendedKeyUsage=serverAuth\\nsubjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid,issuer\\n' > san && "
       "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san -out server.pem && "
       "chmod 0755 . && chmod 0644 *"},
      {"PATH=/usr/bin:/bin"}, {.cwd = tls});
}

// Copies place's CA file into root at place, making its directories;
// returns what to remove afterwards (the first directory made, else the file).
std::string PlaceInRoot(const std::string &root, const std::string &place, const std::string &ca) {
  struct stat st;
  std::string first_made;
  for (size_t at = place.find('/', 1); at != std::string::npos; at = place.find('/', at + 1)) {
    if (first_made.empty() && stat((root + place.substr(0, at)).c_str(), &st) != 0) first_made = root + place.substr(0, at);
  }
  MakeDirs(root + place.substr(0, place.rfind('/')));
  CopyFile(ca, root + place, 0644);
  return first_made.empty() ? root + place : first_made;
}

TEST_F(PortableTest, FindsTheSystemCertificatesAtTheUsualPlaces) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  std::string reason, root = OldRoot(&reason);
  if (root.empty()) GTEST_SKIP() << reason;
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl command to make the test's CA with";
  CertificatePlacesLock lock(root);
  ASSERT_EQ(assembled_.status, 0) << assembled_.err;
  struct stat st;
  ASSERT_NE(stat((root + "/usr/lib/ssl").c_str(), &st), 0) << "the root has the bundled OpenSSL's own place";
  // A CA and a server certificate for localhost that it signed, made here.
  std::string tls = base_ + "/tls";
  RunResult made = MakeTestCertificates(tls);
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  const std::string inside = tls.substr(root.size());

  // Without the CA anywhere, the server is not trusted.
  RunResult r = RunInRoot(root, base_, {"tls", inside});
  EXPECT_EQ(r.out.rfind("tls: failed: SSLCertVerificationError", 0), 0u) << r.command << "\n" << r.out << r.err;
  const char *places[] = {"/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Alpine
                          "/etc/pki/tls/certs/ca-bundle.crt",    // RHEL, Fedora
                          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                          "/etc/ssl/ca-bundle.pem",  // SUSE
                          "/var/lib/ca-certificates/ca-bundle.pem",
                          "/etc/ssl/cert.pem"};  // Alpine
  for (const std::string place : places) {
    std::string made_here = PlaceInRoot(root, place, tls + "/ca.pem");
    r = RunInRoot(root, base_, {"tls", inside});
    EXPECT_EQ(r.out, "tls: ok\n") << "CA at " << place << "\n" << r.command << "\n" << r.err;
    RemoveTree(made_here);
  }
}

// A privileged copy (setuid, or with a file capability) started by another
// user: OpenSSL takes no SSL_CERT_FILE or SSL_CERT_DIR from that user's
// environment, so neither may turn off the system's certificates; an
// ordinary start heeds them, as OpenSSL does.
TEST_F(PortableTest, PrivilegedStartKeepsTheSystemCertificatesWhateverTheCallersEnvironment) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  std::string reason, root = OldRoot(&reason);
  if (root.empty()) GTEST_SKIP() << reason;
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl command to make the test's CA with";
  CertificatePlacesLock lock(root);
  struct statvfs fs;
  ASSERT_EQ(statvfs(base_.c_str(), &fs), 0);
  if ((fs.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << base_ << " is on a file system mounted nosuid";
  ASSERT_EQ(assembled_.status, 0) << assembled_.err;
  struct stat st;
  ASSERT_NE(stat((root + "/usr/lib/ssl").c_str(), &st), 0) << "the root has the bundled OpenSSL's own place";
  std::string tls = base_ + "/tls";
  RunResult made = MakeTestCertificates(tls);
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  const std::string inside = tls.substr(root.size());
  std::string made_here = PlaceInRoot(root, "/etc/ssl/certs/ca-certificates.crt", tls + "/ca.pem");
  // The caller names places that exist but hold no CA.
  const std::string file = "SSL_CERT_FILE=/etc/passwd", dir = "SSL_CERT_DIR=/etc";

  struct Case {
    const char *title;
    const char *copy;  // "" the installed executable, else a privileged copy
    std::vector<std::string> env;
    std::string out;
  } cases[] = {
      {"ordinary start, SSL_CERT_FILE", "", {file}, "tls: failed: SSLCertVerificationError"},
      {"ordinary start, SSL_CERT_DIR", "", {dir}, "tls: failed: SSLCertVerificationError"},
      {"ordinary start, both", "", {file, dir}, "tls: failed: SSLCertVerificationError"},
      {"setuid copy, neither", "setuid", {}, "tls: ok\n"},
      {"setuid copy, SSL_CERT_FILE", "setuid", {file}, "tls: ok\n"},
      {"setuid copy, SSL_CERT_DIR", "setuid", {dir}, "tls: ok\n"},
      {"setuid copy, both", "setuid", {file, dir}, "tls: ok\n"},
      {"capability copy, both", "capability", {file, dir}, "tls: ok\n"},
  };
  const std::string copy = base_ + "/dest/app-privileged";
  for (const Case &c : cases) {
    std::string name = "app";
    if (*c.copy != '\0') {
      name = "app-privileged";
      CopyFile(base_ + "/dest/app", copy, 0755);
      if (std::string(c.copy) == "setuid") {
        ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
      } else {
        // cap_net_bind_service+ep, as setcap writes it.
        const uint32_t data[5] = {0x02000001, 1u << 10, 0, 0, 0};
        ASSERT_EQ(setxattr(copy.c_str(), "security.capability", data, sizeof data, 0), 0) << strerror(errno);
      }
    }
    RunResult r = RunInRoot(root, base_, {"tls", inside}, {.name = name, .user = "65534:65534", .env = c.env});
    unlink(copy.c_str());
    // The loader takes no $ORIGIN from a privileged executable's run path,
    // so lib's bundled libraries are found only by objects that name
    // $ORIGIN in their own (the upstream runtimes' _ssl does, Debian's
    // does not).
    if (*c.copy != '\0' && r.out.find("cannot open shared object file") != std::string::npos) {
      RemoveTree(made_here);
      GTEST_SKIP() << c.title << ": this runtime's _ssl finds the bundled OpenSSL only through the executable's run path, "
                   << "which a privileged start ignores: " << r.out;
    }
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.title << "\n" << r.command << "\n" << r.out << r.err;
  }
  RemoveTree(made_here);
}

TEST_F(PortableTest, RunsOnTheOldSystem) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  std::string reason, root = OldRoot(&reason);
  if (root.empty()) GTEST_SKIP() << reason;
  ASSERT_EQ(assembled_.status, 0) << assembled_.err;
  ExpectAllCasesWork(RunInRoot(root, base_, {}));
}

// The same application as one file (--layout onefile): every case works on
// the build machine and in the old root, the extension modules and bundled
// libraries loaded from memory.
TEST_F(PortableTest, OneFileRunsOnTheBuildMachineAndTheOldSystem) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  ASSERT_EQ(assembled_.status, 0) << assembled_.err;
  std::string one = base_ + "/one";
  RunResult made = Python({PYLAUNCH_SOURCE_DIR "/tools/assemble.py", "--portable", "--layout", "onefile",
                           PYLAUNCH_EXECUTABLE, base_ + "/app", one + "/dest", "app"});
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  std::string exe = one + "/dest/app";
  ExpectAllCasesWork(RunProgram(exe, {exe}, {"LC_ALL=C"}, {.timeout_seconds = 300}));
  std::string reason, root = OldRoot(&reason);
  if (root.empty()) GTEST_SKIP() << reason;
  ExpectAllCasesWork(RunInRoot(root, one, {}));
}

// An extension module in C++ that, with the interpreter's lock released,
// throws and catches exceptions for a while, or loads and unloads a library.
const char kUnwindRaceModule[] = R"(#include <Python.h>
#include <dlfcn.h>
#include <time.h>

namespace {

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

__attribute__((noinline)) void Throw(long value) { throw value; }

PyObject *ThrowFor(PyObject *, PyObject *argument) {
  double seconds = PyFloat_AsDouble(argument);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  long caught = 0;
  Py_BEGIN_ALLOW_THREADS
  for (double end = Now() + seconds; Now() < end;) {
    try {
      Throw(1);
    } catch (long value) {
      caught += value;
    }
  }
  Py_END_ALLOW_THREADS
  return PyLong_FromLong(caught);
}

PyObject *LoadFor(PyObject *, PyObject *arguments) {
  const char *path;
  double seconds;
  if (!PyArg_ParseTuple(arguments, "sd", &path, &seconds)) return nullptr;
  long loads = 0;
  const char *error = nullptr;
  Py_BEGIN_ALLOW_THREADS
  for (double end = Now() + seconds; Now() < end && error == nullptr; loads++) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = dlerror();
    else dlclose(handle);
  }
  Py_END_ALLOW_THREADS
  if (error != nullptr) {
    PyErr_SetString(PyExc_OSError, error);
    return nullptr;
  }
  return PyLong_FromLong(loads);
}

PyMethodDef methods[] = {{"throw_for", ThrowFor, METH_O, nullptr},
                         {"load_for", LoadFor, METH_VARARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_unwind_race", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__unwind_race() { return PyModule_Create(&module); }
)";

const char kUnwindRaceStartup[] = R"(import sys
import threading

import _unwind_race


def init():
    pass


def run():
    library, seconds = sys.argv[1], float(sys.argv[2])
    caught = []
    thrower = threading.Thread(target=lambda: caught.append(_unwind_race.throw_for(seconds)))
    thrower.start()
    loads = _unwind_race.load_for(library, seconds)
    thrower.join()
    print("thrown and caught: %s, loaded and unloaded: %s" % (caught[0] > 0, loads > 0))
)";

// C++ exceptions thrown and caught in one thread while another loads and
// unloads a library. Each throw asks the loader for the object that holds
// the code (_dl_find_object: the floor's stand-in where glibc is older than
// 2.35), each load and unload changes the loader's list; the two must not
// wait for each other's locks. On the build machine, and in the old root,
// three seconds each: thousands of throws and loads, where two
// locks taken in the wrong order meet within the first.
TEST_F(PortableTest, CppExceptionsWhileAnotherThreadLoadsLibraries) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  std::string dir = base_ + "/unwind";
  MakeDirs(dir + "/app");
  WriteFile(dir + "/app/__startup__.py", kUnwindRaceStartup);
  WriteFile(dir + "/race.cpp", kUnwindRaceModule);
  WriteFile(dir + "/unloadable.c", "int unloadable(void) { return 1; }\n");
  // With the build machine's C++ runtime and unwinder inside: its
  // libstdc++.so needs more of glibc than the floor and the launcher give.
  RunResult built = RunProgram(PYLAUNCH_CXX, {"c++", "-shared", "-fPIC", "-O2", "-static-libstdc++", "-static-libgcc",
                                              "-I" PYLAUNCH_PYTHON_INCLUDE, "-o", dir + "/app/_unwind_race.so",
                                              dir + "/race.cpp"},
                               {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(built.status, 0) << built.command << "\n" << built.err;
  // Needing nothing at all, it loads wherever the test runs.
  built = RunProgram(PYLAUNCH_CC, {"cc", "-shared", "-fPIC", "-nostdlib", "-o", dir + "/libunloadable.so",
                                   dir + "/unloadable.c"},
                     {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(built.status, 0) << built.command << "\n" << built.err;
  RunResult assembled = Python({PYLAUNCH_SOURCE_DIR "/tools/assemble.py", "--portable", PYLAUNCH_EXECUTABLE,
                                dir + "/app", dir + "/dest", "app"});
  ASSERT_EQ(assembled.status, 0) << assembled.command << "\n" << assembled.err;

  const std::string expected = "thrown and caught: True, loaded and unloaded: True\n";
  std::string exe = dir + "/dest/app";
  RunResult r = RunProgram(exe, {exe, dir + "/libunloadable.so", "3"}, {"LC_ALL=C"}, {.timeout_seconds = 120});
  EXPECT_EQ(r.out, expected) << "on the build machine (a hang is a deadlock)\n" << r.command << "\n" << r.err
                             << assembled.out;
  EXPECT_EQ(r.status, 0) << r.command;
  std::string reason, root = OldRoot(&reason);
  if (root.empty()) GTEST_SKIP() << "ran on the build machine only: " << reason;
  r = RunInRoot(root, dir, {(dir + "/libunloadable.so").substr(root.size()), "3"}, {.timeout_seconds = 120});
  EXPECT_EQ(r.out, expected) << "in " << root << " (a hang is a deadlock)\n" << r.command << "\n" << r.err
                             << assembled.out;
  EXPECT_EQ(r.status, 0) << r.command;
}

// A C++ module against the build machine's shared C++ library, whose
// libstdc++.so.6 needs glibc 2.18's __cxa_thread_atexit_impl, 2.32's
// __libc_single_threaded and 2.36's arc4random: the launcher's stand-ins
// give them, so the installation is made and the thread_local destructors
// run when each thread ends, on the build machine and in the old root.
const char kCxxModule[] = R"(#include <Python.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

std::string ended;

struct Tracked {
  std::string name;
  ~Tracked() { ended += name; }
};

thread_local Tracked first{"a"}, second{"b"};

PyObject *Run(PyObject *, PyObject *) {
  std::string seen;
  std::thread([&] {
    seen = first.name + second.name;
    try {
      throw std::runtime_error("thrown " + seen);
    } catch (const std::exception &e) {
      seen = e.what();
    }
  }).join();
  return PyUnicode_FromString((seen + ", ended " + ended).c_str());
}

PyMethodDef methods[] = {{"run", Run, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_tls", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tls() { return PyModule_Create(&module); }
)";

TEST_F(PortableTest, CxxModuleWithTheSharedCxxLibrary) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  std::string dir = base_ + "/cxxlib";
  MakeDirs(dir + "/app");
  WriteFile(dir + "/app/__startup__.py", "import _tls\ndef init(): pass\ndef run(): print(_tls.run())\n");
  WriteFile(dir + "/tls.cpp", kCxxModule);
  RunResult built = RunProgram(PYLAUNCH_CXX, {"c++", "-shared", "-fPIC", "-O2", "-I" PYLAUNCH_PYTHON_INCLUDE, "-o",
                                              dir + "/app/_tls.so", dir + "/tls.cpp"},
                               {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(built.status, 0) << built.command << "\n" << built.err;
  RunResult assembled = Python({PYLAUNCH_SOURCE_DIR "/tools/assemble.py", "--portable", PYLAUNCH_EXECUTABLE,
                                dir + "/app", dir + "/dest", "app"});
  // The C++ library of GCC 13 and later converts _Float128 through glibc's
  // strtof128 and strfromf128 (2.26), which have no stand-in: below that
  // floor such a module is refused, naming both.
  RunResult library = RunProgram(PYLAUNCH_CXX, {"c++", "-print-file-name=libstdc++.so.6"}, {"PATH=/usr/bin:/bin"});
  std::string floor = PYLAUNCH_GLIBC_FLOOR;
  if (ReadFile(library.out.substr(0, library.out.find('\n'))).find(std::string("strfromf128\0", 12)) !=
          std::string::npos &&
      floor.size() == 4 && floor < "2.26") {
    EXPECT_EQ(assembled.status, 1) << assembled.command << "\n" << assembled.out;
    for (const char *symbol : {"strfromf128", "strtof128"})
      EXPECT_NE(assembled.err.find("lib/libstdc++.so.6: " + std::string(symbol) +
                                   "@GLIBC_2.26: neither glibc " + floor + " nor the launcher has it"),
                std::string::npos)
          << assembled.command << "\n" << assembled.err;
    return;
  }
  ASSERT_EQ(assembled.status, 0) << assembled.command << "\n" << assembled.err;
  // The second object's destructor first.
  const std::string expected = "thrown ab, ended ba\n";
  std::string exe = dir + "/dest/app";
  RunResult r = RunProgram(exe, {exe}, {"LC_ALL=C"}, {.timeout_seconds = 120});
  EXPECT_EQ(r.out, expected) << "on the build machine\n" << r.command << "\n" << r.err;
  EXPECT_EQ(r.status, 0) << r.command;
  std::string reason, root = OldRoot(&reason);
  if (root.empty()) GTEST_SKIP() << "ran on the build machine only: " << reason;
  r = RunInRoot(root, dir, {}, {.timeout_seconds = 120});
  EXPECT_EQ(r.out, expected) << "in " << root << "\n" << r.command << "\n" << r.err << assembled.out;
  EXPECT_EQ(r.status, 0) << r.command;
}

// An extension module that loads a provider by name into the default
// context of the libcrypto 3 it is linked against, as cryptography does.
constexpr char kProviderModule[] = R"(#include <Python.h>
#include <openssl/provider.h>

static PyObject *load(PyObject *, PyObject *name) {
  const char *text = PyUnicode_AsUTF8(name);
  if (text == nullptr) return nullptr;
  return PyBool_FromLong(OSSL_PROVIDER_load(nullptr, text) != nullptr);
}

static PyMethodDef methods[] = {{"load", load, METH_O, nullptr}, {nullptr, nullptr, 0, nullptr}};
static PyModuleDef module = {PyModuleDef_HEAD_INIT, "_providers", nullptr, -1, methods};
PyMODINIT_FUNC PyInit__providers(void) { return PyModule_Create(&module); }
)";

// Loads the default and the legacy provider, hashes with an algorithm only
// the legacy one has (through _hashlib, on the same library) and prints what
// the environment says of the modules' place.
constexpr char kProviderStartup[] = R"(import hashlib, os
def init(): pass
def run():
    import _providers
    for name in ("default", "legacy"):
        print(name, "loaded" if _providers.load(name) else "missing")
    print("md4", hashlib.new("md4", b"abc").hexdigest())
    print("sha256", hashlib.sha256(b"abc").hexdigest()[:16])
    print("OPENSSL_MODULES", os.environ.get("OPENSSL_MODULES"))
)";

// A portable installation whose bundled libcrypto 3 an extension module of
// the application needs brings the provider modules of that library, and the
// library finds them there, on a system without them (the old root has
// OpenSSL 1.1) as on the build machine, whatever OPENSSL_MODULES says, which
// stays as it was for child processes. An installation where only the
// runtime's own modules need the library gets none.
TEST_F(PortableTest, BundledLibcryptoFindsItsProviderModules) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  // The legacy module in the directory that the runtime's libcrypto 3 names.
  RunResult linked = Python({"-c", "import _hashlib, os\n"
                                   "maps = open('/proc/self/maps').read().split()\n"
                                   "path = next((p for p in maps if p.endswith('/libcrypto.so.3')), None)\n"
                                   "data = open(path, 'rb').read() if path else b''\n"
                                   "start = data.find(b'MODULESDIR: \"') + 13\n"
                                   "legacy = data[start:data.find(b'\"', start)].decode() + '/legacy.so'\n"
                                   "print(legacy if start > 12 and os.path.isfile(legacy) else '', end='')\n"});
  if (linked.out.empty()) GTEST_SKIP() << "the runtime's _hashlib uses no libcrypto 3 with a legacy provider module";
  std::string dir = base_ + "/providers";
  MakeDirs(dir + "/app");
  MakeDirs(dir + "/plain");
  WriteFile(dir + "/app/__startup__.py", kProviderStartup);
  WriteFile(dir + "/plain/__startup__.py", "import hashlib\ndef init(): pass\ndef run(): print(hashlib.sha256().name)\n");
  WriteFile(dir + "/providers.cpp", kProviderModule);
  RunResult suffix = Python({"-c", "import importlib.machinery as m; print(m.EXTENSION_SUFFIXES[0], end='')"});
  RunResult built =
      RunProgram(PYLAUNCH_CXX, {"c++", "-shared", "-fPIC", "-O2", "-I" PYLAUNCH_PYTHON_INCLUDE, "-o",
                                dir + "/app/_providers" + suffix.out, dir + "/providers.cpp", "-lcrypto"},
                 {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(built.status, 0) << built.command << "\n" << built.err;
  for (const char *app : {"plain", "app"}) {
    RunResult assembled = Python({PYLAUNCH_SOURCE_DIR "/tools/assemble.py", "--portable", PYLAUNCH_EXECUTABLE,
                                  dir + "/" + app, dir + "/" + app + "-dest", "app"});
    ASSERT_EQ(assembled.status, 0) << assembled.command << "\n" << assembled.err;
  }
  struct stat st;
  EXPECT_NE(stat((dir + "/plain-dest/lib/ossl-modules").c_str(), &st), 0) << "the runtime alone brings modules";
  EXPECT_EQ(stat((dir + "/app-dest/lib/ossl-modules/legacy.so").c_str(), &st), 0) << linked.out << " not bundled";
  RunResult rename = RunProgram("/bin/mv", {"mv", dir + "/app-dest", dir + "/dest"}, {});
  ASSERT_EQ(rename.status, 0) << rename.command << "\n" << rename.err;

  const std::string expected = "default loaded\nlegacy loaded\nmd4 a448017aaf21d8525fc10ae87aa6729d\n"
                               "sha256 ba7816bf8f01cfea\nOPENSSL_MODULES ";
  std::string exe = dir + "/dest/app";
  MakeDirs(dir + "/empty");
  for (const std::string &modules : {std::string(), dir + "/empty"}) {
    std::vector<std::string> env = {"LC_ALL=C"};
    if (!modules.empty()) env.push_back("OPENSSL_MODULES=" + modules);
    RunResult r = RunProgram(exe, {exe}, env, {.timeout_seconds = 60});
    EXPECT_EQ(r.out, expected + (modules.empty() ? "None" : modules) + "\n")
        << "on the build machine\n" << r.command << "\n" << r.err;
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  }
  std::string reason, root = OldRoot(&reason);
  if (root.empty()) GTEST_SKIP() << "ran on the build machine only: " << reason;
  RunResult r = RunInRoot(root, dir, {}, {.timeout_seconds = 60});
  EXPECT_EQ(r.out, expected + "None\n") << "in " << root << "\n" << r.command << "\n" << r.err;
  EXPECT_EQ(r.status, 0) << r.command;

  // A setuid copy run by another user, for whom OpenSSL ignores the variable.
  struct statvfs fs;
  if (getuid() != 0) GTEST_SKIP() << "a privileged start needs root to make the setuid copy";
  ASSERT_EQ(statvfs(base_.c_str(), &fs), 0);
  if ((fs.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << base_ << " is on a file system mounted nosuid";
  ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  CopyFile(exe, exe + "-privileged", 04755);
  ASSERT_EQ(chmod((exe + "-privileged").c_str(), 04755), 0);
  const std::string empty = "OPENSSL_MODULES=" + dir.substr(root.size()) + "/empty";
  r = RunInRoot(root, dir, {}, {.name = "app-privileged", .user = "65534:65534", .env = {empty}, .timeout_seconds = 60});
  EXPECT_EQ(r.out, expected + empty.substr(empty.find('=') + 1) + "\n")
      << "setuid copy in " << root << "\n" << r.command << "\n" << r.err;
  EXPECT_EQ(r.status, 0) << r.command;
}

// The distributions of Debian's Python packages with compiled parts that the
// corpus assembles, and the top-level package that tells whether the
// runtime's own site directories have each.
const std::vector<std::pair<std::string, std::string>> kCorpus = {
    {"numpy", "numpy"},   {"lxml", "lxml"},     {"cryptography", "cryptography"}, {"psutil", "psutil"},
    {"regex", "regex"},   {"msgpack", "msgpack"}, {"PyYAML", "yaml"},              {"Pillow", "PIL"},
    {"pyzmq", "zmq"},     {"", "_cffi_backend"}};

// Returns the runtime's site directory that holds every package of the
// corpus, or "" with the missing ones in *missing.
std::string CorpusSite(std::string *missing) {
  std::string names;
  for (const auto &[distribution, package] : kCorpus) names += "'" + package + "',";
  RunResult r = Python({"-c", "import importlib.util, os\n"
                              "found, missing = set(), []\n"
                              "for name in [" + names + "]:\n"
                              "    spec = importlib.util.find_spec(name)\n"
                              "    if spec is None or not spec.origin: missing.append(name)\n"
                              "    else: found.add(os.path.dirname(spec.origin) if spec.submodule_search_locations is None "
                              "else os.path.dirname(os.path.dirname(spec.origin)))\n"
                              "print(found.pop() if not missing and len(found) == 1 else '')\n"
                              "print(' '.join(missing) or 'not all in one directory: %s' % sorted(found))\n"});
  std::string site = r.out.substr(0, r.out.find('\n'));
  *missing = r.out.substr(r.out.find('\n') + 1);
  if (!missing->empty() && missing->back() == '\n') missing->pop_back();
  return site;
}

// Debian's Python packages with compiled parts, for its runtime, with a C++
// module against the shared C++ library, assembled with --portable from the
// runtime's own site directory: every extension module of theirs imports
// and each does one small real thing, on the build machine and in the old
// root. On a floor before 2.27 pyzmq is refused, since its libzmq needs
// Kerberos, whose libgssapi_krb5 calls glob@GLIBC_2.27, and the rest is
// assembled without it.
TEST_F(PortableTest, DebianPackagesWithCompiledParts) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  std::string missing, site = CorpusSite(&missing);
  if (site.empty())
    GTEST_SKIP() << "the runtime's site directories lack the packages (python3-numpy python3-lxml python3-cryptography "
                    "python3-psutil python3-regex python3-msgpack python3-yaml python3-pil python3-zmq): "
                 << missing;
  std::string dir = base_ + "/corpus";
  MakeDirs(dir + "/app");
  CopyFile(PYLAUNCH_SOURCE_DIR "/tests/corpus/__startup__.py", dir + "/app/__startup__.py", 0644);
  RunResult suffix = Python({"-c", "import importlib.machinery as m; print(m.EXTENSION_SUFFIXES[0], end='')"});
  RunResult built = RunProgram(PYLAUNCH_CXX, {"c++", "-shared", "-fPIC", "-O2", "-I" PYLAUNCH_PYTHON_INCLUDE, "-o",
                                              dir + "/app/_corpus_cxx" + suffix.out,
                                              PYLAUNCH_SOURCE_DIR "/tests/corpus/corpus_cxx.cpp"},
                               {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(built.status, 0) << built.command << "\n" << built.err;
  // cryptography's cffi back end: Debian ships the module without a
  // distribution's metadata, so it comes in as the application's.
  RunResult listed =
      RunProgram("/bin/sh", {"sh", "-c", "cp \"$0\"/_cffi_backend.*.so \"$1\"", site, dir + "/app"}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(listed.status, 0) << listed.command << "\n" << listed.err;

  bool glob_refused = std::string(PYLAUNCH_GLIBC_FLOOR) < "2.27" && std::string(PYLAUNCH_GLIBC_FLOOR).size() == 4;
  auto assemble = [&](bool with_zmq) {
    std::vector<std::string> argv = {PYLAUNCH_SOURCE_DIR "/tools/assemble.py", "--portable", "--site-packages", site};
    for (const auto &[distribution, package] : kCorpus) {
      if (!distribution.empty() && (with_zmq || distribution != "pyzmq"))
        argv.insert(argv.end(), {"--distribution", distribution});
    }
    argv.insert(argv.end(), {PYLAUNCH_EXECUTABLE, dir + "/app", dir + "/dest", "app"});
    return Python(argv);
  };
  RunResult assembled = assemble(true);
  if (glob_refused) {
    EXPECT_EQ(assembled.status, 1) << assembled.command << "\n" << assembled.out;
    EXPECT_NE(assembled.err.find("zmq/backend/cython/socket."), std::string::npos) << assembled.err;
    EXPECT_NE(assembled.err.find("lib/libgssapi_krb5.so.2: glob@GLIBC_2.27 changed in that version"),
              std::string::npos)
        << assembled.command << "\n" << assembled.err;
    assembled = assemble(false);
  }
  ASSERT_EQ(assembled.status, 0) << assembled.command << "\n" << assembled.err;
  std::string summary = assembled.out.substr(assembled.out.find("retargeted for glibc"));
  std::cout << summary.substr(0, summary.find('\n')) << "\n";

  // Each case's line, in the order the application prints them.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"numpy", "ok (solve [2.0, 3.0])"},
      {"lxml", "ok (1x2y)"},
      {"cryptography", "ok (fernet, sha256 ba7816bf8f01cfea)"},
      {"psutil", "ok (rss > 0)"},
      {"regex", "ok ('gr\\xfc\\xdfe welt')"},
      {"msgpack", "ok (round trip)"},
      {"yaml", "ok ({'a': [1, 2], 'b': {'c': 'd'}})"},
      {"PIL", "ok (PNG JPEG WEBP TIFF)"},
      {"zmq", glob_refused ? "failed: ModuleNotFoundError: No module named 'zmq'" : "ok (ping)"},
      {"c++", "ok (ab thrown, ended ba, sum 1000, uses 1, drawn two)"}};
  auto check = [&](const RunResult &r, const std::string &where) {
    std::map<std::string, std::string> got;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      got[line.substr(0, line.find(':'))] = line.substr(std::min(line.size(), line.find(':') + 2));
    std::string imports = got["imports"];
    EXPECT_EQ(imports.rfind("ok (", 0), 0u) << where << ": " << r.command << "\n" << imports;
    if (imports.rfind("ok (", 0) == 0) {
      // "ok (N of N)": all of them.
      std::string counts = imports.substr(4, imports.size() - 5);
      std::string first = counts.substr(0, counts.find(' ')), last = counts.substr(counts.rfind(' ') + 1);
      EXPECT_EQ(first, last) << where << ": " << imports;
      std::cout << where << ": extension modules importing " << counts << "\n";
    }
    for (const auto &[name, line] : expected) EXPECT_EQ(got[name], line) << where << ": " << name << "\n" << r.command;
    EXPECT_EQ(r.status, 0) << where << ": " << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, "") << where << ": " << r.command;
  };
  std::string exe = dir + "/dest/app";
  check(RunProgram(exe, {exe}, {"LC_ALL=C"}, {.timeout_seconds = 120}), "on the build machine");
  // The same as one file, its extension modules and libraries from memory.
  std::string one = base_ + "/corpus-onefile";
  std::vector<std::string> argv = {PYLAUNCH_SOURCE_DIR "/tools/assemble.py", "--portable", "--layout", "onefile", "--site-packages", site};
  for (const auto &[distribution, package] : kCorpus) {
    if (!distribution.empty() && (!glob_refused || distribution != "pyzmq"))
      argv.insert(argv.end(), {"--distribution", distribution});
  }
  argv.insert(argv.end(), {PYLAUNCH_EXECUTABLE, dir + "/app", one + "/dest", "app"});
  RunResult made = Python(argv);
  ASSERT_EQ(made.status, 0) << made.command << "\n" << made.err;
  check(RunProgram(one + "/dest/app", {one + "/dest/app"}, {"LC_ALL=C"}, {.timeout_seconds = 120}),
        "one file on the build machine");
  std::string reason, root = OldRoot(&reason);
  if (root.empty()) GTEST_SKIP() << "ran on the build machine only: " << reason;
  check(RunInRoot(root, dir, {}, {.timeout_seconds = 120}), "in " + root);
  check(RunInRoot(root, one, {}, {.timeout_seconds = 120}), "one file in " + root);
}

const char kInterposer[] = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Says which of its names was called for a probe file, then does the call.
static void Note(const char *name, const char *path) {
  const char *base = path != NULL ? strrchr(path, '/') : NULL;
  if (base == NULL || strstr(base, "-probe") == NULL) return;
  char line[256];
  int length = snprintf(line, sizeof line, "%s %s\n", name, base + 1);
  if (length > 0 && (size_t)length < sizeof line) write(2, line, (size_t)length);
}

#define PATH_CALL(name, type)                                                          \
  int name(const char *path, struct type *buf) {                                       \
    Note(#name, path);                                                                 \
    int (*next)(const char *, struct type *) = dlsym(RTLD_NEXT, #name);                \
    return next(path, buf);                                                            \
  }
#define AT_CALL(name, type)                                                            \
  int name(int fd, const char *path, struct type *buf, int flags) {                    \
    Note(#name, path);                                                                 \
    int (*next)(int, const char *, struct type *, int) = dlsym(RTLD_NEXT, #name);      \
    return next(fd, path, buf, flags);                                                 \
  }
PATH_CALL(stat, stat)
PATH_CALL(stat64, stat64)
PATH_CALL(lstat, stat)
PATH_CALL(lstat64, stat64)
AT_CALL(fstatat, stat)
AT_CALL(fstatat64, stat64)
)";

const char kStatCallModule[] = R"(#include <Python.h>
#include <sys/stat.h>

static PyObject *Stat(PyObject *self, PyObject *argument) {
  const char *path = PyUnicode_AsUTF8(argument);
  if (path == NULL) return NULL;
  struct stat st;
  return PyLong_FromLong(stat(path, &st));
}

static PyMethodDef methods[] = {{"stat", Stat, METH_O, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_statcall", NULL, -1, methods};

PyMODINIT_FUNC PyInit__statcall(void) { return PyModule_Create(&module); }
)";

const char kStatCallStartup[] = R"(import os
import sys

import _statcall


def init():
    pass


def run():
    _statcall.stat(os.path.join(sys.argv[1], "module-probe"))
    os.stat(os.path.join(sys.argv[1], "runtime-probe"))
)";

// Returns the lines of text, sorted.
std::multiset<std::string> Lines(const std::string &text) {
  std::multiset<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// A library preloaded to interpose stat sees the calls of an extension
// module built on this machine (which name glibc's stat@GLIBC_2.33) and of
// the runtime itself as it sees them under the interpreter, in a plain and
// in a portable installation: the floor's stand-ins serve only the
// references that retargeting left without a version, and even they call
// the first definition after the executable's where there is one.
TEST_F(PortableTest, AnInterposerSeesTheCallsItSeesUnderTheInterpreter) {
  if (std::string(PYLAUNCH_GLIBC_FLOOR) == "native") GTEST_SKIP() << "the launcher is linked for this machine's glibc";
  int major = 0, minor = 0;
  if (sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) != 2 || major != 2 || minor < 33)
    GTEST_SKIP() << "glibc " << gnu_get_libc_version() << " has no stat of its own to interpose";
  std::string dir = base_ + "/interpose";
  MakeDirs(dir + "/app");
  MakeDirs(dir + "/probes");
  WriteFile(dir + "/probes/module-probe", "");
  WriteFile(dir + "/probes/runtime-probe", "");
  WriteFile(dir + "/app/__startup__.py", kStatCallStartup);
  WriteFile(dir + "/statcall.c", kStatCallModule);
  WriteFile(dir + "/interpose.c", kInterposer);
  RunResult built = RunProgram(PYLAUNCH_CC, {"cc", "-shared", "-fPIC", "-O2", "-I" PYLAUNCH_PYTHON_INCLUDE, "-o",
                                             dir + "/app/_statcall.so", dir + "/statcall.c"},
                               {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(built.status, 0) << built.command << "\n" << built.err;
  built = RunProgram(PYLAUNCH_CC, {"cc", "-shared", "-fPIC", "-O2", "-o", dir + "/libinterpose.so",
                                   dir + "/interpose.c", "-ldl"},
                     {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(built.status, 0) << built.command << "\n" << built.err;
  const std::string preload = "LD_PRELOAD=" + dir + "/libinterpose.so";

  RunResult reference = RunProgram(
      PYLAUNCH_PYTHON,
      {PYLAUNCH_PYTHON, "-I", "-c",
       "import sys; sys.path.insert(0, sys.argv[1]); import __startup__ as s; sys.argv[1:2] = []; s.init(); s.run()",
       dir + "/app", dir + "/probes"},
      {"LC_ALL=C", preload});
  ASSERT_EQ(reference.status, 0) << reference.command << "\n" << reference.err;
  std::multiset<std::string> expected = Lines(reference.err);
  // Python.h asks for 64-bit file offsets, so the module calls stat64.
  ASSERT_EQ(expected.count("stat64 module-probe"), 1u) << reference.command << "\n" << reference.err;

  for (bool portable : {false, true}) {
    std::string dest = dir + (portable ? "/portable" : "/plain");
    std::vector<std::string> args = {PYLAUNCH_SOURCE_DIR "/tools/assemble.py"};
    if (portable) args.push_back("--portable");
    args.insert(args.end(), {PYLAUNCH_EXECUTABLE, dir + "/app", dest, "app"});
    RunResult assembled = Python(args);
    ASSERT_EQ(assembled.status, 0) << assembled.command << "\n" << assembled.err;
    std::string exe = dest + "/app";
    RunResult r = RunProgram(exe, {exe, dir + "/probes"}, {"LC_ALL=C", preload});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(Lines(r.err), expected) << (portable ? "portable" : "plain") << " installation\n"
                                      << r.command << "\nexpected (as under the interpreter):\n"
                                      << reference.err << "got:\n" << r.err;
  }
}

}  // namespace
