// Definitions of the glibc functions that the runtime and the launcher are
// compiled to call but that the oldest glibc the executable supports does not
// have (lacking.h, derived from the build machine's glibc, names them). The
// executable exports them: extension modules retargeted for the floor
// (tools/retarget.py) bind to them where the running glibc has none, and so
// does every module on a new glibc, where each does what glibc's own does.
//
// Where the running system has the real function the behaviour is the same:
// a system call is what the real wrappers make too. Where the running kernel
// lacks the call the result is -1 with ENOSYS, so the caller's own fallbacks
// run.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <spawn.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "lacking.h"

// Before glibc 2.33 the stat family were inline wrappers in the headers; on
// x86-64 the kernel's struct stat is glibc's, so the system call is the whole
// function.
#define STAT_AT(name, type)                                                                \
  extern "C" int name(int fd, const char *path, struct type *buf, int flags) noexcept {    \
    return static_cast<int>(syscall(SYS_newfstatat, fd, path, buf, flags));                \
  }
#define STAT_PATH(name, type, flags)                                                       \
  extern "C" int name(const char *path, struct type *buf) noexcept {                       \
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, buf, flags));          \
  }
#define STAT_FD(name, type)                                                                \
  extern "C" int name(int fd, struct type *buf) noexcept {                                 \
    return static_cast<int>(syscall(SYS_fstat, fd, buf));                                  \
  }

#ifdef PYLAUNCH_GLIBC_LACKS_fstatat
STAT_AT(fstatat, stat)
#endif
#ifdef PYLAUNCH_GLIBC_LACKS_fstatat64
STAT_AT(fstatat64, stat64)
#endif
#ifdef PYLAUNCH_GLIBC_LACKS_stat
STAT_PATH(stat, stat, 0)
#endif
#ifdef PYLAUNCH_GLIBC_LACKS_stat64
STAT_PATH(stat64, stat64, 0)
#endif
#ifdef PYLAUNCH_GLIBC_LACKS_lstat
STAT_PATH(lstat, stat, AT_SYMLINK_NOFOLLOW)
#endif
#ifdef PYLAUNCH_GLIBC_LACKS_lstat64
STAT_PATH(lstat64, stat64, AT_SYMLINK_NOFOLLOW)
#endif
#ifdef PYLAUNCH_GLIBC_LACKS_fstat
STAT_FD(fstat, stat)
#endif
#ifdef PYLAUNCH_GLIBC_LACKS_fstat64
STAT_FD(fstat64, stat64)
#endif

namespace {

// Returns mknodat's result; the kernel takes the device number as 32 bits,
// and glibc refuses one that does not fit rather than cut it.
int MknodAt(int fd, const char *path, mode_t mode, dev_t device) {
  if (static_cast<dev_t>(static_cast<unsigned int>(device)) != device) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(syscall(SYS_mknodat, fd, path, mode, static_cast<unsigned int>(device)));
}

}  // namespace

#ifdef PYLAUNCH_GLIBC_LACKS_mknodat
extern "C" int mknodat(int fd, const char *path, mode_t mode, dev_t device) noexcept {
  return MknodAt(fd, path, mode, device);
}
#endif
#ifdef PYLAUNCH_GLIBC_LACKS_mknod
extern "C" int mknod(const char *path, mode_t mode, dev_t device) noexcept {
  return MknodAt(AT_FDCWD, path, mode, device);
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_getrandom
extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
  return syscall(SYS_getrandom, buffer, length, flags);
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_memfd_create
extern "C" int memfd_create(const char *name, unsigned int flags) noexcept {
  return static_cast<int>(syscall(SYS_memfd_create, name, flags));
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_copy_file_range
extern "C" ssize_t copy_file_range(int in_fd, off64_t *in_offset, int out_fd, off64_t *out_offset, size_t length,
                                   unsigned int flags) {
  return syscall(SYS_copy_file_range, in_fd, in_offset, out_fd, out_offset, length, flags);
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_close_range
extern "C" int close_range(unsigned int first, unsigned int last, int flags) noexcept {
  return static_cast<int>(syscall(SYS_close_range, first, last, flags));
}
#endif

namespace {

// Returns what preadv2 or pwritev2 returns. Like glibc, a kernel without the
// call is only stood in for when no flag asks for what it alone can do.
ssize_t ReadWriteV2(long call, int fd, const struct iovec *vector, int count, off64_t offset, int flags) {
  ssize_t result = syscall(call, fd, vector, count, static_cast<long>(offset),
                           static_cast<long>(static_cast<unsigned long long>(offset) >> 32), flags);
  if (result >= 0 || errno != ENOSYS) return result;
  if (flags != 0) {
    errno = ENOTSUP;
    return -1;
  }
  if (call == SYS_preadv2) return offset == -1 ? readv(fd, vector, count) : preadv64(fd, vector, count, offset);
  return offset == -1 ? writev(fd, vector, count) : pwritev64(fd, vector, count, offset);
}

}  // namespace

#define READ_WRITE_V2(name, call, offset_type)                                                   \
  extern "C" ssize_t name(int fd, const struct iovec *vector, int count, offset_type offset, int flags) { \
    return ReadWriteV2(call, fd, vector, count, offset, flags);                                    \
  }

#ifdef PYLAUNCH_GLIBC_LACKS_preadv64v2
READ_WRITE_V2(preadv64v2, SYS_preadv2, off64_t)
#endif
#ifdef PYLAUNCH_GLIBC_LACKS_preadv2
READ_WRITE_V2(preadv2, SYS_preadv2, off_t)
#endif
#ifdef PYLAUNCH_GLIBC_LACKS_pwritev64v2
READ_WRITE_V2(pwritev64v2, SYS_pwritev2, off64_t)
#endif
#ifdef PYLAUNCH_GLIBC_LACKS_pwritev2
READ_WRITE_V2(pwritev2, SYS_pwritev2, off_t)
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_fcntl64
// On x86-64 fcntl already takes 64-bit offsets; fcntl64 is only its name
// under large-file builds. The argument is passed on as the pointer-sized
// value the caller put there, as glibc does.
extern "C" int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  return fcntl(fd, command, argument);
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS___explicit_bzero_chk
extern "C" [[noreturn]] void __chk_fail();
extern "C" void __explicit_bzero_chk(void *buffer, size_t length, size_t buffer_length) noexcept {
  if (buffer_length < length) __chk_fail();
  memset(buffer, 0, length);
  // The zeroing must happen although nothing reads the buffer afterwards.
  asm volatile("" : : "r"(buffer) : "memory");
}
#endif

#if defined(PYLAUNCH_GLIBC_LACKS_sem_clockwait) || defined(PYLAUNCH_GLIBC_LACKS_posix_spawn_file_actions_addclosefrom_np)
namespace {

// Returns the running glibc's own name, at version or else at older_version
// (null: none), or stand_in when it has neither. Looked up once into *found;
// threads that race here find the same function.
template <typename Function>
Function RunningOrStandIn(Function *found, const char *name, const char *version, const char *older_version,
                          Function stand_in) {
  Function function = __atomic_load_n(found, __ATOMIC_ACQUIRE);
  if (function != nullptr) return function;
  void *real = dlvsym(RTLD_DEFAULT, name, version);
  if (real == nullptr && older_version != nullptr) real = dlvsym(RTLD_DEFAULT, name, older_version);
  function = real != nullptr ? reinterpret_cast<Function>(real) : stand_in;
  __atomic_store_n(found, function, __ATOMIC_RELEASE);
  return function;
}

}  // namespace
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_sem_clockwait
using SemClockwait = int (*)(sem_t *, clockid_t, const struct timespec *);

// Returns sem_timedwait's result for a deadline on clock, converted to the
// realtime clock that sem_timedwait measures; for glibc before 2.30, which
// has no sem_clockwait. A clock step during the wait moves the deadline.
__attribute__((visibility("hidden"))) int SemClockwaitByTimedwait(sem_t *semaphore, clockid_t clock,
                                                                  const struct timespec *deadline) {
  // Checked in glibc's order, before the semaphore is even looked at.
  if ((clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC) || deadline->tv_nsec < 0 ||
      deadline->tv_nsec >= 1000000000) {
    errno = EINVAL;
    return -1;
  }
  if (clock == CLOCK_REALTIME) return sem_timedwait(semaphore, deadline);
  struct timespec now, real;
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  long long nanoseconds = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000000000LL +
                          (deadline->tv_nsec - now.tv_nsec);
  if (nanoseconds < 0) nanoseconds = 0;
  real.tv_sec += static_cast<time_t>(nanoseconds / 1000000000LL);
  real.tv_nsec += static_cast<long>(nanoseconds % 1000000000LL);
  if (real.tv_nsec >= 1000000000) {
    real.tv_sec++;
    real.tv_nsec -= 1000000000;
  }
  return sem_timedwait(semaphore, &real);
}

// The running glibc's own where it has one: 2.34 and later in libc, 2.30 to
// 2.33 in libpthread.
extern "C" int sem_clockwait(sem_t *semaphore, clockid_t clock, const struct timespec *deadline) {
  static SemClockwait found;
  return RunningOrStandIn(&found, "sem_clockwait", "GLIBC_2.34", "GLIBC_2.30", SemClockwait{SemClockwaitByTimedwait})(
      semaphore, clock, deadline);
}
#endif

#if defined(PYLAUNCH_GLIBC_LACKS_closefrom) || defined(PYLAUNCH_GLIBC_LACKS_posix_spawn_file_actions_addclosefrom_np)
namespace {

// Calls each(fd) for every open descriptor from lowest up but the one that
// lists them, and returns true; returns false when /proc/self/fd cannot be
// listed. Only system calls and the stack: closefrom runs in children
// between fork and exec.
template <typename Each>
bool ForEachListedDescriptor(int lowest, Each each) {
  int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  alignas(8) char buffer[1024];
  for (;;) {
    long got = syscall(SYS_getdents64, listing, buffer, sizeof buffer);
    if (got <= 0) {
      close(listing);
      return got == 0;
    }
    bool changed = false;
    for (long at = 0; at < got;) {
      // Laid out as the kernel's struct linux_dirent64.
      const char *entry = buffer + at;
      unsigned short length;
      memcpy(&length, entry + 16, sizeof length);
      at += length;
      const char *name = entry + 19;
      if (name[0] < '0' || name[0] > '9') continue;
      int fd = 0;
      for (; *name >= '0' && *name <= '9'; name++) fd = fd * 10 + (*name - '0');
      if (fd < lowest || fd == listing) continue;
      if (each(fd)) changed = true;
    }
    // Closing changes the listing under the reader: start it again.
    if (changed && lseek(listing, 0, SEEK_SET) < 0) {
      close(listing);
      return false;
    }
  }
}

}  // namespace
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_closefrom
// Closes every descriptor from lowest up without close_range: those that
// /proc/self/fd lists, or without /proc every number below the descriptor
// limit, as the runtime's own fallback does.
__attribute__((visibility("hidden"))) void CloseFromWithoutKernelCall(int lowest) {
  if (ForEachListedDescriptor(lowest, [](int fd) { return close(fd) == 0; })) return;
  for (int fd = lowest, limit = getdtablesize(); fd < limit; fd++) close(fd);
}

extern "C" void closefrom(int lowest) noexcept {
  if (lowest < 0) lowest = 0;
  if (syscall(SYS_close_range, lowest, ~0U, 0) == 0) return;
  CloseFromWithoutKernelCall(lowest);
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_posix_spawn_file_actions_addclosefrom_np
using AddCloseFrom = int (*)(posix_spawn_file_actions_t *, int);

// Returns 0 with a close action added for every descriptor from lowest up
// that is open now, or the error of the first that could not be added; for
// glibc before 2.34, whose posix_spawn has no such action. A descriptor
// opened between this call and the spawn stays open in the child unless it
// is close-on-exec, as the runtime opens its own.
__attribute__((visibility("hidden"))) int AddCloseFromByClose(posix_spawn_file_actions_t *actions, int lowest) {
  if (lowest < 0 || lowest >= getdtablesize()) return EBADF;
  int error = 0;
  auto add = [&](int fd) {
    if (error == 0) error = posix_spawn_file_actions_addclose(actions, fd);
    return false;
  };
  if (!ForEachListedDescriptor(lowest, add)) {
    error = 0;
    for (int fd = lowest, limit = getdtablesize(); fd < limit && error == 0; fd++) add(fd);
  }
  return error;
}

// The running glibc's own where it has one (2.34 and later).
extern "C" int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t *actions, int lowest) noexcept {
  static AddCloseFrom found;
  return RunningOrStandIn(&found, "posix_spawn_file_actions_addclosefrom_np", "GLIBC_2.34", nullptr,
                          AddCloseFrom{AddCloseFromByClose})(actions, lowest);
}
#endif
