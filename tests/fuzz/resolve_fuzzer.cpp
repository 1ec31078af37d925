// ResolveExecutablePath over arbitrary PATH values and invocation names,
// inside a temporary tree of executables, directories, plain files and links.
//
// Input: the PATH value, a zero byte, then the invocation name (PATH is unset
// when the input has no zero byte). A result must be an absolute path of at
// most PATH_MAX - 1 bytes that names an existing file.
//
// The fuzzer works inside its tree, so that relative names and PATH elements
// mean something: give libFuzzer absolute corpus paths.
#include <Python.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "launcher.h"

namespace {

bool prepared = false;

void Touch(const char *path, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) abort();
  fchmod(fd, mode);
  close(fd);
}

void MakeTree() {
  char base[] = "/tmp/pylaunch-fuzz-XXXXXX";
  if (mkdtemp(base) == nullptr || chdir(base) != 0) abort();
  for (const char *dir : {"a", "b", "c", "a/tool.d", "c/tool"}) mkdir(dir, 0755);
  Touch("a/tool", 0755);
  Touch("b/tool", 0644);
  Touch("b/x", 0100);
  Touch("tool", 0755);
  if (symlink("../a/tool", "c/link") != 0 || symlink("loop2", "c/loop1") != 0 || symlink("loop1", "c/loop2") != 0 ||
      symlink("/nonexistent", "c/dangling") != 0)
    abort();
  prepared = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!prepared) MakeTree();
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t zero = input.find('\0');
  std::string name;
  if (zero == std::string::npos) {
    unsetenv("PATH");
    name = input;
  } else {
    // putenv with storage of our own: setenv keeps every value it replaces.
    static std::string entry;
    entry = "PATH=" + input.substr(0, zero);
    putenv(entry.data());
    name = input.substr(zero + 1);
    name.resize(strlen(name.c_str()));
  }
  InvocationName = name.c_str();
  char *executable = ResolveExecutablePath();
  InvocationName = nullptr;
  if (executable != nullptr) {
    struct stat info;
    if (executable[0] != '/' || strlen(executable) >= PATH_MAX || stat(executable, &info) != 0) abort();
    PyMem_RawFree(executable);
  }
  return 0;
}
