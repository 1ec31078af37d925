// Finds the executable, the lib directory beside it and the module search
// path, all relative to the executable's own resolved location.
#include "launcher.h"

#include <Python.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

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
// candidate (PATH_MAX + 1 bytes, owned by the caller), or false with the
// message that says why there is none in *why, not yet reported.
bool FindOnPath(const char *name, char *candidate, const char **why) {
  const char *path = getenv("PATH");
  if (path == nullptr) {
    *why = "PATH environment variable not defined!";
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
  *why = "Unable to locate executable on PATH!";
  return false;
}

// Returns the path of the file that the kernel started, links resolved, or
// null after reporting that it cannot be read; the result is storage of the
// caller's (PATH_MAX bytes).
const char *KernelRecordOfExecutable(char *resolved) {
  // " (deleted)" after a removed file's name makes it a path that does not
  // resolve, so a replaced installation is refused rather than guessed at.
  if (realpath("/proc/self/exe", resolved) == nullptr) {
    FatalError("Unable to locate executable through /proc/self/exe!");
    return nullptr;
  }
  return resolved;
}

// Returns the path of the running executable as argv[0] and PATH give it,
// links resolved, or null with the message that says why in *why, not yet
// reported; the result is storage of the caller's (PATH_MAX bytes).
const char *ExecutableFromInvocation(const char *name, char *resolved, const char **why) {
  char candidate[PATH_MAX + 1];
  if (strchr(name, '/') == nullptr) {
    if (!FindOnPath(name, candidate, why)) return nullptr;
    name = candidate;
  }
  if (realpath(name, resolved) == nullptr) {
    *why = "Unable to determine absolute path for executable!";
    return nullptr;
  }
  return resolved;
}

// Returns the path of the running executable, links resolved, or null after
// reporting why; the result is storage of the caller's (PATH_MAX bytes).
const char *LocateExecutable(char *resolved) {
  // A setuid, setgid or capability-raised start runs with rights that its
  // caller lacks, and argv[0] and PATH are the caller's to choose: they
  // would pick the lib directory, and so the code, that runs with those
  // rights. Only the kernel's record of the file is trusted then.
  if (getauxval(AT_SECURE) != 0) return KernelRecordOfExecutable(resolved);
  if (InvocationName == nullptr) {
    FatalError("Unable to determine invocation name!");
    return nullptr;
  }
  const char *why = nullptr;
  const char *path = ExecutableFromInvocation(InvocationName, resolved, &why);
  // argv[0] is only a name that the starter chose (exec -a, a service's
  // display name, Popen's executable given apart): when it leads to no file,
  // the kernel still knows which one it started. A name that does lead to a
  // file keeps deciding, so no start that finds itself changes.
  if (path == nullptr) path = realpath("/proc/self/exe", resolved);
  if (path == nullptr) FatalError(why);
  return path;
}

// Returns the number of bytes of library.dat that make its text, stored in
// text (kMaxArchiveText bytes of the caller's), or -1 when it does not open.
// It is opened without waiting and only a regular file is read, so that a
// FIFO or a device under that name is neither waited on nor read from; like
// a directory, such a file opens but yields no text.
ssize_t ReadLibraryDat(const char *dat_path, char *text) {
  int dat = open(dat_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (dat < 0) return -1;
  struct stat info;
  if (fstat(dat, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(dat);
    return 0;
  }
  // Bytes delivered before an error stay part of the text.
  size_t delivered = 0;
  while (delivered < kMaxArchiveText) {
    ssize_t got = read(dat, text + delivered, kMaxArchiveText - delivered);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    delivered += static_cast<size_t>(got);
  }
  close(dat);
  // A zero byte ends the text early.
  return static_cast<ssize_t>(strnlen(text, delivered));
}

}  // namespace

// Returns the absolute, link-free path of the running executable; the caller
// releases it with PyMem_RawFree.
char *ResolveExecutablePath() {
  char resolved[PATH_MAX];
  const char *path = LocateExecutable(resolved);
  if (path == nullptr) return nullptr;
  Piece piece = {path, strlen(path)};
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

// Returns the module search path as *entry_count zero-terminated entries
// back to back: the archive named by library.dat, then lib_dir, so that the
// archive shadows the directory; lib_dir alone when the file cannot be read.
// Only the text of library.dat is cut at ':', so an installation whose own
// path holds one keeps its entries whole. The caller releases the result
// with PyMem_RawFree.
char *ComputeSysPath(const char *lib_dir, size_t *entry_count) {
  Piece lib = {lib_dir, strlen(lib_dir)};
  Piece dat_pieces[] = {lib, {"/library.dat", 12}};
  char *dat_path = JoinPieces(dat_pieces, 2);
  if (dat_path == nullptr) {
    FatalError("Out of memory creating sys_path!");
    return nullptr;
  }
  char text[kMaxArchiveText];
  ssize_t length = ReadLibraryDat(dat_path, text);
  PyMem_RawFree(dat_path);
  return ComposeSysPath(lib_dir, length >= 0 ? text : nullptr, length >= 0 ? static_cast<size_t>(length) : 0,
                        entry_count);
}

// Returns ComputeSysPath's result for the library.dat text of length bytes
// (null when there is none), cut at its first zero byte and at the length
// that ReadLibraryDat reads; the caller releases it with PyMem_RawFree.
char *ComposeSysPath(const char *lib_dir, const char *text, size_t length, size_t *entry_count) {
  Piece lib = {lib_dir, strlen(lib_dir)};
  char *sys_path;
  size_t entries = 1;
  if (text != nullptr) {
    length = strnlen(text, length < kMaxArchiveText ? length : kMaxArchiveText);
    Piece pieces[] = {lib, {"/", 1}, {text, length}, {"", 1}, lib};
    sys_path = JoinPieces(pieces, 5);
    char *archive_text = sys_path == nullptr ? nullptr : sys_path + lib.length + 1;
    for (size_t i = 0; archive_text != nullptr && i < length; i++) {
      if (archive_text[i] == ':') {
        archive_text[i] = '\0';
        entries++;
      }
    }
    entries++;
  } else {
    sys_path = JoinPieces(&lib, 1);
  }
  if (sys_path == nullptr) {
    FatalError("Out of memory creating sys_path!");
    return nullptr;
  }
  *entry_count = entries;
  return sys_path;
}

// Returns 0 once a libcrypto 3 bundled in lib_dir looks for its provider
// modules in lib_dir/ossl-modules, where the packager puts those of the
// library it bundled; left to itself the library would look in the build
// machine's directory, which another system may lack or fill with another
// build's modules. The search path is set in the library's default context
// before anything can load a provider, so it holds in privileged starts too
// (where the library ignores OPENSSL_MODULES) and is not passed on to child
// processes. Installations without that directory are left alone. The
// library stays loaded for the process, as the extension modules that need
// it would keep it; one that does not load leaves them to report it. Returns
// -1 after reporting memory that ran out.
int PointLibcryptoAtItsModules(const char *lib_dir) {
  Piece lib = {lib_dir, strlen(lib_dir)};
  Piece modules_pieces[] = {lib, {"/ossl-modules", 13}};
  char *modules = JoinPieces(modules_pieces, 2);
  Piece library_pieces[] = {lib, {"/libcrypto.so.3", 15}};
  char *library = JoinPieces(library_pieces, 2);
  int status = 0;
  struct stat st;
  if (modules == nullptr || library == nullptr) {
    status = FatalError("Out of memory finding the provider modules!");
  } else if (stat(modules, &st) == 0 && S_ISDIR(st.st_mode)) {
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    using SetSearchPath = int (*)(void *, const char *);
    auto set_search_path =
        handle != nullptr ? reinterpret_cast<SetSearchPath>(dlsym(handle, "OSSL_PROVIDER_set_default_search_path"))
                          : nullptr;
    if (set_search_path != nullptr && set_search_path(nullptr, modules) != 1)
      status = FatalError("Out of memory setting the provider modules' directory!");
  }
  PyMem_RawFree(library);
  PyMem_RawFree(modules);
  return status;
}
