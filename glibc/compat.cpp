// Definitions of the glibc functions that the runtime and the launcher are
// compiled to call but that the oldest glibc the executable supports does not
// have (lacking.h, derived from the build machine's glibc, names them). The
// executable exports them under a version of its own (version_script.py):
// extension modules retargeted for the floor (tools/retarget.py), whose
// references no longer name a version, bind to them, and on a new glibc each
// does what glibc's own does; an object that still names glibc's version
// binds to glibc's own.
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

#include "deadline.h"
#include "lacking.h"

// Before glibc 2.33 the stat family were inline wrappers in the headers; on
// x86-64 the kernel's struct stat is glibc's, so the system call is the whole
// function. Where a later definition exists (the running glibc's, 2.33 and
// later, or that of an LD_PRELOAD library that interposes the name, as
// fakeroot and test harnesses do) the call goes there, as it would from the
// interpreter. That is looked up once, by a constructor, before any thread or
// signal handler can call, since the loader's lookup is neither.
#define STAT_RUNNING(name, parameters)                                                      \
  int(*running_##name) parameters;                                                          \
  __attribute__((constructor)) void FindRunning_##name() {                                  \
    running_##name = reinterpret_cast<int(*) parameters>(dlsym(RTLD_NEXT, #name));          \
  }
#define STAT_AT(name, type)                                                                \
  namespace {                                                                              \
  STAT_RUNNING(name, (int, const char *, struct type *, int))                              \
  }                                                                                        \
  extern "C" int name(int fd, const char *path, struct type *buf, int flags) noexcept {    \
    if (running_##name != nullptr) return running_##name(fd, path, buf, flags);            \
    return static_cast<int>(syscall(SYS_newfstatat, fd, path, buf, flags));                \
  }
#define STAT_PATH(name, type, flags)                                                       \
  namespace {                                                                              \
  STAT_RUNNING(name, (const char *, struct type *))                                        \
  }                                                                                        \
  extern "C" int name(const char *path, struct type *buf) noexcept {                       \
    if (running_##name != nullptr) return running_##name(path, buf);                       \
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, buf, flags));          \
  }
#define STAT_FD(name, type)                                                                \
  namespace {                                                                              \
  STAT_RUNNING(name, (int, struct type *))                                                 \
  }                                                                                        \
  extern "C" int name(int fd, struct type *buf) noexcept {                                 \
    if (running_##name != nullptr) return running_##name(fd, buf);                         \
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

#if defined(PYLAUNCH_GLIBC_LACKS_mknodat) || defined(PYLAUNCH_GLIBC_LACKS_mknod)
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
#endif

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

#if defined(PYLAUNCH_GLIBC_LACKS_preadv64v2) || defined(PYLAUNCH_GLIBC_LACKS_preadv2) || \
    defined(PYLAUNCH_GLIBC_LACKS_pwritev64v2) || defined(PYLAUNCH_GLIBC_LACKS_pwritev2)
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
#endif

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

#if defined(PYLAUNCH_GLIBC_LACKS_sem_clockwait) || defined(PYLAUNCH_GLIBC_LACKS_posix_spawn_file_actions_addclosefrom_np) || \
    defined(PYLAUNCH_GLIBC_LACKS___isoc23_vsscanf) || defined(PYLAUNCH_GLIBC_LACKS___isoc23_vfscanf) || \
    defined(PYLAUNCH_GLIBC_LACKS__dl_find_object)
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

struct timespec DeadlineOn(clockid_t to, clockid_t from, const struct timespec *deadline) {
  struct timespec now, there;
  clock_gettime(from, &now);
  clock_gettime(to, &there);
  long long nanoseconds = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000000000LL +
                          (deadline->tv_nsec - now.tv_nsec);
  if (nanoseconds < 0) nanoseconds = 0;
  there.tv_sec += static_cast<time_t>(nanoseconds / 1000000000LL);
  there.tv_nsec += static_cast<long>(nanoseconds % 1000000000LL);
  if (there.tv_nsec >= 1000000000) {
    there.tv_sec++;
    there.tv_nsec -= 1000000000;
  }
  return there;
}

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
  struct timespec real = DeadlineOn(CLOCK_REALTIME, clock, deadline);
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

// ---------------------------------------------------------------------------
// What headers of glibc 2.38 and later (and the libraries built with them:
// the 3.14 and 3.15 runtime archives, libcrypto, libexpat) call instead of
// the classic functions, and what those archives need from glibc 2.28 to
// 2.36.

#if defined(PYLAUNCH_GLIBC_LACKS___isoc23_strtol) || defined(PYLAUNCH_GLIBC_LACKS___isoc23_wcstol)
#include <ctype.h>
#include <limits.h>
#include <stdint.h>
#include <wchar.h>
#include <wctype.h>

#include <limits>

// The classic conversions by their own names: under these headers the plain
// names are redirected to the __isoc23_ ones defined here.
extern "C" unsigned long long ClassicStrtoull(const char *, char **, int) noexcept __asm__("strtoull");
extern "C" unsigned long long ClassicWcstoull(const wchar_t *, wchar_t **, int) noexcept __asm__("wcstoull");
#define CLASSIC(name, type, character) \
  extern "C" type Classic_##name(const character *, character **, int) noexcept __asm__(#name);
CLASSIC(strtol, long, char)
CLASSIC(strtoul, unsigned long, char)
CLASSIC(strtoll, long long, char)
CLASSIC(strtoull, unsigned long long, char)
CLASSIC(strtoimax, intmax_t, char)
CLASSIC(strtoumax, uintmax_t, char)
CLASSIC(wcstol, long, wchar_t)
CLASSIC(wcstoul, unsigned long, wchar_t)
CLASSIC(wcstoll, long long, wchar_t)
CLASSIC(wcstoull, unsigned long long, wchar_t)
CLASSIC(wcstoimax, intmax_t, wchar_t)
CLASSIC(wcstoumax, uintmax_t, wchar_t)
#undef CLASSIC

namespace {

bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool IsSpace(wchar_t c) { return iswspace(static_cast<wint_t>(c)) != 0; }

// Returns the C23 conversion of text to Integer in base: the classic one,
// except that with base 0 or 2 a "0b" or "0B" prefix followed by a binary
// digit introduces a binary number. Overflow saturates with ERANGE and a
// negative number converted to an unsigned type is negated in it, as the
// classic functions do; *end is set the same way.
template <typename Integer, typename Character, typename Classic>
Integer C23Convert(const Character *text, Character **end, int base, Classic classic,
                   unsigned long long (*magnitude_of)(const Character *, Character **, int)) {
  const Character *at = text;
  while (IsSpace(*at)) at++;
  bool negative = *at == '-';
  if (*at == '-' || *at == '+') at++;
  bool binary = (base == 0 || base == 2) && at[0] == '0' && (at[1] == 'b' || at[1] == 'B') &&
                (at[2] == '0' || at[2] == '1');
  if (!binary) return classic(text, end, base);
  int saved = errno;
  errno = 0;
  Character *digits_end;
  unsigned long long magnitude = magnitude_of(at + 2, &digits_end, 2);
  bool overflow = errno == ERANGE;
  errno = saved;
  if (end != nullptr) *end = digits_end;
  constexpr bool kSigned = std::numeric_limits<Integer>::is_signed;
  using Unsigned = unsigned long long;
  constexpr Unsigned kMax = static_cast<Unsigned>(std::numeric_limits<Integer>::max());
  if constexpr (kSigned) {
    // The negative limit is one more than the positive one.
    Unsigned limit = negative ? kMax + 1 : kMax;
    if (overflow || magnitude > limit) {
      errno = ERANGE;
      return negative ? static_cast<Integer>(-static_cast<Integer>(kMax) - 1) : static_cast<Integer>(kMax);
    }
    if (negative) return magnitude == kMax + 1 ? static_cast<Integer>(-static_cast<Integer>(kMax) - 1)
                                               : static_cast<Integer>(-static_cast<Integer>(magnitude));
    return static_cast<Integer>(magnitude);
  }
  if (overflow || magnitude > kMax) {
    errno = ERANGE;
    return static_cast<Integer>(kMax);
  }
  return negative ? static_cast<Integer>(-magnitude) : static_cast<Integer>(magnitude);
}

}  // namespace

#define C23_CONVERSION(name, type, character, magnitude)                                               \
  extern "C" type __isoc23_##name(const character *text, character **end, int base) noexcept {          \
    return C23Convert<type, character>(text, end, base, Classic_##name, magnitude);                     \
  }
#ifdef PYLAUNCH_GLIBC_LACKS___isoc23_strtol
C23_CONVERSION(strtol, long, char, ClassicStrtoull)
C23_CONVERSION(strtoul, unsigned long, char, ClassicStrtoull)
C23_CONVERSION(strtoll, long long, char, ClassicStrtoull)
C23_CONVERSION(strtoull, unsigned long long, char, ClassicStrtoull)
C23_CONVERSION(strtoimax, intmax_t, char, ClassicStrtoull)
C23_CONVERSION(strtoumax, uintmax_t, char, ClassicStrtoull)
#endif
#ifdef PYLAUNCH_GLIBC_LACKS___isoc23_wcstol
C23_CONVERSION(wcstol, long, wchar_t, ClassicWcstoull)
C23_CONVERSION(wcstoul, unsigned long, wchar_t, ClassicWcstoull)
C23_CONVERSION(wcstoll, long long, wchar_t, ClassicWcstoull)
C23_CONVERSION(wcstoull, unsigned long long, wchar_t, ClassicWcstoull)
C23_CONVERSION(wcstoimax, intmax_t, wchar_t, ClassicWcstoull)
C23_CONVERSION(wcstoumax, uintmax_t, wchar_t, ClassicWcstoull)
#endif
#undef C23_CONVERSION
#endif

#if defined(PYLAUNCH_GLIBC_LACKS___isoc23_vsscanf) || defined(PYLAUNCH_GLIBC_LACKS___isoc23_vfscanf)
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

// The running glibc's C99 scanners, by their own names: under these headers
// the plain names are redirected to the C23 ones. glibc 2.38's C23 scanners
// differ from them only in %i, which reads a "0b" binary number there, and in
// %b, which glibc before 2.38 does not have at all.
extern "C" int Isoc99Vsscanf(const char *, const char *, va_list) noexcept __asm__("__isoc99_vsscanf");
extern "C" int Isoc99Sscanf(const char *, const char *, ...) noexcept __asm__("__isoc99_sscanf");
extern "C" int Isoc99Vfscanf(FILE *, const char *, va_list) noexcept __asm__("__isoc99_vfscanf");
extern "C" int Isoc99Fscanf(FILE *, const char *, ...) noexcept __asm__("__isoc99_fscanf");

namespace {

// One conversion directive of a format, as glibc's scanner reads it.
struct Directive {
  const char *end;     // past its last character
  const char *body;    // past the '%' and an argument position
  unsigned position;   // the n of "%n$" (from 1), 0 for the next argument
  bool suppressed;     // '*'
  int width;           // -1 without one
  size_t size;         // the bytes an integer conversion stores
  char conversion;     // '\0' when the format ends inside the directive
};

// Returns the number at *at, which it steps past; -1 when it overflows an
// int, as glibc reads widths and positions.
int ReadNumber(const char **at) {
  int number = 0;
  for (; **at >= '0' && **at <= '9'; ++*at) {
    int digit = **at - '0';
    if (number >= 0) number = number > (INT_MAX - digit) / 10 ? -1 : number * 10 + digit;
  }
  return number;
}

// Returns the directive whose '%' is at percent, read in glibc's order: an
// argument position, the flags *, ' and I, a width, one group of length
// modifiers (in the ISO C scanners 'a' is a conversion, never a modifier),
// the conversion, and a scanset up to its closing bracket.
Directive ReadDirective(const char *percent) {
  Directive d = {};
  const char *at = percent + 1;
  d.body = at;
  d.size = sizeof(int);
  d.width = 0;
  bool flags = true;
  if (*at >= '0' && *at <= '9') {
    int number = ReadNumber(&at);
    if (*at == '$') {
      d.position = number > 0 ? static_cast<unsigned>(number) : 0;
      d.body = ++at;
    } else {
      // Only a width, with no flags after it.
      d.width = number;
      flags = false;
    }
  }
  if (flags) {
    for (; *at == '*' || *at == '\'' || *at == 'I'; at++) d.suppressed = d.suppressed || *at == '*';
    if (*at >= '0' && *at <= '9') d.width = ReadNumber(&at);
  }
  if (d.width == 0) d.width = -1;
  switch (*at++) {
    case 'h':
      d.size = *at == 'h' ? sizeof(char) : sizeof(short);
      if (*at == 'h') at++;
      break;
    case 'l':
      if (*at == 'l') at++;
      d.size = sizeof(long);
      break;
    case 'q':
    case 'L':
    case 'j':
    case 'z':
    case 't':
      d.size = sizeof(long);
      break;
    case 'm':
      if (*at == 'l') {
        at++;
        d.size = sizeof(long);
      }
      break;
    default:
      at--;
  }
  d.conversion = *at;
  if (*at == '\0') {
    d.end = at;
    return d;
  }
  at++;
  if (d.conversion == '[') {
    if (*at == '^') at++;
    if (*at == ']') at++;
    while (*at != '\0' && *at != ']') at++;
    if (*at == '\0') d.conversion = '\0';
    else at++;
  }
  d.end = at;
  return d;
}

// Returns where the next directive other than %% starts in the format from
// at, or the format's end, with *directive read; literal text is stepped
// over as glibc's scanner steps over it, a multibyte character at a time.
const char *NextDirective(const char *at, mbstate_t *state, Directive *directive) {
  while (*at != '\0') {
    if (static_cast<unsigned char>(*at) >= 0x80) {
      int length = static_cast<int>(mbrlen(at, strnlen(at, MB_LEN_MAX), state));
      if (length > 0) {
        at += length;
        continue;
      }
    }
    if (*at != '%') {
      at++;
      continue;
    }
    *directive = ReadDirective(at);
    if (directive->conversion != '%') return at;
    at = directive->end;
  }
  return at;
}

// Returns whether format has a %i or %b conversion, which C23 reads
// differently.
bool HasC23Conversion(const char *format) {
  mbstate_t state = {};
  Directive d;
  for (const char *at = NextDirective(format, &state, &d); *at != '\0'; at = NextDirective(d.end, &state, &d)) {
    if (d.conversion == 'i' || d.conversion == 'b') return true;
  }
  return false;
}

// The input of a scan: a string, or a stream that the caller holds locked;
// count is how many characters the scan has consumed, for %n.
struct StringInput {
  const char *at;
  long long count;
};
struct StreamInput {
  FILE *stream;
  long long count;
};

// Each returns the next character or EOF, and takes it.
int Take(StringInput *input) {
  if (*input->at == '\0') return EOF;
  input->count++;
  return static_cast<unsigned char>(*input->at++);
}
int Take(StreamInput *input) {
  int c = getc_unlocked(input->stream);
  if (c != EOF) input->count++;
  return c;
}

// Each gives back c, the last character taken (nothing for EOF); glibc's
// streams take back any number of them.
void GiveBack(StringInput *input, int c) {
  if (c == EOF) return;
  input->at--;
  input->count--;
}
void GiveBack(StreamInput *input, int c) {
  if (c == EOF) return;
  ungetc(c, input->stream);
  input->count--;
}

// Each returns the C99 scanner's result for piece, which ends in %n with
// *consumed as its target, with target (when not null) for its one
// directive; a piece without %n (consumed null) is the format's tail.
int ScanPiece(StringInput *input, const char *piece, void *target, int *consumed) {
  if (consumed == nullptr) return Isoc99Sscanf(input->at, piece);
  *consumed = -1;
  int result = target != nullptr ? Isoc99Sscanf(input->at, piece, target, consumed)
                                 : Isoc99Sscanf(input->at, piece, consumed);
  if (*consumed > 0) {
    input->at += *consumed;
    input->count += *consumed;
  }
  return result;
}
int ScanPiece(StreamInput *input, const char *piece, void *target, int *consumed) {
  if (consumed == nullptr) return Isoc99Fscanf(input->stream, piece);
  *consumed = -1;
  int result = target != nullptr ? Isoc99Fscanf(input->stream, piece, target, consumed)
                                 : Isoc99Fscanf(input->stream, piece, consumed);
  if (*consumed > 0) input->count += *consumed;
  return result;
}

// The variable arguments of a scan: all of them from the first, for
// positions, and those not yet taken by directives without one.
struct Arguments {
  va_list all;
  va_list next;
};

// Returns the pointer that a directive with position (0: none) stores
// through; as in glibc, positions count from the first argument whatever
// directives without one have taken.
void *ArgumentFor(Arguments *arguments, unsigned position) {
  if (position == 0) return va_arg(arguments->next, void *);
  va_list from_first;
  va_copy(from_first, arguments->all);
  for (unsigned i = 1; i < position; i++) va_arg(from_first, void *);
  void *argument = va_arg(from_first, void *);
  va_end(from_first);
  return argument;
}

// Stores the low size bytes of value through target.
void Store(void *target, size_t size, unsigned long long value) {
  if (size == sizeof(char)) *static_cast<unsigned char *>(target) = static_cast<unsigned char>(value);
  else if (size == sizeof(short)) *static_cast<unsigned short *>(target) = static_cast<unsigned short>(value);
  else if (size == sizeof(int)) *static_cast<unsigned int *>(target) = static_cast<unsigned int>(value);
  else *static_cast<unsigned long long *>(target) = value;
}

enum class Field { kNumber, kNoNumber, kEndOfInput, kNotBinary };

// Reads the field of a %b conversion (a %i one when is_i) at most width
// characters long (-1: any) as glibc 2.38's number scanner does, white space
// already skipped: a sign, a "0b" or "0B" prefix, binary digits. Returns
// kNumber with *value converted as strtol (for %i) or strtoul would, with
// ERANGE in errno when it saturates; kNoNumber for a sign alone, or a prefix
// without a digit after it; kEndOfInput when the input has ended; for %i,
// kNotBinary when the field has no prefix, with the input as it was.
template <typename Input>
Field ReadBinary(Input *input, int width, bool is_i, unsigned long long *value) {
  int taken[2], count = 0;
  int c = Take(input);
  if (c == EOF) return Field::kEndOfInput;
  bool negative = c == '-', zero = false, prefix = false;
  if (c == '-' || c == '+') {
    taken[count++] = c;
    if (width > 0) width--;
    c = Take(input);
  }
  if (width != 0 && c == '0') {
    zero = true;
    taken[count++] = c;
    if (width > 0) width--;
    c = Take(input);
    if (width != 0 && (c == 'b' || c == 'B')) {
      prefix = true;
      if (width > 0) width--;
      c = Take(input);
    }
  }
  if (is_i && !prefix) {
    GiveBack(input, c);
    while (count > 0) GiveBack(input, taken[--count]);
    return Field::kNotBinary;
  }
  unsigned long long magnitude = 0;
  bool digits = false, overflow = false;
  for (; c != EOF && width != 0 && (c == '0' || c == '1'); c = Take(input)) {
    overflow = overflow || magnitude >> 63 != 0;
    magnitude = magnitude << 1 | static_cast<unsigned>(c - '0');
    digits = true;
    if (width > 0) width--;
  }
  GiveBack(input, c);
  if (prefix ? !digits : !(zero || digits)) return Field::kNoNumber;
  constexpr unsigned long long kLongMax = static_cast<unsigned long long>(LONG_MAX);
  if (is_i && (overflow || magnitude > kLongMax + (negative ? 1 : 0))) {
    errno = ERANGE;
    *value = negative ? kLongMax + 1 : kLongMax;
  } else if (!is_i && overflow) {
    errno = ERANGE;
    *value = ~0ULL;
  } else {
    *value = negative ? 0 - magnitude : magnitude;
  }
  return Field::kNumber;
}

// Returns the C23 scan of input by format, one directive at a time: each
// with the literal text before it by the C99 scanner, with %n after it to
// learn how far it read, but %i fields that are binary numbers and %b
// fields read here, and %n counting from the start of the whole scan.
// piece has room for the format and four more bytes.
template <typename Input>
int ScanByDirective(Input *input, const char *format, Arguments *arguments, char *piece) {
  int done = 0;
  // The scan's result when it stops at a piece that returned result.
  auto stopped = [&done](int result) { return result == EOF && done == 0 ? EOF : done; };
  mbstate_t state = {};
  Directive d;
  for (const char *text = format;;) {
    const char *at = NextDirective(text, &state, &d);
    if (*at == '\0' || d.conversion == '\0') {
      if (*text == '\0') return done;
      return stopped(ScanPiece(input, text, nullptr, nullptr));
    }
    size_t literal = static_cast<size_t>(at - text);
    memcpy(piece, text, literal);
    int consumed, result;
    if (d.conversion == 'n') {
      memcpy(piece + literal, "%n", 3);
      consumed = 0;
      if (literal > 0) {
        result = ScanPiece(input, piece, nullptr, &consumed);
        if (consumed < 0) return stopped(result);
      }
      if (!d.suppressed) Store(ArgumentFor(arguments, d.position), d.size, static_cast<unsigned long long>(input->count));
    } else {
      bool own = d.conversion == 'i' || d.conversion == 'b';
      Field field = Field::kNotBinary;
      unsigned long long value = 0;
      if (own) {
        // The literal text, then the white space that every number skips.
        memcpy(piece + literal, " %n", 4);
        result = ScanPiece(input, piece, nullptr, &consumed);
        if (consumed < 0) return stopped(result);
        field = ReadBinary(input, d.width, d.conversion == 'i', &value);
        if (field == Field::kEndOfInput) return stopped(EOF);
        if (field == Field::kNoNumber) return done;
        literal = 0;
      }
      if (field == Field::kNumber) {
        if (!d.suppressed) {
          Store(ArgumentFor(arguments, d.position), d.size, value);
          done++;
        }
      } else {
        // As the C99 scanner reads it, the argument position left out.
        piece[literal] = '%';
        size_t body = static_cast<size_t>(d.end - d.body);
        memcpy(piece + literal + 1, d.body, body);
        memcpy(piece + literal + 1 + body, "%n", 3);
        void *target = nullptr;
        if (!d.suppressed && strchr("diouxXaAeEfFgGsScC[p", d.conversion) != nullptr)
          target = ArgumentFor(arguments, d.position);
        result = ScanPiece(input, piece, target, &consumed);
        if (consumed < 0) return stopped(result);
        if (result > 0) done += result;
      }
    }
    text = d.end;
  }
}

// Returns ScanByDirective's result with a buffer for its pieces, or EOF
// with ENOMEM when there is none, as glibc's scanner fails then.
template <typename Input>
int ScanWithPieces(Input *input, const char *format, va_list variable) {
  char small[256];
  size_t size = strlen(format) + 4;
  char *piece = size <= sizeof small ? small : static_cast<char *>(malloc(size));
  if (piece == nullptr) {
    errno = ENOMEM;
    return EOF;
  }
  Arguments arguments;
  va_copy(arguments.all, variable);
  va_copy(arguments.next, variable);
  int result = ScanByDirective(input, format, &arguments, piece);
  va_end(arguments.next);
  va_end(arguments.all);
  if (piece != small) free(piece);
  return result;
}

using Vsscanf = int (*)(const char *, const char *, va_list);
using Vfscanf = int (*)(FILE *, const char *, va_list);

}  // namespace

// Returns the C23 scan of input by format for glibc before 2.38: the C99
// scanner's where the two agree.
__attribute__((visibility("hidden"))) int C23VsscanfWithoutGlibc(const char *input, const char *format,
                                                                 va_list arguments) {
  if (!HasC23Conversion(format)) return Isoc99Vsscanf(input, format, arguments);
  StringInput string = {input, 0};
  return ScanWithPieces(&string, format, arguments);
}

// Returns the C23 scan of stream by format for glibc before 2.38, the
// stream locked for the whole of it as glibc's own scan locks it.
__attribute__((visibility("hidden"))) int C23VfscanfWithoutGlibc(FILE *stream, const char *format,
                                                                 va_list arguments) {
  if (!HasC23Conversion(format)) return Isoc99Vfscanf(stream, format, arguments);
  flockfile(stream);
  StreamInput input = {stream, 0};
  int result = ScanWithPieces(&input, format, arguments);
  funlockfile(stream);
  return result;
}
#endif

// The running glibc's own where it has one (2.38 and later); every other
// member of the family goes through these two, as in glibc.
#ifdef PYLAUNCH_GLIBC_LACKS___isoc23_vsscanf
extern "C" int __isoc23_vsscanf(const char *input, const char *format, va_list arguments) noexcept {
  static Vsscanf found;
  return RunningOrStandIn(&found, "__isoc23_vsscanf", "GLIBC_2.38", nullptr, Vsscanf{C23VsscanfWithoutGlibc})(
      input, format, arguments);
}

extern "C" int __isoc23_sscanf(const char *input, const char *format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  int result = __isoc23_vsscanf(input, format, arguments);
  va_end(arguments);
  return result;
}
#endif
#ifdef PYLAUNCH_GLIBC_LACKS___isoc23_vfscanf
extern "C" int __isoc23_vfscanf(FILE *stream, const char *format, va_list arguments) noexcept {
  static Vfscanf found;
  return RunningOrStandIn(&found, "__isoc23_vfscanf", "GLIBC_2.38", nullptr, Vfscanf{C23VfscanfWithoutGlibc})(
      stream, format, arguments);
}

extern "C" int __isoc23_fscanf(FILE *stream, const char *format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  int result = __isoc23_vfscanf(stream, format, arguments);
  va_end(arguments);
  return result;
}

extern "C" int __isoc23_vscanf(const char *format, va_list arguments) noexcept {
  return __isoc23_vfscanf(stdin, format, arguments);
}

extern "C" int __isoc23_scanf(const char *format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  int result = __isoc23_vfscanf(stdin, format, arguments);
  va_end(arguments);
  return result;
}
#endif

// arc4random_buf, which the static expat needs too, is the provider's: the
// running glibc's own where it has one.

#ifdef PYLAUNCH_GLIBC_LACKS_statx
extern "C" int statx(int fd, const char *path, int flags, unsigned int mask, struct statx *buffer) noexcept {
  return static_cast<int>(syscall(SYS_statx, fd, path, flags, mask, buffer));
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS__dl_find_object
#include <link.h>
#include <stdint.h>

namespace {

struct FoundObject {
  uintptr_t address;
  struct dl_find_object *result;
  const struct r_debug *loaded;  // the loader's list, as debuggers read it; null: none
  bool found;
};

// Fills the search's result when the object of info maps its address;
// returns non-zero to end the iteration then. It runs with the loader's
// list locked against changes, so it may read the list but must ask the
// loader for nothing: dladdr1 and the like take the lock that dlopen and
// dlclose hold while they wait for this one, a deadlock with any thread
// that loads or unloads a library meanwhile.
int FindObjectIn(struct dl_phdr_info *info, size_t, void *data) {
  FoundObject *search = static_cast<FoundObject *>(data);
  uintptr_t start = UINTPTR_MAX, end = 0, eh_frame = 0;
  bool inside = false;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    uintptr_t at = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_GNU_EH_FRAME) eh_frame = at;
    if (segment.p_type != PT_LOAD) continue;
    if (at < start) start = at;
    if (at + segment.p_memsz > end) end = at + segment.p_memsz;
    if (search->address >= at && search->address < at + segment.p_memsz) inside = true;
  }
  if (!inside) return 0;
  // The loader's map starts at a page boundary and ends where the last
  // segment does.
  start &= ~(static_cast<uintptr_t>(getpagesize()) - 1);
  memset(search->result, 0, sizeof *search->result);
  search->result->dlfo_map_start = reinterpret_cast<void *>(start);
  search->result->dlfo_map_end = reinterpret_cast<void *>(end);
  search->result->dlfo_eh_frame = reinterpret_cast<void *>(eh_frame);
  // The iteration walks the caller's namespace, the program's, whose list
  // the debugger interface heads; each entry hands on its map's own load
  // address and name string, which no other map of the list shares.
  if (search->loaded != nullptr) {
    for (struct link_map *map = search->loaded->r_map; map != nullptr; map = map->l_next) {
      if (map->l_addr == info->dlpi_addr && map->l_name == info->dlpi_name) {
        search->result->dlfo_link_map = map;
        break;
      }
    }
  }
  search->found = true;
  return 1;
}

// Returns the loader's debugger interface for the program's namespace, or
// null when it has none; looked up once, before any iteration.
const struct r_debug *LoadedObjects() {
  static const struct r_debug *found;
  static bool looked;
  if (__atomic_load_n(&looked, __ATOMIC_ACQUIRE)) return __atomic_load_n(&found, __ATOMIC_RELAXED);
  const struct r_debug *debug = static_cast<const struct r_debug *>(dlsym(RTLD_DEFAULT, "_r_debug"));
  __atomic_store_n(&found, debug, __ATOMIC_RELAXED);
  __atomic_store_n(&looked, true, __ATOMIC_RELEASE);
  return debug;
}

using DlFindObject = int (*)(void *, struct dl_find_object *);

}  // namespace

// Returns 0 with result describing the loaded object that maps address, or
// -1 when none does; for glibc before 2.35, through the loader's list of
// objects (what GCC's unwinder, linked in for 3.15's JIT, did there itself).
__attribute__((visibility("hidden"))) int FindObjectByIteration(void *address, struct dl_find_object *result) {
  FoundObject search = {reinterpret_cast<uintptr_t>(address), result, LoadedObjects(), false};
  dl_iterate_phdr(FindObjectIn, &search);
  return search.found ? 0 : -1;
}

// The running glibc's own where it has one (2.35 and later).
extern "C" int _dl_find_object(void *address, struct dl_find_object *result) noexcept {
  static DlFindObject found;
  return RunningOrStandIn(&found, "_dl_find_object", "GLIBC_2.35", nullptr, DlFindObject{FindObjectByIteration})(
      address, result);
}
#endif
