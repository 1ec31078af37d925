// What the dynamic loader sees of the built executable, read from the file.
#include <elf.h>
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

struct Image {
  std::string bytes;
  Elf64_Ehdr header;
  std::vector<Elf64_Phdr> segments;
  std::vector<std::string> needed;
  std::vector<std::string> rpath, runpath;
  uint64_t flags = 0, flags_1 = 0;
  std::map<std::string, unsigned> exported;  // defined, default-visibility dynamic symbols and their type
  std::map<std::string, std::string> export_version;  // and the version each is defined at ("" for none)
  std::map<std::string, std::set<std::string>> versions_needed;  // library -> symbol versions asked of it
  std::vector<std::string> section_names;
};

template <typename T>
T At(const std::string &bytes, uint64_t offset) {
  T value;
  if (offset + sizeof(T) > bytes.size()) throw std::runtime_error("ELF structure past the end of the file");
  memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::string StringAt(const std::string &bytes, const Elf64_Shdr &table, uint64_t index) {
  return std::string(bytes.c_str() + table.sh_offset + index);
}

Image ReadImage(const std::string &path) {
  Image image;
  image.bytes = ReadFile(path);
  const std::string &b = image.bytes;
  image.header = At<Elf64_Ehdr>(b, 0);
  std::vector<Elf64_Shdr> sections;
  for (int i = 0; i < image.header.e_shnum; i++)
    sections.push_back(At<Elf64_Shdr>(b, image.header.e_shoff + i * sizeof(Elf64_Shdr)));
  for (const auto &section : sections)
    image.section_names.push_back(StringAt(b, sections.at(image.header.e_shstrndx), section.sh_name));
  for (int i = 0; i < image.header.e_phnum; i++)
    image.segments.push_back(At<Elf64_Phdr>(b, image.header.e_phoff + i * sizeof(Elf64_Phdr)));
  std::map<uint64_t, std::string> exported_at;  // dynamic symbol index -> name
  std::vector<uint16_t> versym;
  std::map<uint16_t, std::string> defined_version;  // version index -> name
  for (const auto &section : sections) {
    const Elf64_Shdr &strings = sections.at(section.sh_link);
    if (section.sh_type == SHT_GNU_versym) {
      for (uint64_t off = section.sh_offset; off < section.sh_offset + section.sh_size; off += 2)
        versym.push_back(At<uint16_t>(b, off));
    }
    if (section.sh_type == SHT_GNU_verdef) {
      uint64_t off = section.sh_offset;
      for (uint64_t i = 0; i < section.sh_info; i++) {
        auto def = At<Elf64_Verdef>(b, off);
        if (!(def.vd_flags & VER_FLG_BASE))
          defined_version[def.vd_ndx] = StringAt(b, strings, At<Elf64_Verdaux>(b, off + def.vd_aux).vda_name);
        off += def.vd_next;
      }
    }
    if (section.sh_type == SHT_DYNAMIC) {
      for (uint64_t off = section.sh_offset; off < section.sh_offset + section.sh_size; off += sizeof(Elf64_Dyn)) {
        auto entry = At<Elf64_Dyn>(b, off);
        if (entry.d_tag == DT_NEEDED) image.needed.push_back(StringAt(b, strings, entry.d_un.d_val));
        if (entry.d_tag == DT_RPATH) image.rpath.push_back(StringAt(b, strings, entry.d_un.d_val));
        if (entry.d_tag == DT_RUNPATH) image.runpath.push_back(StringAt(b, strings, entry.d_un.d_val));
        if (entry.d_tag == DT_FLAGS) image.flags = entry.d_un.d_val;
        if (entry.d_tag == DT_FLAGS_1) image.flags_1 = entry.d_un.d_val;
      }
    }
    if (section.sh_type == SHT_GNU_verneed) {
      uint64_t off = section.sh_offset;
      for (uint64_t i = 0; i < section.sh_info; i++) {
        auto need = At<Elf64_Verneed>(b, off);
        auto &versions = image.versions_needed[StringAt(b, strings, need.vn_file)];
        uint64_t aux_off = off + need.vn_aux;
        for (int j = 0; j < need.vn_cnt; j++) {
          auto aux = At<Elf64_Vernaux>(b, aux_off);
          versions.insert(StringAt(b, strings, aux.vna_name));
          aux_off += aux.vna_next;
        }
        off += need.vn_next;
      }
    }
    if (section.sh_type == SHT_DYNSYM) {
      for (uint64_t off = section.sh_offset; off < section.sh_offset + section.sh_size; off += sizeof(Elf64_Sym)) {
        auto symbol = At<Elf64_Sym>(b, off);
        if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT) continue;
        unsigned bind = ELF64_ST_BIND(symbol.st_info);
        // A version's own name is an absolute symbol of the table, not a definition.
        if ((bind == STB_GLOBAL || bind == STB_WEAK) && symbol.st_shndx != SHN_ABS) {
          image.exported[StringAt(b, strings, symbol.st_name)] = ELF64_ST_TYPE(symbol.st_info);
          exported_at[(off - section.sh_offset) / sizeof(Elf64_Sym)] = StringAt(b, strings, symbol.st_name);
        }
      }
    }
  }
  for (const auto &[index, name] : exported_at) {
    auto version = index < versym.size() ? defined_version.find(versym[index] & 0x7fff) : defined_version.end();
    image.export_version[name] = version != defined_version.end() ? version->second : "";
  }
  return image;
}

// Returns the assembler's copy of the launcher in an installation when
// PYLAUNCH_TEST_ASSEMBLED_EXECUTABLE names it, else "".
std::string AssembledCopy() {
  const char *assembled = getenv("PYLAUNCH_TEST_ASSEMBLED_EXECUTABLE");
  return assembled != nullptr ? assembled : "";
}

// The file under test: the built launcher, the installed one when
// PYLAUNCH_TEST_EXECUTABLE names it, or the assembler's copy.
std::string ExecutableUnderTest() {
  const char *installed = getenv("PYLAUNCH_TEST_EXECUTABLE");
  if (installed != nullptr && *installed != '\0') return installed;
  return !AssembledCopy().empty() ? AssembledCopy() : PYLAUNCH_EXECUTABLE;
}

const Image &Launcher() {
  static const Image image = ReadImage(ExecutableUnderTest());
  return image;
}

TEST(ImageTest, InstalledStrippedFileKeepsTheWholeDynamicSymbolTable) {
  if (ExecutableUnderTest() == PYLAUNCH_EXECUTABLE) GTEST_SKIP() << "runs on the installed file";
  // The assembler's copy keeps the static symbol table, the install step's
  // does not.
  bool symbols_kept = !AssembledCopy().empty();
  for (const auto &name : Launcher().section_names) {
    EXPECT_TRUE(name.rfind(".debug", 0) != 0 && (symbols_kept || (name != ".symtab" && name != ".strtab")))
        << "the installed file keeps " << name;
  }
  if (symbols_kept) {
    const auto &names = Launcher().section_names;
    EXPECT_NE(std::find(names.begin(), names.end(), ".symtab"), names.end()) << "no static symbol table";
  }
  const Image built = ReadImage(PYLAUNCH_EXECUTABLE);
  EXPECT_EQ(Launcher().exported, built.exported);
  EXPECT_EQ(Launcher().needed, built.needed);
  EXPECT_EQ(Launcher().versions_needed, built.versions_needed);
  // Debian's runtime archive carries no debug information, so how much
  // smaller the file gets depends on the runtime.
  EXPECT_LT(Launcher().bytes.size(), built.bytes.size());
}

TEST(ImageTest, LooksForSharedLibrariesInTheInstallationOnly) {
  EXPECT_EQ(Launcher().rpath, std::vector<std::string>{"$ORIGIN/lib:$ORIGIN/../lib"});
  EXPECT_TRUE(Launcher().runpath.empty());
}

// The glibc libraries that every system of the oldest supported baseline
// (manylinux2014, glibc 2.17) has, and its dynamic loader.
const std::set<std::string> kBaselineLibraries = {"libc.so.6",    "libm.so.6",  "libpthread.so.0",
                                                  "libdl.so.2",   "libutil.so.1", "librt.so.1",
                                                  "ld-linux-x86-64.so.2"};

std::vector<int> VersionNumbers(const std::string &text) {
  std::vector<int> numbers;
  std::stringstream parts(text);
  for (std::string part; std::getline(parts, part, '.');) numbers.push_back(std::stoi(part));
  return numbers;
}

TEST(ImageTest, NeedsSystemLibrariesOnly) {
  // The glibc baseline, and those that the runtime's own link line names,
  // which come from the build machine and bring their own glibc floor.
  std::set<std::string> allowed = kBaselineLibraries, from_build_machine;
  std::stringstream flags(PYLAUNCH_SYSLIBS);
  for (std::string flag; flags >> flag;)
    if (flag.rfind("-l", 0) == 0) from_build_machine.insert("lib" + flag.substr(2) + ".so");
  if (PYLAUNCH_SANITIZE) from_build_machine.insert({"libasan.so", "libubsan.so", "libstdc++.so", "libgcc_s.so"});
  for (const auto &needed : Launcher().needed) {
    std::string stem = needed.substr(0, needed.find(".so") + 3);
    bool outside = !allowed.count(needed) && from_build_machine.count(stem);
    EXPECT_TRUE(allowed.count(needed) || outside) << "needs " << needed;
    EXPECT_EQ(needed.find("python"), std::string::npos) << needed;
    if (outside) printf("needs %s, from the build machine, outside the glibc baseline\n", needed.c_str());
  }
  EXPECT_NE(std::find(Launcher().needed.begin(), Launcher().needed.end(), "libc.so.6"), Launcher().needed.end());
}

TEST(ImageTest, NeedsNothingNewerThanTheGlibcFloor) {
  std::string floor = PYLAUNCH_GLIBC_FLOOR;
  if (floor == "native") GTEST_SKIP() << "linked against the build machine's glibc";
  for (const auto &[library, versions] : Launcher().versions_needed) {
    for (const auto &version : versions) {
      if (version.rfind("GLIBC_2.", 0) == 0) {
        EXPECT_LE(VersionNumbers(version.substr(6)), VersionNumbers(floor)) << library << " " << version;
      }
    }
  }
  // Before glibc 2.34 the functions of these lived there, not in libc.
  const auto &needed = Launcher().needed;
  std::vector<std::string> first(needed.begin(), needed.begin() + std::min<size_t>(3, needed.size()));
  EXPECT_EQ(first, (std::vector<std::string>{"libpthread.so.0", "libdl.so.2", "libutil.so.1"}));
}

TEST(ImageTest, ExportsTheWholeRuntimeAndNothingOfTheLauncher) {
  // Every global function and data object that the archive defines with
  // default visibility, read with binutils.
  RunResult symbols = RunProgram("/usr/bin/readelf", {"readelf", "-sW", PYLAUNCH_ARCHIVE}, {"LC_ALL=C"});
  ASSERT_EQ(symbols.status, 0) << symbols.command << symbols.err;
  std::map<std::string, unsigned> runtime;
  // Labels of the runtime's assembly sources (3.12's perf trampoline) are
  // global too, without a type; exported, but not counted as either kind.
  std::set<std::string> runtime_labels;
  std::istringstream lines(symbols.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if ((type == "FUNC" || type == "OBJECT") && (bind == "GLOBAL" || bind == "WEAK") && vis == "DEFAULT" &&
        ndx != "UND")
      runtime[name] = type == "FUNC" ? STT_FUNC : STT_OBJECT;
    if (type == "NOTYPE" && bind == "GLOBAL" && vis == "DEFAULT" && ndx != "UND") runtime_labels.insert(name);
  }
  EXPECT_GT(runtime.size(), 1500u);
  const auto &exported = Launcher().exported;
  for (const auto &[name, type] : runtime) {
    auto found = exported.find(name);
    EXPECT_TRUE(found != exported.end() && found->second == type) << "the runtime's " << name << " is not exported";
  }

  // Beyond the runtime: main, and what the system's start-up code and C
  // library put there; none of the launcher's own routines or data.
  const std::set<std::string> system = {"_start", "_init", "_fini", "__libc_csu_init", "__libc_csu_fini",
                                        "_IO_stdin_used", "data_start", "__data_start", "_edata", "__bss_start",
                                        "_end", "stdin", "stdout", "stderr", "environ", "__environ", "_environ"};
  EXPECT_EQ(exported.count("main"), 1u);
  // And the functions that stand in for what the glibc floor lacks, which
  // extension modules bind to as well (glibc/provider.cpp): names of the
  // build machine's glibc (lacking.h), and those that 2.34 moved into libc.
  std::set<std::string> stand_ins;
  if (std::string(PYLAUNCH_GLIBC_FLOOR) != "native") {
    std::istringstream lacking(ReadFile(PYLAUNCH_GLIBC_LACKING));
    for (std::string line; std::getline(lacking, line);) {
      const std::string prefix = "#define PYLAUNCH_GLIBC_LACKS_";
      if (line.rfind(prefix, 0) == 0) stand_ins.insert(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
    }
    if (std::stoi(std::string(PYLAUNCH_GLIBC_FLOOR).substr(2)) < 34) stand_ins.insert({"shm_open", "shm_unlink"});
    // One object under both names, as in glibc's libm.
    if (stand_ins.count("__signgam")) stand_ins.insert("signgam");
    for (const char *name : {"stat", "close_range", "explicit_bzero", "shm_open"}) {
      if (stand_ins.count(name)) {
        EXPECT_EQ(exported.count(name), 1u) << name << " is not exported";
      }
    }
  }
  // The stand-in functions at a version of their own, which a reference to
  // glibc's version passes by; the runtime and the stand-in data objects,
  // which must be one for the whole process, at none, which every reference
  // takes.
  for (const auto &[name, version] : Launcher().export_version) {
    if (stand_ins.count(name) && exported.at(name) == STT_FUNC)
      EXPECT_EQ(version, "PYLAUNCH_GLIBC_STAND_INS") << name;
    else
      EXPECT_EQ(version, "") << name;
  }
  for (const auto &[name, type] : exported) {
    bool sanitizer = PYLAUNCH_SANITIZE && (name.rfind("__asan", 0) == 0 || name.rfind("__lsan", 0) == 0 ||
                                           name.rfind("__ubsan", 0) == 0 || name.rfind("__sanitizer", 0) == 0);
    // The data objects among them, which glibc's own code reads or writes
    // through the name.
    bool stand_in = stand_ins.count(name) && (type == STT_FUNC || name == "__libc_single_threaded" ||
                                              name == "__signgam" || name == "signgam");
    EXPECT_TRUE(runtime.count(name) || runtime_labels.count(name) || system.count(name) || name == "main" || sanitizer ||
                stand_in)
        << "exports " << name;
  }
}

std::string NewestGlibc(const Image &image) {
  std::string newest = "none";
  for (const auto &[library, versions] : image.versions_needed) {
    for (const auto &version : versions) {
      if (version.rfind("GLIBC_2.", 0) == 0 &&
          (newest == "none" || VersionNumbers(version.substr(6)) > VersionNumbers(newest.substr(6))))
        newest = version;
    }
  }
  return newest;
}

TEST(ImageTest, InstallationReportMarksWhatNeedsANewerGlibc) {
  // The launcher, an extension module whose helper library comes with the
  // installation, and a file built for the build machine (this test).
  std::string top = MakeTempDir();
  MakeDirs(top + "/lib/sub");
  CopyFile(ExecutableUnderTest(), top + "/tool", 0755);
  CopyFile(PYLAUNCH_PROBE, top + "/lib/probe.so", 0755);
  CopyFile(PYLAUNCH_PROBE_HELPER, top + "/lib/libprobehelper.so", 0755);
  CopyFile("/proc/self/exe", top + "/lib/sub/native.so", 0755);
  RunResult r = RunProgram(PYLAUNCH_PYTHON, {"python3", "-I", PYLAUNCH_IMAGE_REPORT, top}, {});
  RemoveTree(top);

  auto line = [&](const std::string &file, const Image &image) {
    std::string version = NewestGlibc(image), outside;
    bool newer = version != "none" && NewestGlibc(Launcher()) != "none" &&
                 VersionNumbers(version.substr(6)) > VersionNumbers(NewestGlibc(Launcher()).substr(6));
    for (const auto &needed : image.needed)
      if (!kBaselineLibraries.count(needed) && needed != "libprobehelper.so") outside += " " + needed;
    version.resize(std::max<size_t>(version.size(), 12), ' ');
    return std::string(newer ? "! " : "  ") + version + " " + file +
           (outside.empty() ? "" : "  needs outside the glibc baseline:" + outside) + "\n";
  };
  Image native = ReadImage("/proc/self/exe");
  bool native_newer = line("", native)[0] == '!';
  std::string expected = "installation:            " + top + "\n" + "glibc of the executable: " +
                         NewestGlibc(Launcher()) + " ('!' marks what needs a newer one)\n" + line("tool", Launcher()) +
                         line("lib/libprobehelper.so", ReadImage(PYLAUNCH_PROBE_HELPER)) +
                         line("lib/probe.so", ReadImage(PYLAUNCH_PROBE)) + line("lib/sub/native.so", native) +
                         (native_newer ? "1" : "0") + " of 4 files need a newer glibc than the executable\n";
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.out, expected) << r.command;
  if (std::string(PYLAUNCH_GLIBC_FLOOR) != "native") {
    EXPECT_TRUE(native_newer) << "a file built for the build machine needs its glibc";
  }
}

TEST(ImageTest, PositionIndependentExactlyWhenTheArchiveIs) {
  const Image &image = Launcher();
  EXPECT_EQ(image.header.e_machine, EM_X86_64);
  EXPECT_EQ(image.header.e_ident[EI_CLASS], ELFCLASS64);
  if (PYLAUNCH_PIE) {
    EXPECT_EQ(image.header.e_type, ET_DYN);
    EXPECT_TRUE(image.flags_1 & DF_1_PIE);
  } else {
    EXPECT_EQ(image.header.e_type, ET_EXEC);
  }
}

TEST(ImageTest, HardenedWithoutCostAtStartUp) {
  const Image &image = Launcher();
  EXPECT_TRUE((image.flags_1 & DF_1_NOW) || (image.flags & DF_BIND_NOW)) << "no immediate binding";
  bool relro = false, stack_seen = false;
  for (const auto &segment : image.segments) {
    if (segment.p_type == PT_GNU_RELRO) relro = true;
    if (segment.p_type == PT_GNU_STACK) {
      stack_seen = true;
      EXPECT_FALSE(segment.p_flags & PF_X) << "executable stack";
    }
  }
  EXPECT_TRUE(relro);
  EXPECT_TRUE(stack_seen);
}

TEST(ImageTest, ExtensionProbeCarriesNoRuntimeOfItsOwn) {
  // Otherwise the extension tests would not show that it binds to the executable.
  Image probe = ReadImage(PYLAUNCH_PROBE);
  EXPECT_EQ(probe.needed, std::vector<std::string>{"libprobehelper.so"});
  EXPECT_TRUE(probe.rpath.empty());
  EXPECT_TRUE(probe.runpath.empty());
}

}  // namespace
