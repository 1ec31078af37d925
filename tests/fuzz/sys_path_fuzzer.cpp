// ComputeSysPath over arbitrary library.dat contents and lib_dir lengths.
//
// Input: two bytes choose the length of lib_dir, a prefix of one deep real
// directory path (rounded down to a directory when the length's top bit is
// set, so that library.dat exists); the rest is written to library.dat. The
// result is checked byte for byte against the composition it must be, and
// its entries against the pieces of the text.
#include <Python.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "launcher.h"

namespace {

std::string deep;  // a real directory path longer than any path the system opens
size_t base_length;  // the part of it that this fuzzer made itself starts after this

void MakeDeepTree() {
  char base[] = "/tmp/pylaunch-fuzz-XXXXXX";
  if (mkdtemp(base) == nullptr) abort();
  deep = base;
  base_length = deep.size();
  // Relative steps from a descriptor, since the whole path soon outgrows what
  // mkdir accepts; the working directory stays, for libFuzzer's own paths.
  int dir = open(base, O_RDONLY | O_DIRECTORY);
  while (dir >= 0 && deep.size() < 4300) {
    std::string component(200, static_cast<char>('a' + deep.size() % 26));
    if (mkdirat(dir, component.c_str(), 0755) != 0) abort();
    int next = openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY);
    close(dir);
    dir = next;
    deep += "/" + component;
  }
  if (dir < 0) abort();
  close(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (deep.empty()) MakeDeepTree();
  if (size < 2) return 0;
  size_t length = (static_cast<size_t>(data[0] & 0x7f) << 8 | data[1]) % (deep.size() + 200);
  std::string lib_dir = length <= deep.size() ? deep.substr(0, length) : deep + std::string(length - deep.size(), 'x');
  if ((data[0] & 0x80) != 0 && length <= deep.size()) {
    size_t slash = deep.find('/', length);
    lib_dir = deep.substr(0, slash == std::string::npos ? deep.size() : slash);
  }
  std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);

  // library.dat is written through a descriptor of its directory, which works
  // at any depth; the routine itself may still be unable to open it.
  std::string dat = lib_dir + "/library.dat";
  bool written = false;
  if (lib_dir.size() >= base_length && lib_dir.size() <= deep.size() && (lib_dir.size() == deep.size() || deep[lib_dir.size()] == '/')) {
    int fd = open(dat.size() < 4096 ? dat.c_str() : "/nonexistent/x", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      close(fd);
      if (!written) unlink(dat.c_str());
    }
  }

  size_t count = 0;
  char *sys_path = ComputeSysPath(lib_dir.c_str(), &count);
  if (sys_path == nullptr) abort();  // only memory can run out, and it does not here
  // The entries joined with ':' must be the composition; only the text adds
  // entries, one per ':' in it.
  std::string expected = lib_dir;
  size_t expected_count = 1;
  if (written) {
    std::string archive = text.substr(0, 4097);
    archive = archive.substr(0, strnlen(archive.c_str(), archive.size()));
    expected = lib_dir + "/" + archive + ":" + lib_dir;
    expected_count = 2 + static_cast<size_t>(std::count(archive.begin(), archive.end(), ':'));
  }
  std::string joined;
  const char *entry = sys_path;
  for (size_t i = 0; i < count; i++, entry += strlen(entry) + 1) joined += (i == 0 ? "" : ":") + std::string(entry);
  if (count != expected_count || joined != expected || joined.compare(joined.size() - lib_dir.size(), std::string::npos, lib_dir) != 0) abort();
  PyMem_RawFree(sys_path);
  if (written) unlink(dat.c_str());
  return 0;
}
