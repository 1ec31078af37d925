// Functions that the executable does not call itself but that extension
// modules and the libraries an installation brings (built against the build
// machine's glibc, then retargeted by tools/retarget.py) need and the glibc
// floor lacks. The executable exports them, as it exports the stand-ins of
// compat.cpp and under the same version of its own: a retargeted object's
// unversioned reference binds to the first definition the loader finds, which
// is the executable's; a reference to glibc's version passes it by.
//
// So that a call does on a new glibc what glibc's own does, each is either a
// system call as glibc's own makes it, or calls the running glibc's own
// function where it has one. Those that glibc 2.34 moved into libc from
// librt and libresolv, which the executable does not load, call the one of
// that library on an older system.
//
// glibc's fortified headers define explicit_bzero inline, which would clash
// with the definition here.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "lacking.h"

#if defined(PYLAUNCH_GLIBC_LACKS_arc4random_buf) || PYLAUNCH_GLIBC_FLOOR_MINOR < 34 || \
    defined(PYLAUNCH_GLIBC_LACKS_res_nsearch)
namespace {

// Returns the running glibc's own name at version, or else name_there from
// library (loaded for the purpose and kept), or null when neither exists.
// Looked up once into *found; threads that race here find the same function.
void *OwnOrFromLibrary(void **found, const char *name, const char *version, const char *library,
                       const char *name_there) {
  void *function = __atomic_load_n(found, __ATOMIC_ACQUIRE);
  if (function != nullptr) return function;
  function = dlvsym(RTLD_DEFAULT, name, version);
  if (function == nullptr && library != nullptr) {
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) function = dlsym(handle, name_there);
  }
  if (function != nullptr) __atomic_store_n(found, function, __ATOMIC_RELEASE);
  return function;
}

}  // namespace
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_explicit_bzero
extern "C" void explicit_bzero(void *buffer, size_t length) noexcept {
  memset(buffer, 0, length);
  // The zeroing must happen although nothing reads the buffer afterwards.
  asm volatile("" : : "r"(buffer) : "memory");
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_getentropy
// As glibc's: at most 256 bytes, getrandom until all are there, interrupted
// calls repeated; without the system call the caller's fallback runs.
extern "C" int getentropy(void *buffer, size_t length) {
  if (length > 256) {
    errno = EIO;
    return -1;
  }
  unsigned char *at = static_cast<unsigned char *>(buffer), *end = at + length;
  while (at < end) {
    long got = syscall(SYS_getrandom, at, end - at, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) {
      errno = EIO;
      return -1;
    }
    at += got;
  }
  return 0;
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_arc4random_buf
// Fills buffer from the kernel's random source: getrandom, or /dev/urandom
// on a kernel without it; for glibc before 2.36. Ends the process when
// neither gives bytes, as glibc's arc4random does: it cannot report failure.
__attribute__((visibility("hidden"))) void RandomBytes(void *buffer, size_t length) {
  unsigned char *at = static_cast<unsigned char *>(buffer), *end = at + length;
  int device = -1;
  while (at < end) {
    long got = device < 0 ? syscall(SYS_getrandom, at, end - at, 0) : read(device, at, end - at);
    if (got > 0) {
      at += got;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (device < 0 && got < 0 && errno == ENOSYS) {
      device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (device >= 0) continue;
    }
    static const char message[] = "Fatal glibc error: cannot get entropy for arc4random\n";
    (void)!write(2, message, sizeof message - 1);
    abort();
  }
  if (device >= 0) close(device);
}

using Arc4randomBuf = void (*)(void *, size_t);

// The running glibc's own where it has one (2.36 and later).
extern "C" void arc4random_buf(void *buffer, size_t length) noexcept {
  static void *found;
  void *own = OwnOrFromLibrary(&found, "arc4random_buf", "GLIBC_2.36", nullptr, nullptr);
  if (own != nullptr) return reinterpret_cast<Arc4randomBuf>(own)(buffer, length);
  RandomBytes(buffer, length);
}
#endif

#if PYLAUNCH_GLIBC_FLOOR_MINOR < 34
using ShmOpen = int (*)(const char *, int, mode_t);

// libc's from 2.34, librt's before.
extern "C" int shm_open(const char *name, int flags, mode_t mode) {
  static void *found;
  void *own = OwnOrFromLibrary(&found, "shm_open", "GLIBC_2.34", "librt.so.1", "shm_open");
  if (own == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return reinterpret_cast<ShmOpen>(own)(name, flags, mode);
}

using ShmUnlink = int (*)(const char *);

// libc's from 2.34, librt's before.
extern "C" int shm_unlink(const char *name) {
  static void *found;
  void *own = OwnOrFromLibrary(&found, "shm_unlink", "GLIBC_2.34", "librt.so.1", "shm_unlink");
  if (own == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return reinterpret_cast<ShmUnlink>(own)(name);
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_res_nsearch
struct __res_state;
using ResNsearch = int (*)(struct __res_state *, const char *, int, int, unsigned char *, int);

// libc's from 2.34; before, libresolv has it only as __res_nsearch, the name
// its header gave the calls.
extern "C" int res_nsearch(struct __res_state *state, const char *name, int record_class, int type,
                           unsigned char *answer, int length) {
  static void *found;
  void *own = OwnOrFromLibrary(&found, "res_nsearch", "GLIBC_2.34", "libresolv.so.2", "__res_nsearch");
  if (own == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return reinterpret_cast<ResNsearch>(own)(state, name, record_class, type, answer, length);
}
#endif
