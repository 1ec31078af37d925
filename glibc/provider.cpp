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

#include "deadline.h"
#include "lacking.h"

#if defined(PYLAUNCH_GLIBC_LACKS_arc4random_buf) || PYLAUNCH_GLIBC_FLOOR_MINOR < 34 || \
    defined(PYLAUNCH_GLIBC_LACKS_res_nsearch) || defined(PYLAUNCH_GLIBC_LACKS___cxa_thread_atexit_impl)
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

#ifdef PYLAUNCH_GLIBC_LACKS_arc4random
using Arc4random = uint32_t (*)();

// Returns 32 random bits for glibc before 2.36, from the kernel's source.
__attribute__((visibility("hidden"))) uint32_t RandomWord() {
  uint32_t word;
  RandomBytes(&word, sizeof word);
  return word;
}

// The running glibc's own where it has one (2.36 and later).
extern "C" uint32_t arc4random() noexcept {
  static void *found;
  void *own = OwnOrFromLibrary(&found, "arc4random", "GLIBC_2.36", nullptr, nullptr);
  if (own != nullptr) return reinterpret_cast<Arc4random>(own)();
  return RandomWord();
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_arc4random_uniform
using Arc4randomUniform = uint32_t (*)(uint32_t);

// Returns a random number below upper (0 for an upper of 0 or 1, as
// glibc's), every one equally likely, for glibc before 2.36: words from the
// kernel's source that fall in the incomplete last span of upper values are
// drawn again.
__attribute__((visibility("hidden"))) uint32_t RandomBelow(uint32_t upper) {
  if (upper <= 1) return 0;
  // 2^32 mod upper: the words below it are the incomplete span.
  uint32_t below = static_cast<uint32_t>(-upper) % upper;
  for (;;) {
    uint32_t word;
    RandomBytes(&word, sizeof word);
    if (word >= below) return word % upper;
  }
}

// The running glibc's own where it has one (2.36 and later).
extern "C" uint32_t arc4random_uniform(uint32_t upper) noexcept {
  static void *found;
  void *own = OwnOrFromLibrary(&found, "arc4random_uniform", "GLIBC_2.36", nullptr, nullptr);
  if (own != nullptr) return reinterpret_cast<Arc4randomUniform>(own)(upper);
  return RandomBelow(upper);
}
#endif

// The classification of signaling NaNs (libm's, 2.18; the _Float128 one
// 2.26): only the bits of the argument decide, so the stand-in is the whole
// function on every glibc. The quiet bit is flipped so that a signaling NaN
// is what compares above the quiet NaN with an empty payload.
#ifdef PYLAUNCH_GLIBC_LACKS___issignaling
extern "C" int __issignaling(double x) noexcept {
  uint64_t bits;
  memcpy(&bits, &x, sizeof bits);
  bits = (bits ^ 0x0008000000000000ULL) & 0x7FFFFFFFFFFFFFFFULL;
  return bits > 0x7FF8000000000000ULL;
}
#endif
#ifdef PYLAUNCH_GLIBC_LACKS___issignalingf
extern "C" int __issignalingf(float x) noexcept {
  uint32_t bits;
  memcpy(&bits, &x, sizeof bits);
  bits = (bits ^ 0x00400000U) & 0x7FFFFFFFU;
  return bits > 0x7FC00000U;
}
#endif
#ifdef PYLAUNCH_GLIBC_LACKS___issignalingl
// The x87 format: a 16-bit sign and exponent over a 64-bit significand
// whose top bit is explicit. As glibc from 2.36 on, an encoding with that
// bit clear and a non-zero exponent (a pseudo-NaN, pseudo-infinity or
// unnormal, which the processor rejects as an operand) counts as signaling.
extern "C" int __issignalingl(long double x) noexcept {
  unsigned char bytes[10];
  memcpy(bytes, &x, sizeof bytes);
  uint64_t significand;
  uint16_t exponent;
  memcpy(&significand, bytes, sizeof significand);
  memcpy(&exponent, bytes + 8, sizeof exponent);
  if ((exponent & 0x7FFF) != 0 && significand >> 63 == 0) return 1;
  uint32_t high = static_cast<uint32_t>(significand >> 32) ^ 0x40000000U;
  uint32_t low = static_cast<uint32_t>(significand);
  high |= (low | (0U - low)) >> 31;
  return (exponent & 0x7FFF) == 0x7FFF && high > 0xC0000000U;
}
#endif
#ifdef PYLAUNCH_GLIBC_LACKS___issignalingf128
extern "C" int __issignalingf128(__float128 x) noexcept {
  uint64_t words[2];
  memcpy(words, &x, sizeof words);
  uint64_t high = words[1] ^ 0x0000800000000000ULL;
  high |= (words[0] | (0ULL - words[0])) >> 63;
  high &= 0x7FFFFFFFFFFFFFFFULL;
  return high > 0x7FFF800000000000ULL;
}
#endif

// Data objects cannot be forwarded to the running glibc's own: a retargeted
// reference is unversioned, so the loader binds it to the executable's
// definition on every glibc, and glibc's own references through its global
// offset table too. Each definition is therefore right for the whole process.
#ifdef PYLAUNCH_GLIBC_LACKS___signgam
// The sign of the last lgamma (2.23's name, which libquadmath writes), one
// object with signgam as in glibc's libm: libm's own writes of both names go
// to it, so whichever name a module reads has the sign of the last call.
extern "C" {
int __signgam = 0;
extern int signgam __attribute__((alias("__signgam")));
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS___libc_single_threaded
// "Several threads" where the running glibc has no flag of its own (before
// 2.32): 1 would let the C++ library skip atomic reference counts, and
// nothing here learns when a thread starts. A glibc that has one keeps this
// one up to date itself, as it must for a program's copy of it: it stores
// 1 at start-up and 0 when the first thread starts, through the name, while
// its own code reads its internal flag.
extern "C" {
char __libc_single_threaded = 0;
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

#ifdef PYLAUNCH_GLIBC_LACKS___cxa_thread_atexit_impl
#include <link.h>
#include <pthread.h>

namespace {

// One thread_local object's destructor, with a reference that keeps the
// object's library loaded until it has run (null: the executable's own).
struct ThreadExit {
  void (*destructor)(void *);
  void *object;
  void *library;
  ThreadExit *next;
};

__thread ThreadExit *thread_exits;  // this thread's, the latest first
pthread_key_t thread_exit_key;
pthread_once_t thread_exit_once = PTHREAD_ONCE_INIT;

// Runs and releases the calling thread's registered destructors, the latest
// first, those registered meanwhile included.
void RunThreadExits(void *) {
  while (ThreadExit *entry = thread_exits) {
    thread_exits = entry->next;
    entry->destructor(entry->object);
    if (entry->library != nullptr) dlclose(entry->library);
    free(entry);
  }
}

void RunThreadExitsAtExit() { RunThreadExits(nullptr); }

// The key's destructor runs a thread's list when it ends. At exit glibc's own
// runs the calling thread's before every atexit handler; this one can run only
// as the handler registered with the first object, and so after those
// registered later, as libstdc++ does for a glibc without the function. When
// main returns the start-up code runs the list first (RunCallingThreadExits).
void MakeThreadExitKey() {
  pthread_key_create(&thread_exit_key, RunThreadExits);
  atexit(RunThreadExitsAtExit);
}

// Returns a reference to the library holding address, which keeps it
// loaded until dlclose, or null when address is the executable's or no
// library's.
void *HoldLibrary(void *address) {
  Dl_info info;
  struct link_map *map = nullptr;
  if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0')
    return nullptr;
  return dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
}

using ThreadAtExit = int (*)(void (*)(void *), void *, void *);

}  // namespace

// Returns 0 after registering destructor to run on object when the calling
// thread ends, or -1 when there is no memory for it; for glibc before 2.18.
// Until then the library that dso_symbol is in stays loaded, as glibc keeps it.
__attribute__((visibility("hidden"))) int ThreadAtExitWithoutGlibc(void (*destructor)(void *), void *object,
                                                                   void *dso_symbol) {
  pthread_once(&thread_exit_once, MakeThreadExitKey);
  ThreadExit *entry = static_cast<ThreadExit *>(malloc(sizeof *entry));
  if (entry == nullptr) return -1;
  *entry = {destructor, object, HoldLibrary(dso_symbol), thread_exits};
  thread_exits = entry;
  // Any value but null makes the key's destructor run.
  pthread_setspecific(thread_exit_key, entry);
  return 0;
}

// Runs the calling thread's registered destructors, the latest first; the
// start-up code calls it when main returns, before exit runs any handler, as
// glibc's exit runs its own list.
extern "C" __attribute__((visibility("hidden"))) void RunCallingThreadExits() { RunThreadExits(nullptr); }

// The running glibc's own where it has one (2.18 and later).
extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void *), void *object, void *dso_symbol) noexcept {
  static void *found;
  void *own = OwnOrFromLibrary(&found, "__cxa_thread_atexit_impl", "GLIBC_2.18", nullptr, nullptr);
  if (own != nullptr) return reinterpret_cast<ThreadAtExit>(own)(destructor, object, dso_symbol);
  return ThreadAtExitWithoutGlibc(destructor, object, dso_symbol);
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_pthread_cond_clockwait
#include <pthread.h>
#include <time.h>

namespace {

// Where the running glibc keeps a condition variable's clock: the byte and
// the bit that pthread_cond_init sets for CLOCK_MONOTONIC and leaves clear
// for CLOCK_REALTIME (bit 0 of __nwaiters before 2.25, bit 1 of __wrefs
// after, which moved when 2.41 dropped __g_refs, as distributions backport
// it). Found by initialising one of each, so no layout is assumed; -1 where
// they differ in anything but one bit.
struct ClockBit {
  int byte;
  unsigned char mask;
};

ClockBit FindClockBit() {
  pthread_cond_t both[2];
  memset(both, 0, sizeof both);
  const clockid_t clocks[2] = {CLOCK_REALTIME, CLOCK_MONOTONIC};
  for (int i = 0; i < 2; i++) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, clocks[i]);
    pthread_cond_init(&both[i], &attributes);
    pthread_condattr_destroy(&attributes);
  }
  ClockBit found = {-1, 0};
  bool one_bit = true;
  const unsigned char *realtime = reinterpret_cast<const unsigned char *>(&both[0]);
  const unsigned char *monotonic = reinterpret_cast<const unsigned char *>(&both[1]);
  for (int i = 0; i < static_cast<int>(sizeof(pthread_cond_t)); i++) {
    unsigned char differ = realtime[i] ^ monotonic[i];
    if (differ == 0) continue;
    if (found.byte >= 0 || (differ & (differ - 1)) != 0 || (monotonic[i] & differ) == 0) one_bit = false;
    found = {i, differ};
  }
  for (int i = 0; i < 2; i++) pthread_cond_destroy(&both[i]);
  return one_bit ? found : ClockBit{-1, 0};
}

// Returns the clock that pthread_cond_timedwait measures condition's
// deadlines on, or -1 when the running glibc's layout does not tell. The bit
// is written once, by pthread_cond_init; the rest of its word changes under
// other waiters.
clockid_t ConditionClock(pthread_cond_t *condition) {
  // Found once, without a lock: threads that race here find the same.
  static int found_byte = -2;
  static unsigned char found_mask;
  int at = __atomic_load_n(&found_byte, __ATOMIC_ACQUIRE);
  if (at == -2) {
    ClockBit probed = FindClockBit();
    __atomic_store_n(&found_mask, probed.mask, __ATOMIC_RELAXED);
    __atomic_store_n(&found_byte, probed.byte, __ATOMIC_RELEASE);
    at = probed.byte;
  }
  ClockBit bit = {at, __atomic_load_n(&found_mask, __ATOMIC_RELAXED)};
  if (bit.byte < 0) return -1;
  const unsigned char *byte = reinterpret_cast<const unsigned char *>(condition) + bit.byte;
  return (__atomic_load_n(byte, __ATOMIC_RELAXED) & bit.mask) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

}  // namespace

// Returns pthread_cond_timedwait's result for a deadline on clock,
// converted to the clock the condition variable measures (ConditionClock),
// or ENOTSUP without waiting where that clock cannot be found; for glibc
// before 2.30, which has no pthread_cond_clockwait. A step of either clock
// during the wait moves the deadline.
__attribute__((visibility("hidden"))) int ConditionClockwaitByTimedwait(pthread_cond_t *condition,
                                                                       pthread_mutex_t *mutex, clockid_t clock,
                                                                       const struct timespec *deadline) {
  // Checked as glibc checks them, before waiting.
  if (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC) return EINVAL;
  if (deadline->tv_nsec < 0 || deadline->tv_nsec >= 1000000000) return EINVAL;
  clockid_t own = ConditionClock(condition);
  if (own == -1) return ENOTSUP;
  if (own == clock) return pthread_cond_timedwait(condition, mutex, deadline);
  struct timespec there = DeadlineOn(own, clock, deadline);
  return pthread_cond_timedwait(condition, mutex, &there);
}

using ConditionClockwait = int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *);

// The running glibc's own where it has one: 2.34 and later in libc, 2.30 to
// 2.33 in libpthread, which the executable needs by name.
extern "C" int pthread_cond_clockwait(pthread_cond_t *condition, pthread_mutex_t *mutex, clockid_t clock,
                                      const struct timespec *deadline) {
  static void *found;
  void *own = __atomic_load_n(&found, __ATOMIC_ACQUIRE);
  if (own == nullptr) {
    own = dlvsym(RTLD_DEFAULT, "pthread_cond_clockwait", "GLIBC_2.34");
    if (own == nullptr) own = dlvsym(RTLD_DEFAULT, "pthread_cond_clockwait", "GLIBC_2.30");
    if (own == nullptr) own = reinterpret_cast<void *>(ConditionClockwaitByTimedwait);
    __atomic_store_n(&found, own, __ATOMIC_RELEASE);
  }
  return reinterpret_cast<ConditionClockwait>(own)(condition, mutex, clock, deadline);
}
#endif
