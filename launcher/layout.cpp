// Finds the executable, the lib directory beside it and the module search
// path, all relative to the executable's own resolved location.
#include "launcher.h"

#include <Python.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// Only this much of library.dat is the archive's path; the rest is ignored.
constexpr size_t kMaxArchiveText = 4097;

struct Piece {
  const char *bytes;
  size_t length;
};

// Returns the pieces joined into one new raw-allocated string of exactly their
// total length, or null when the length overflows or memory runs out; the
// caller releases it with PyMem_RawFree.
char *JoinPieces(const Piece *pieces, size_t count) {
  size_t total = 1;
  for (size_t i = 0; i < count; i++) {
    if (pieces[i].length > PY_SSIZE_T_MAX - total) return nullptr;
    total += pieces[i].length;
  }
  char *joined = static_cast<char *>(PyMem_RawMalloc(total));
  if (joined == nullptr) return nullptr;
  char *end = joined;
  for (size_t i = 0; i < count; i++) {
    memcpy(end, pieces[i].bytes, pieces[i].length);
    end += pieces[i].length;
  }
  *end = '\0';
  return joined;
}

// Returns true when the path names a regular file with any execute bit set.
// The bits are taken as stored: the kernel has already judged who may run
// this process, and the search only has to tell which file it came from.
bool IsExecutableFile(const char *path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Returns true with the first executable PATH element joined with name in
// candidate (PATH_MAX + 1 bytes, owned by the caller), or false after
// reporting why there is none.
bool FindOnPath(const char *name, char *candidate) {
  const char *path = getenv("PATH");
  if (path == nullptr) {
    FatalError("PATH environment variable not defined!");
    return false;
  }
  size_t name_length = strlen(name);
  for (const char *element = path;; ) {
    const char *end = strchrnul(element, ':');
    size_t element_length = static_cast<size_t>(end - element);
    // Longer candidates could not be opened anyway; they are passed over, not cut.
    if (element_length < PATH_MAX && name_length <= PATH_MAX - 1 - element_length) {
      memcpy(candidate, element, element_length);
      candidate[element_length] = '/';
      memcpy(candidate + element_length + 1, name, name_length + 1);
      if (IsExecutableFile(candidate)) return true;
    }
    if (*end == '\0') break;
    element = end + 1;
  }
  FatalError("Unable to locate executable on PATH!");
  return false;
}

}  // namespace

// Returns the absolute, link-free path of the running executable; the caller
// releases it with PyMem_RawFree.
char *ResolveExecutablePath() {
  const char *name = InvocationName;
  if (name == nullptr) {
    FatalError("Unable to determine invocation name!");
    return nullptr;
  }
  char candidate[PATH_MAX + 1];
  if (strchr(name, '/') == nullptr) {
    if (!FindOnPath(name, candidate)) return nullptr;
    name = candidate;
  }
  char resolved[PATH_MAX];
  if (realpath(name, resolved) == nullptr) {
    FatalError("Unable to determine absolute path for executable!");
    return nullptr;
  }
  Piece piece = {resolved, strlen(resolved)};
  char *executable = JoinPieces(&piece, 1);
  if (executable == nullptr) FatalError("Out of memory creating executable!");
  return executable;
}

// Returns the lib directory beside the executable; the caller releases it
// with PyMem_RawFree.
char *ComputeLibDir(const char *executable_path) {
  const char *slash = strrchr(executable_path, '/');
  if (slash == nullptr) {
    FatalError("Unable to calculate directory of executable!");
    return nullptr;
  }
  Piece pieces[] = {{executable_path, static_cast<size_t>(slash - executable_path) + 1},
                    {"lib", 3}};
  char *lib_dir = JoinPieces(pieces, 2);
  if (lib_dir == nullptr) FatalError("Out of memory creating lib_dir!");
  return lib_dir;
}

// Returns the module search path: the archive named by library.dat, then
// lib_dir, so that the archive shadows the directory; lib_dir alone when the
// file does not open. The caller releases it with PyMem_RawFree.
char *ComputeSysPath(const char *lib_dir) {
  Piece lib = {lib_dir, strlen(lib_dir)};
  Piece dat_pieces[] = {lib, {"/library.dat", 12}};
  char *dat_path = JoinPieces(dat_pieces, 2);
  if (dat_path == nullptr) {
    FatalError("Out of memory creating sys_path!");
    return nullptr;
  }
  FILE *dat = fopen(dat_path, "r");
  PyMem_RawFree(dat_path);

  char *sys_path;
  if (dat != nullptr) {
    // One request: whatever it delivers before end of file or an error is
    // the text, and a zero byte ends it early.
    char text[kMaxArchiveText + 1];
    size_t delivered = fread(text, 1, kMaxArchiveText, dat);
    fclose(dat);
    Piece pieces[] = {lib, {"/", 1}, {text, strnlen(text, delivered)}, {":", 1}, lib};
    sys_path = JoinPieces(pieces, 5);
  } else {
    sys_path = JoinPieces(&lib, 1);
  }
  if (sys_path == nullptr) FatalError("Out of memory creating sys_path!");
  return sys_path;
}
