// The definitions that stand in for what the glibc floor lacks behave as the
// build machine's glibc does, compared call by call with its own functions.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ext/atomicity.h>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lacking.h"
#include "support.h"

int SemClockwaitByTimedwait(sem_t *semaphore, clockid_t clock, const struct timespec *deadline);
int ConditionClockwaitByTimedwait(pthread_cond_t *condition, pthread_mutex_t *mutex, clockid_t clock,
                                  const struct timespec *deadline);
void CloseFromWithoutKernelCall(int lowest);
int AddCloseFromByClose(posix_spawn_file_actions_t *actions, int lowest);
void RandomBytes(void *buffer, size_t length);
extern "C" int getentropy(void *buffer, size_t length);
extern "C" void arc4random_buf(void *buffer, size_t length) noexcept;

namespace {

// Returns the build machine's own definition of name; the test's own calls
// bind to the stand-ins linked into it.
template <typename Function>
Function System(Function, const char *name) {
  void *found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) throw std::runtime_error(std::string("the system has no ") + name);
  return reinterpret_cast<Function>(found);
}

struct Outcome {
  long result;
  int error;
  bool operator==(const Outcome &) const = default;
  // Inline, found only through Outcome: floors where no stand-in is
  // compared leave it unused without a warning.
  friend std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    return out << o.result << " (" << strerror(o.error) << ")";
  }
};

// Returns what call returned and, on failure, errno.
template <typename Call>
Outcome Observe(Call call) {
  errno = 0;
  long result = static_cast<long>(call());
  return {result, result < 0 ? errno : 0};
}

class GlibcCompat : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    WriteFile(dir_ + "/file", "0123456789");
    Symlink("file", dir_ + "/link");
    dirfd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  }
  void TearDown() override {
    close(dirfd_);
    RemoveTree(dir_);
  }
  std::string dir_;
  int dirfd_ = -1;
};

#ifdef PYLAUNCH_GLIBC_LACKS_stat64
TEST_F(GlibcCompat, StatFamily) {
  for (std::string name : {"file", "link", "missing", ""}) {
    std::string path = dir_ + "/" + name;
    for (int flags : {0, AT_SYMLINK_NOFOLLOW}) {
      struct stat64 ours = {}, theirs = {};
      auto real_at = System(fstatat64, "fstatat64");
      EXPECT_EQ(Observe([&] { return fstatat64(dirfd_, name.c_str(), &ours, flags); }),
                Observe([&] { return real_at(dirfd_, name.c_str(), &theirs, flags); }))
          << name << " " << flags;
      EXPECT_EQ(memcmp(&ours, &theirs, sizeof ours), 0) << name;
      auto real = flags ? System(lstat64, "lstat64") : System(stat64, "stat64");
      auto own = flags ? lstat64 : stat64;
      EXPECT_EQ(Observe([&] { return own(path.c_str(), &ours); }),
                Observe([&] { return real(path.c_str(), &theirs); }))
          << path << " " << flags;
      EXPECT_EQ(memcmp(&ours, &theirs, sizeof ours), 0) << path;
    }
  }
  int fd = open((dir_ + "/file").c_str(), O_RDONLY);
  auto real_fstat = System(fstat64, "fstat64");
  for (int descriptor : {fd, -1, 9999}) {
    struct stat64 ours = {}, theirs = {};
    EXPECT_EQ(Observe([&] { return fstat64(descriptor, &ours); }),
              Observe([&] { return real_fstat(descriptor, &theirs); }))
        << descriptor;
    EXPECT_EQ(memcmp(&ours, &theirs, sizeof ours), 0);
  }
  close(fd);
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_mknod
TEST_F(GlibcCompat, Mknod) {
  auto real = System(mknod, "mknod");
  auto real_at = System(mknodat, "mknodat");
  EXPECT_EQ(Observe([&] { return mknod((dir_ + "/ours").c_str(), S_IFIFO | 0600, 0); }),
            Observe([&] { return real((dir_ + "/theirs").c_str(), S_IFIFO | 0600, 0); }));
  struct stat info;
  EXPECT_EQ(lstat((dir_ + "/ours").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  // A device number wider than the kernel's 32 bits, a path that exists.
  dev_t wide = makedev(0x1000, 0x100000);
  EXPECT_EQ(Observe([&] { return mknodat(dirfd_, "wide", S_IFCHR | 0600, wide); }),
            Observe([&] { return real_at(dirfd_, "wide", S_IFCHR | 0600, wide); }));
  EXPECT_EQ(Observe([&] { return mknodat(dirfd_, "file", S_IFIFO | 0600, 0); }),
            Observe([&] { return real_at(dirfd_, "file", S_IFIFO | 0600, 0); }));
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_getrandom
TEST_F(GlibcCompat, SystemCallWrappers) {
  char a[64], b[64];
  auto real_getrandom = System(getrandom, "getrandom");
  for (unsigned flags : {0u, unsigned{GRND_NONBLOCK}, 0x80u}) {
    EXPECT_EQ(Observe([&] { return getrandom(a, sizeof a, flags); }),
              Observe([&] { return real_getrandom(b, sizeof b, flags); }))
        << flags;
  }

  auto real_memfd = System(memfd_create, "memfd_create");
  for (unsigned flags : {unsigned{MFD_CLOEXEC}, 0x40000u}) {
    Outcome ours = Observe([&] { return memfd_create("probe", flags); });
    Outcome theirs = Observe([&] { return real_memfd("probe", flags); });
    EXPECT_EQ(ours.result < 0, theirs.result < 0);
    EXPECT_EQ(ours.error, theirs.error);
    if (ours.result >= 0) {
      EXPECT_EQ(fcntl(static_cast<int>(ours.result), F_GETFD), FD_CLOEXEC);
    }
    close(static_cast<int>(ours.result));
    close(static_cast<int>(theirs.result));
  }

  auto real_close_range = System(close_range, "close_range");
  int first = open("/dev/null", O_RDONLY);
  int last = dup(dup(first));
  EXPECT_EQ(close_range(first, last, 0), 0);
  EXPECT_EQ(Observe([&] { return fcntl(last, F_GETFD); }), (Outcome{-1, EBADF}));
  EXPECT_EQ(Observe([&] { return close_range(5, 2, 0); }), Observe([&] { return real_close_range(5, 2, 0); }));

  // Copies and vectored reads and writes at given offsets and at the file
  // position, into a file of each implementation's own.
  auto real_copy = System(copy_file_range, "copy_file_range");
  auto real_preadv2 = System(preadv64v2, "preadv64v2");
  auto real_pwritev2 = System(pwritev64v2, "pwritev64v2");
  std::string contents[2];
  for (int theirs = 0; theirs < 2; theirs++) {
    std::string path = dir_ + (theirs ? "/their-copy" : "/our-copy");
    int in = open((dir_ + "/file").c_str(), O_RDONLY);
    int out = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    off64_t from = 2, to = 1;
    auto copy = theirs ? real_copy : copy_file_range;
    EXPECT_EQ(copy(in, &from, out, &to, 5, 0), 5);
    EXPECT_EQ(from, 7);
    EXPECT_EQ(to, 6);
    EXPECT_EQ(Observe([&] { return copy(in, nullptr, out, nullptr, 3, 1); }).error, EINVAL);
    char text[] = "xyz";
    struct iovec vector = {text, 3};
    auto write_v = theirs ? real_pwritev2 : pwritev64v2;
    auto read_v = theirs ? real_preadv2 : preadv64v2;
    EXPECT_EQ(write_v(out, &vector, 1, 8, 0), 3);
    EXPECT_EQ(write_v(out, &vector, 1, -1, 0), 3);  // at the position, which is still 0
    EXPECT_EQ(Observe([&] { return write_v(out, &vector, 1, 0, 0x4000); }).error, EOPNOTSUPP);
    char back[4] = {};
    struct iovec into = {back, 3};
    EXPECT_EQ(read_v(out, &into, 1, 8, 0), 3);
    EXPECT_STREQ(back, "xyz");
    close(in);
    close(out);
    contents[theirs] = ReadFile(path);
  }
  EXPECT_EQ(contents[0], contents[1]);
  EXPECT_EQ(contents[0], "xyz456" + std::string(2, '\0') + "xyz");
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_fcntl64
TEST_F(GlibcCompat, Fcntl64PassesItsArgumentOn) {
  int fd = open((dir_ + "/file").c_str(), O_RDWR);
  EXPECT_EQ(fcntl64(fd, F_SETFD, FD_CLOEXEC), 0);
  EXPECT_EQ(fcntl64(fd, F_GETFD), FD_CLOEXEC);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 4;
  EXPECT_EQ(fcntl64(fd, F_SETLK, &lock), 0);
  lock.l_type = F_RDLCK;
  EXPECT_EQ(fcntl64(fd, F_OFD_GETLK, &lock), 0);
  EXPECT_EQ(lock.l_type, F_WRLCK);  // the process's own lock, seen from an open file description
  EXPECT_EQ(Observe([&] { return fcntl64(-1, F_GETFD); }), (Outcome{-1, EBADF}));
  close(fd);
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS___explicit_bzero_chk
extern "C" void __explicit_bzero_chk(void *buffer, size_t length, size_t buffer_length) noexcept;

TEST(GlibcCompatDeathTest, ExplicitBzeroChecksTheBuffer) {
  char buffer[16];
  memset(buffer, 'x', sizeof buffer);
  __explicit_bzero_chk(buffer, 8, sizeof buffer);
  EXPECT_EQ(std::string(buffer, 16), std::string(8, '\0') + std::string(8, 'x'));
  EXPECT_DEATH(__explicit_bzero_chk(buffer, 17, sizeof buffer), "buffer overflow detected");
}
#endif

#if defined(PYLAUNCH_GLIBC_LACKS_sem_clockwait) || defined(PYLAUNCH_GLIBC_LACKS_pthread_cond_clockwait)
double Seconds(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct timespec In(clockid_t clock, double seconds) {
  double at = Seconds(clock) + seconds;
  struct timespec deadline = {static_cast<time_t>(at), static_cast<long>((at - static_cast<double>(static_cast<time_t>(at))) * 1e9)};
  return deadline;
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_sem_clockwait
// Both ways the stand-in waits: through the running glibc's own
// sem_clockwait, and on sem_timedwait for a glibc without one.
TEST_F(GlibcCompat, SemClockwait) {
  using Wait = int (*)(sem_t *, clockid_t, const struct timespec *);
  for (Wait wait : {Wait{sem_clockwait}, Wait{SemClockwaitByTimedwait}}) {
    sem_t semaphore;
    sem_init(&semaphore, 0, 0);
    for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
      double start = Seconds(CLOCK_MONOTONIC);
      struct timespec deadline = In(clock, 0.1);
      EXPECT_EQ(Observe([&] { return wait(&semaphore, clock, &deadline); }), (Outcome{-1, ETIMEDOUT}));
      double waited = Seconds(CLOCK_MONOTONIC) - start;
      EXPECT_GE(waited, 0.099) << clock;
      EXPECT_LT(waited, 10) << clock;
      sem_post(&semaphore);
      deadline = In(clock, 10);
      EXPECT_EQ(wait(&semaphore, clock, &deadline), 0);
      deadline = In(clock, -1);
      EXPECT_EQ(Observe([&] { return wait(&semaphore, clock, &deadline); }), (Outcome{-1, ETIMEDOUT}));
    }
    sem_post(&semaphore);
    struct timespec deadline = In(CLOCK_MONOTONIC, 1), bad = {0, 1000000000};
    auto real = System(sem_clockwait, "sem_clockwait");
    EXPECT_EQ(Observe([&] { return wait(&semaphore, CLOCK_PROCESS_CPUTIME_ID, &deadline); }),
              Observe([&] { return real(&semaphore, CLOCK_PROCESS_CPUTIME_ID, &deadline); }));
    EXPECT_EQ(Observe([&] { return wait(&semaphore, CLOCK_MONOTONIC, &bad); }),
              Observe([&] { return real(&semaphore, CLOCK_MONOTONIC, &bad); }));
    sem_destroy(&semaphore);
  }
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_pthread_cond_clockwait
// Both ways the stand-in waits, through the running glibc's own
// pthread_cond_clockwait and on pthread_cond_timedwait for a glibc without
// one, against glibc's own: on condition variables of either clock, each
// waited on with a deadline on either clock, it times out when it should and
// wakes when signalled; what glibc refuses it refuses.
TEST_F(GlibcCompat, PthreadCondClockwait) {
  using Wait = int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *);
  auto real = System(pthread_cond_clockwait, "pthread_cond_clockwait");
  for (Wait wait : {Wait{pthread_cond_clockwait}, Wait{ConditionClockwaitByTimedwait}, real}) {
    for (clockid_t own : {CLOCK_REALTIME, CLOCK_MONOTONIC}) {
      pthread_condattr_t attributes;
      pthread_condattr_init(&attributes);
      pthread_condattr_setclock(&attributes, own);
      pthread_cond_t condition;
      pthread_cond_init(&condition, &attributes);
      pthread_condattr_destroy(&attributes);
      pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
      for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
        std::string where = "condition on clock " + std::to_string(own) + ", deadline on " + std::to_string(clock);
        pthread_mutex_lock(&mutex);
        double start = Seconds(CLOCK_MONOTONIC);
        struct timespec deadline = In(clock, 0.1);
        int got = 0;
        // A spurious wake-up may come first.
        while ((got = wait(&condition, &mutex, clock, &deadline)) == 0) {
        }
        EXPECT_EQ(got, ETIMEDOUT) << where;
        double waited = Seconds(CLOCK_MONOTONIC) - start;
        EXPECT_GE(waited, 0.099) << where;
        EXPECT_LT(waited, 10) << where;
        deadline = In(clock, -1);
        EXPECT_EQ(wait(&condition, &mutex, clock, &deadline), ETIMEDOUT) << where;
        // Signalled long before its deadline.
        bool ready = false;
        std::thread signaller([&] {
          pthread_mutex_lock(&mutex);
          ready = true;
          pthread_cond_signal(&condition);
          pthread_mutex_unlock(&mutex);
        });
        deadline = In(clock, 30);
        start = Seconds(CLOCK_MONOTONIC);
        got = 0;
        while (!ready && got == 0) got = wait(&condition, &mutex, clock, &deadline);
        EXPECT_EQ(got, 0) << where;
        EXPECT_TRUE(ready) << where;
        EXPECT_LT(Seconds(CLOCK_MONOTONIC) - start, 10) << where;
        pthread_mutex_unlock(&mutex);
        signaller.join();
      }
      struct timespec deadline = In(CLOCK_MONOTONIC, 1), bad = {0, 1000000000};
      pthread_mutex_lock(&mutex);
      EXPECT_EQ(wait(&condition, &mutex, CLOCK_PROCESS_CPUTIME_ID, &deadline),
                real(&condition, &mutex, CLOCK_PROCESS_CPUTIME_ID, &deadline));
      EXPECT_EQ(wait(&condition, &mutex, CLOCK_MONOTONIC, &bad), real(&condition, &mutex, CLOCK_MONOTONIC, &bad));
      pthread_mutex_unlock(&mutex);
      pthread_cond_destroy(&condition);
    }
  }
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_closefrom
// Returns which of the descriptors 50, 51, 60 and 70 a forked child still has
// open after close_from(55), and whether the pipe it reports through (below
// 50) survived.
std::string OpenAfterCloseFrom(void (*close_from)(int)) {
  int report[2];
  if (pipe(report) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDONLY);
    for (int fd : {50, 51, 60, 70}) dup2(null, fd);
    close_from(55);
    std::string open_ones;
    for (int fd : {report[1], 50, 51, 60, 70}) {
      if (fcntl(fd, F_GETFD) != -1) open_ones += (fd == report[1] ? std::string("pipe") : std::to_string(fd)) + " ";
    }
    ssize_t ignored = write(report[1], open_ones.data(), open_ones.size());
    (void)ignored;
    _exit(0);
  }
  close(report[1]);
  std::string seen;
  char buffer[256];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(got));
  close(report[0]);
  waitpid(child, nullptr, 0);
  return seen;
}

// With the kernel's close_range, by listing /proc/self/fd without it, and
// the build machine's own.
TEST(GlibcCompatCloseFrom, ClosesEveryDescriptorFromTheLowestUp) {
  auto real = System(closefrom, "closefrom");
  using CloseFrom = void (*)(int);
  for (CloseFrom close_from : {CloseFrom{closefrom}, CloseFrom{CloseFromWithoutKernelCall}, CloseFrom{real}}) {
    EXPECT_EQ(OpenAfterCloseFrom(close_from), "pipe 50 51 ");
  }
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_posix_spawn_file_actions_addclosefrom_np
using AddCloseFrom = int (*)(posix_spawn_file_actions_t *, int);

// Returns the descriptors that a shell spawned with add(actions, 55) has
// open, while this process holds 50 and 60 open and inheritable.
std::string SpawnedDescriptors(AddCloseFrom add) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  int null = open("/dev/null", O_RDONLY);
  dup2(null, 50);
  dup2(null, 60);
  close(null);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int added = add(&actions, 55);
  std::string seen = added == 0 ? "" : "error " + std::to_string(added);
  char sh[] = "sh", c[] = "-c", script[] = "cd /proc/$$/fd && echo *";
  char *argv[] = {sh, c, script, nullptr};
  char *env[] = {nullptr};
  pid_t child;
  if (added == 0 && posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, env) == 0) {
    close(out[1]);
    char buffer[256];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(got));
    waitpid(child, nullptr, 0);
  } else {
    close(out[1]);
  }
  close(out[0]);
  close(50);
  close(60);
  posix_spawn_file_actions_destroy(&actions);
  return seen;
}

// Through the running glibc's own action, by one close action per open
// descriptor for a glibc without it, and the build machine's own.
TEST(GlibcCompatCloseFrom, SpawnedChildKeepsOnlyTheDescriptorsBelow) {
  auto real = System(posix_spawn_file_actions_addclosefrom_np, "posix_spawn_file_actions_addclosefrom_np");
  for (AddCloseFrom add : {AddCloseFrom{posix_spawn_file_actions_addclosefrom_np}, AddCloseFrom{AddCloseFromByClose},
                           AddCloseFrom{real}}) {
    // The shell keeps a descriptor of its own, and may inherit the test
    // runner's low ones; 50 stays, 60 goes.
    std::string seen = " " + SpawnedDescriptors(add);
    seen.back() = ' ';
    EXPECT_NE(seen.find(" 50 "), std::string::npos) << seen;
    EXPECT_EQ(seen.find(" 60 "), std::string::npos) << seen;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    EXPECT_EQ(add(&actions, -1), real(&actions, -1));
    EXPECT_EQ(add(&actions, 1 << 30), real(&actions, 1 << 30));
    posix_spawn_file_actions_destroy(&actions);
  }
}
#endif

// The functions that only extension modules need (glibc/provider.cpp).
#ifdef PYLAUNCH_GLIBC_LACKS_getentropy
TEST(GlibcProvider, GetentropyAsGlibc) {
  auto real = System(getentropy, "getentropy");
  for (size_t length : {0, 1, 255, 256, 257}) {
    unsigned char ours[300] = {}, theirs[300] = {};
    EXPECT_EQ(Observe([&] { return getentropy(ours, length); }), Observe([&] { return real(theirs, length); }))
        << length;
    if (length >= 32 && length <= 256) {
      EXPECT_NE(memcmp(ours, theirs, length), 0);
    }
    EXPECT_EQ(ours[length], 0) << "wrote past " << length;
  }
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_explicit_bzero
TEST(GlibcProvider, ExplicitBzeroZeroesExactlyTheBuffer) {
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  explicit_bzero(buffer, 5);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(5, '\0') + "xxx");
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_arc4random_buf
// Through the running glibc's own and by the kernel's source for a glibc
// without it: every byte filled, and never the same twice.
TEST(GlibcProvider, Arc4randomBufFillsTheBuffer) {
  using Fill = void (*)(void *, size_t);
  for (Fill fill : {Fill{arc4random_buf}, Fill{RandomBytes}}) {
    unsigned char first[65] = {}, second[65] = {};
    fill(first, 64);
    fill(second, 64);
    EXPECT_NE(memcmp(first, second, 64), 0);
    EXPECT_EQ(first[64], 0);
    int zero = 0;
    for (int i = 0; i < 64; i++) zero += first[i] == 0;
    EXPECT_LT(zero, 8) << "bytes left unfilled";
  }
}
#endif

#if PYLAUNCH_GLIBC_FLOOR_MINOR < 34
// On this glibc shm_open and shm_unlink are its own; each outcome of a
// sequence of calls compared with glibc's.
TEST(GlibcProvider, SharedMemoryAsGlibc) {
  auto real_open = System(shm_open, "shm_open");
  auto real_unlink = System(shm_unlink, "shm_unlink");
  auto sequence = [](auto open_it, auto unlink_it, const std::string &name) {
    std::vector<Outcome> seen;
    auto opened = [&](const std::string &n, int flags) {
      Outcome o = Observe([&] { return open_it(n.c_str(), flags, 0600); });
      if (o.result >= 0) close(static_cast<int>(o.result));
      seen.push_back({o.result >= 0 ? 0 : -1, o.error});
    };
    opened(name, O_RDWR);
    opened(name, O_RDWR | O_CREAT | O_EXCL);
    opened(name, O_RDWR | O_CREAT | O_EXCL);
    opened(name, O_RDONLY);
    opened("", O_RDWR | O_CREAT);
    opened(name + "/sub", O_RDWR | O_CREAT);
    seen.push_back(Observe([&] { return unlink_it(name.c_str()); }));
    seen.push_back(Observe([&] { return unlink_it(name.c_str()); }));
    return seen;
  };
  std::string name = "/pylaunch-compat-" + std::to_string(getpid());
  EXPECT_EQ(sequence(shm_open, shm_unlink, name + "-ours"), sequence(real_open, real_unlink, name + "-theirs"));
}
#endif

}  // namespace

// ---------------------------------------------------------------------------
// The stand-ins for what headers of glibc 2.38 and later call, and for what
// the 3.14 and 3.15 archives need from glibc 2.28 to 2.36.

#ifdef PYLAUNCH_GLIBC_LACKS___isoc23_strtol
#include <inttypes.h>
#include <link.h>
#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

extern "C" {
long __isoc23_strtol(const char *, char **, int) noexcept;
unsigned long __isoc23_strtoul(const char *, char **, int) noexcept;
long long __isoc23_strtoll(const char *, char **, int) noexcept;
unsigned long long __isoc23_strtoull(const char *, char **, int) noexcept;
intmax_t __isoc23_strtoimax(const char *, char **, int) noexcept;
uintmax_t __isoc23_strtoumax(const char *, char **, int) noexcept;
long __isoc23_wcstol(const wchar_t *, wchar_t **, int) noexcept;
unsigned long __isoc23_wcstoul(const wchar_t *, wchar_t **, int) noexcept;
long long __isoc23_wcstoll(const wchar_t *, wchar_t **, int) noexcept;
unsigned long long __isoc23_wcstoull(const wchar_t *, wchar_t **, int) noexcept;
}

namespace {

struct Converted {
  unsigned long long value;
  int error;
  long end;
  bool operator==(const Converted &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Converted &c) {
  return out << c.value << " errno " << c.error << " end " << c.end;
}

// Returns what convert made of text: the value's bits, errno and where it
// stopped.
template <typename Character, typename Convert>
Converted ConvertWith(Convert convert, const Character *text, int base) {
  Character *end = nullptr;
  errno = 0;
  unsigned long long value = static_cast<unsigned long long>(convert(text, &end, base));
  return {value, errno, end == nullptr ? -1 : static_cast<long>(end - text)};
}

const char *const kNumbers[] = {
    "0b101", "-0b101", "+0B11", "  \t0b1", "0b", "0b2", "0B", "0x1f", "0X", "077", "08", "123abc", "", "   ", "-",
    "-1", "1", "0", "-0", "0b0", "-0b0",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "-18446744073709551615",
    "0b111111111111111111111111111111111111111111111111111111111111111",
    "0b1000000000000000000000000000000000000000000000000000000000000000",
    "-0b1000000000000000000000000000000000000000000000000000000000000000",
    "-0b1000000000000000000000000000000000000000000000000000000000000001",
    "0b1111111111111111111111111111111111111111111111111111111111111111",
    "0b11111111111111111111111111111111111111111111111111111111111111111",
    "-0b1111111111111111111111111111111111111111111111111111111111111111",
    "0b1012", "z", "Zz", "0bz",
};

TEST(GlibcCompatC23, ConversionsReadBinaryPrefixesAsTheSystemDoes) {
#define COMPARE(name)                                                                                        \
  for (const char *text : kNumbers)                                                                          \
    for (int base : {0, 2, 8, 10, 16, 36})                                                                   \
      EXPECT_EQ(ConvertWith(__isoc23_##name, text, base), ConvertWith(System(__isoc23_##name, "__isoc23_" #name), text, base)) \
          << #name << "(\"" << text << "\", " << base << ")";
  COMPARE(strtol)
  COMPARE(strtoul)
  COMPARE(strtoll)
  COMPARE(strtoull)
  COMPARE(strtoimax)
  COMPARE(strtoumax)
#undef COMPARE
#define COMPARE_WIDE(name)                                                                                   \
  for (const char *text : kNumbers) {                                                                        \
    std::wstring wide(text, text + strlen(text));                                                            \
    for (int base : {0, 2, 10, 16})                                                                          \
      EXPECT_EQ(ConvertWith(__isoc23_##name, wide.c_str(), base),                                              \
                ConvertWith(System(__isoc23_##name, "__isoc23_" #name), wide.c_str(), base))                  \
          << #name << "(L\"" << text << "\", " << base << ")";                                              \
  }
  COMPARE_WIDE(wcstol)
  COMPARE_WIDE(wcstoul)
  COMPARE_WIDE(wcstoll)
  COMPARE_WIDE(wcstoull)
#undef COMPARE_WIDE
}

}  // namespace
#endif

#ifdef PYLAUNCH_GLIBC_LACKS___isoc23_vsscanf
#include <stdlib.h>

int C23VsscanfWithoutGlibc(const char *input, const char *format, va_list arguments);
int C23VfscanfWithoutGlibc(FILE *stream, const char *format, va_list arguments);
extern "C" {
int __isoc23_sscanf(const char *, const char *, ...) noexcept;
int __isoc23_fscanf(FILE *, const char *, ...) noexcept;
int __isoc23_scanf(const char *, ...) noexcept;
int __isoc23_vscanf(const char *, va_list) noexcept;
}

namespace {

using Vsscanf = int (*)(const char *, const char *, va_list);
using Vfscanf = int (*)(FILE *, const char *, va_list);

// A scan of the input by the format; allocated has bit k set when the k-th
// number target receives a string that the scan allocates (%m).
struct ScanCase {
  std::string input, format;
  unsigned allocated = 0;
};

// The targets are four numbers, a string and a number, in that order;
// formats store each number as long long (ll) unless they say less.
std::vector<ScanCase> ScanCases() {
  std::vector<ScanCase> cases = {
      {"0b101", "%lli"}, {"0b101", "%llb"}, {"101", "%llb"}, {"-0b11 0x1f 017 9", "%lli %lli %lli %lli"},
      {"0b12", "%lli%lli"}, {"0b", "%lli%s"}, {"0bz", "%lli%s"}, {"  0b1:0b10", "%lli:%lli"},
      {"12:34", "%llx:%llx"}, {"7 abc 0b1", "%lli %*s %lli"}, {"0b1111", "%2lli%lli"}, {"0b1111", "%3lli%lli"},
      {"0b1 word 5", "%lli %llb %lli"}, {"", "%lli"}, {"   ", "%lli"}, {"x", "%lli"},
      {"1 2", "%lli %% %lli"}, {"1 % 2", "%lli %% %lli"}, {"0b101", "%hhi"}, {"0b11111111111", "%hi"},
      {"-0b1", "%i"}, {"0b1 rest", "%lli %n"}, {"5 six", "%lli %lli"}, {"5 six", "%lli %5s"},
      {"10 0b10", "%llb %llb"}, {"2", "%llb"}, {"0x", "%lli%s"}, {"0xg", "%lli%s"},
      {"-0b", "%lli"}, {"12 34", "%lli %lln %lli"}, {"0b11 x", "%lli%hhn %s"}, {"+0b11", "%llb"},
      {"1 2 3 4 word 6", "%lli %lli %lli %lli %15s %lli"},
      // Strings the scanner allocates, before and after a binary number.
      {"word 0b11", "%ms %lli", 1}, {"abc 0b11", "%m[a-z] %lli", 1}, {"0b11 word", "%lli %ms", 2},
      {"0b11", "%ms %lli", 1},
      // Argument positions, also beside directives without one.
      {"0b1 0b10", "%2$lli %1$lli"}, {"0b1 7 0b11", "%3$lli %1$lli %2$lli"}, {"0b1 0b10", "%1$lli %lli"},
      {"0b1 x", "%2$lli %5$15s"},
      // Flags, widths and length modifiers the C99 scanner has too.
      {"0b101", "%'lli"}, {"1234 0b1", "%'lli %Ii"}, {"0b101", "%Illi"}, {"0b11", "%*lli%lli"},
      {"0b11 0b1", "%*lli %lli"}, {"0b1111111111", "%hhb %hb"}, {"0b10 11", "%zi %jb"}, {"0b11", "%mi"},
      {"0b11 5", "%mli %lli"}, {"0b11 5", "%hli %lli"}, {"-0b10", "%3lli%lli"}, {"-0b10", "%4lli%lli"},
      {"+0bz", "%2lli%s"}, {"0B1", "%1lli%s"}, {"08", "%lli%lli"}, {"-x", "%llb%s"}, {"0x11", "%llb%s"},
      {"0bb1", "%lli%s"}, {"b1", "%llb"}, {"0b", "%llb"}, {"-0b1", "%llb"},
      // Saturation, with ERANGE.
      {"0b" + std::string(65, '1'), "%lli"}, {"-0b1" + std::string(63, '0'), "%lli"},
      {"-0b1" + std::string(62, '0') + "1", "%lli"}, {"0b" + std::string(65, '1'), "%llb"},
      {"-0b" + std::string(64, '1'), "%llb"}, {"0b" + std::string(40, '1'), "%i"},
      // Fields longer than any buffer, and the conversion after them.
      {std::string(101, '1') + " 0b1", "%lli %lli"}, {"0b" + std::string(99, '0') + "1 2", "%lli %lli"},
      {std::string(100, '0') + "7 8", "%lli%lli"}, {"0b" + std::string(99, '1') + "0b1", "%lli%lli"},
      {std::string(98, '0') + "101 0b1", "%llb %lli"}, {std::string(101, ' ') + "0b1", "%lli"},
      {"0b111 9", "%101lli %lli"},
      // Long literal text, matched and not.
      {std::string(128, 'x') + "0b11", std::string(128, 'x') + "%lli"},
      {std::string(300, 'x') + "0b11 0b1", std::string(300, 'x') + "%lli " + std::string(20, ' ') + "%lli"},
      {std::string(127, 'x') + "y0b11", std::string(128, 'x') + "%lli"},
      {"0b11" + std::string(200, 'z'), "%lli" + std::string(200, 'z') + "%n"},
      // Where the input ends: before the first conversion, and after one.
      {"5", "%*lli %lli"}, {"1 ", "%lli %lli"}, {"1 0b", "%lli %lli"}, {"abc", "abc%lli"}, {"ab", "abc%lli"},
      {"0b1", "%lli x"}, {"0b1 ", "%lli "}, {"", "%n%lli"}, {" ", " %lli"}, {"0b1", "%lli%n"},
      // Scansets with brackets in them, %c, %% and %n beside binary numbers.
      {"]a 0b1", "%15[]a] %lli"}, {"b] 0b1", "%15[^]] %*c %lli"}, {"0b1%0b10", "%lli%%%lli"},
      {"0b1 % 0b10", "%lli %% %lli"}, {"0b1 z", "%lli %c%lln"}, {"%0b1", "%*%%lli"}, {"0b1", "%lli%"},
      {"0b1 abc", "%lli %15[abc"}, {"0b1 2", "%lli %lli %lli"}, {"1.5 0b1", "%*g %lli"}, {"0b1", "%llk"},
  };
  return cases;
}

// Scans input by format (variable arguments in arguments) with the
// scanner context says, and adds to *rest what it left of the input.
using Scanner = int (*)(void *context, const char *input, const char *format, va_list arguments, std::string *rest);

int Call(Scanner scanner, void *context, std::string *rest, const char *input, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = scanner(context, input, format, arguments, rest);
  va_end(arguments);
  return result;
}

// Returns what scanner made of the case, with eight targets of each kind
// filled with a marker first, errno and (for streams) the input left, as
// one printable line.
std::string Scanned(Scanner scanner, void *context, const ScanCase &c) {
  unsigned long long numbers[8];
  char strings[8][16];
  memset(numbers, 0xA5, sizeof numbers);
  memset(strings, 'X', sizeof strings);
  for (auto &s : strings) s[15] = '\0';
  std::string rest;
  errno = 0;
  int result = Call(scanner, context, &rest, c.input.c_str(), c.format.c_str(), &numbers[0], &numbers[1], &numbers[2],
                    &numbers[3], strings[0], &numbers[4]);
  std::string line = std::to_string(result) + " (" + strerror(errno) + ")";
  unsigned long long marker;
  memset(&marker, 0xA5, sizeof marker);
  for (int i = 0; i < 8; i++) {
    if ((c.allocated >> i & 1) != 0 && numbers[i] != marker) {
      char *allocated = reinterpret_cast<char *>(numbers[i]);
      line += allocated == nullptr ? " null" : " \"" + std::string(allocated) + "\"";
      free(allocated);
    } else {
      line += " " + std::to_string(numbers[i]);
    }
  }
  line += std::string(" ") + strings[0];
  if (!rest.empty()) line += " left \"" + rest + "\"";
  return line;
}

int ScanString(void *scan, const char *input, const char *format, va_list arguments, std::string *) {
  return reinterpret_cast<Vsscanf>(scan)(input, format, arguments);
}

// A stream scanner, and whether its stream is unbuffered, which makes
// every character given back go to the stream's backup area.
struct StreamScan {
  Vfscanf scan;
  bool unbuffered;
};

// Scans a stream that reads input from a pipe; *rest is what it left, and
// "<eof>" when the stream saw the input's end.
int ScanStream(void *context, const char *input, const char *format, va_list arguments, std::string *rest) {
  const StreamScan *how = static_cast<const StreamScan *>(context);
  int ends[2];
  if (pipe(ends) != 0) return -100;
  size_t length = strlen(input);
  if (write(ends[1], input, length) != static_cast<ssize_t>(length)) return -101;
  close(ends[1]);
  FILE *stream = fdopen(ends[0], "r");
  if (how->unbuffered) setvbuf(stream, nullptr, _IONBF, 0);
  int saved = errno;
  int result = how->scan(stream, format, arguments);
  int error = errno;
  *rest = feof(stream) ? "<eof>" : "";
  for (int c; (c = getc(stream)) != EOF;) *rest += static_cast<char>(c);
  fclose(stream);
  errno = error != 0 ? error : saved;
  return result;
}

// The stand-ins against glibc's own C23 scanner, on each case: the
// results, what each target received, errno and, for streams, the input
// left behind (characters given back, buffered and not).
TEST(GlibcCompatC23, ScannersReadAsTheSystemDoes) {
  auto string_system = System(vsscanf, "__isoc23_vsscanf");
  auto stream_system = System(vfscanf, "__isoc23_vfscanf");
  for (const ScanCase &c : ScanCases()) {
    EXPECT_EQ(Scanned(ScanString, reinterpret_cast<void *>(Vsscanf{C23VsscanfWithoutGlibc}), c),
              Scanned(ScanString, reinterpret_cast<void *>(Vsscanf{string_system}), c))
        << "sscanf(\"" << c.input << "\", \"" << c.format << "\")";
    for (bool unbuffered : {false, true}) {
      StreamScan ours = {C23VfscanfWithoutGlibc, unbuffered}, theirs = {stream_system, unbuffered};
      EXPECT_EQ(Scanned(ScanStream, &ours, c), Scanned(ScanStream, &theirs, c))
          << "fscanf(\"" << c.input << "\", \"" << c.format << "\")" << (unbuffered ? " unbuffered" : "");
    }
  }
}

// Every member of the family passes its arguments on: the exported ones go
// to the running glibc's scanner here, the stand-ins to the pieces above.
TEST(GlibcCompatC23, EveryScannerOfTheFamilyPassesItsArgumentsOn) {
  long long a = 0, b = 0;
  EXPECT_EQ(__isoc23_sscanf("0b11 0b101", "%lli %llb", &a, &b), 2);
  EXPECT_EQ(a + b * 10, 53);
  StreamScan buffered = {C23VfscanfWithoutGlibc, false};
  std::string rest;
  a = b = 0;
  EXPECT_EQ(Call(ScanStream, &buffered, &rest, "0b11 0b101 tail", "%lli %lli", &a, &b), 2);
  EXPECT_EQ(a + b * 10, 53);
  EXPECT_EQ(rest, " tail");

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const char text[] = "0b1 2 0b11 4 0b101 6";
  ASSERT_EQ(write(ends[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(ends[1]);
  FILE *stream = fdopen(ends[0], "r");
  FILE *saved_stdin = stdin;
  stdin = stream;
  long long c = 0, d = 0, e = 0, f = 0;
  a = b = 0;
  EXPECT_EQ(__isoc23_fscanf(stream, "%lli %lli", &a, &b), 2);
  EXPECT_EQ(__isoc23_scanf("%lli %lli", &c, &d), 2);
  auto scan_stdin = [](const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = __isoc23_vscanf(format, arguments);
    va_end(arguments);
    return result;
  };
  EXPECT_EQ(scan_stdin("%lli %lli", &e, &f), 2);
  stdin = saved_stdin;
  fclose(stream);
  EXPECT_EQ((std::vector<long long>{a, b, c, d, e, f}), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_arc4random_buf
TEST(GlibcCompatNewer, Arc4randomBufFillsTheWholeBuffer) {
  // Each byte of two fills of a page differs somewhere, and no long run of
  // bytes stays untouched.
  unsigned char first[4096], second[4096];
  memset(first, 0, sizeof first);
  memset(second, 0, sizeof second);
  arc4random_buf(first, sizeof first);
  arc4random_buf(second, sizeof second);
  EXPECT_NE(memcmp(first, second, sizeof first), 0);
  int zeros = 0;
  for (unsigned char c : first) zeros += c == 0;
  EXPECT_LT(zeros, 64);
  arc4random_buf(first, 0);
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS_statx
TEST_F(GlibcCompat, StatxAsTheSystemsOwn) {
  auto real = System(statx, "statx");
  for (std::string name : {"file", "link", "missing", ""}) {
    for (int flags : {0, AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH}) {
      struct statx ours = {}, theirs = {};
      EXPECT_EQ(Observe([&] { return statx(dirfd_, name.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &ours); }),
                Observe([&] { return real(dirfd_, name.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &theirs); }))
          << name << " " << flags;
      EXPECT_EQ(ours.stx_mask, theirs.stx_mask) << name;
      EXPECT_EQ(ours.stx_ino, theirs.stx_ino) << name;
      EXPECT_EQ(ours.stx_size, theirs.stx_size) << name;
      EXPECT_EQ(ours.stx_mode, theirs.stx_mode) << name;
    }
  }
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS__dl_find_object
int FindObjectByIteration(void *address, struct dl_find_object *result);

TEST(GlibcCompatNewer, FindObjectAsTheLoadersOwn) {
  auto real = System(_dl_find_object, "_dl_find_object");
  int on_stack = 0;
  void *addresses[] = {reinterpret_cast<void *>(&FindObjectByIteration), reinterpret_cast<void *>(real),
                       dlsym(RTLD_DEFAULT, "printf"), &on_stack, nullptr};
  for (void *address : addresses) {
    struct dl_find_object ours, theirs;
    memset(&ours, 0x5A, sizeof ours);
    memset(&theirs, 0x5A, sizeof theirs);
    int found = real(address, &theirs);
    ASSERT_EQ(FindObjectByIteration(address, &ours), found) << address;
    if (found != 0) continue;
    EXPECT_EQ(ours.dlfo_map_start, theirs.dlfo_map_start) << address;
    EXPECT_EQ(ours.dlfo_map_end, theirs.dlfo_map_end) << address;
    EXPECT_EQ(ours.dlfo_eh_frame, theirs.dlfo_eh_frame) << address;
    EXPECT_EQ(ours.dlfo_link_map, theirs.dlfo_link_map) << address;
  }
}

// The stand-in looks while another thread loads and unloads a library,
// which changes the loader's list under its locks. In a child, so that a
// deadlock between the two ends as a failure: the alarm kills it.
TEST(GlibcCompatNewer, FindObjectWhileAnotherThreadLoadsAndUnloads) {
  auto real = System(_dl_find_object, "_dl_find_object");
  const int seconds = 3;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(seconds + 10);
    std::atomic<bool> stop{false};
    std::atomic<long> loads{0};
    std::thread loader([&] {
      while (!stop.load()) {
        void *handle = dlopen(UNLOADABLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) _exit(3);
        dlclose(handle);
        loads++;
      }
    });
    void *addresses[] = {reinterpret_cast<void *>(&FindObjectByIteration), reinterpret_cast<void *>(real),
                         dlsym(RTLD_DEFAULT, "printf")};
    int mismatches = 0;
    long finds = 0;
    for (time_t end = time(nullptr) + seconds; time(nullptr) < end;) {
      for (void *address : addresses) {
        struct dl_find_object ours, theirs;
        if (FindObjectByIteration(address, &ours) != 0 || real(address, &theirs) != 0 ||
            ours.dlfo_map_start != theirs.dlfo_map_start || ours.dlfo_map_end != theirs.dlfo_map_end ||
            ours.dlfo_eh_frame != theirs.dlfo_eh_frame || ours.dlfo_link_map != theirs.dlfo_link_map)
          mismatches++;
        finds++;
      }
    }
    stop = true;
    loader.join();
    _exit(mismatches != 0 ? 1 : loads == 0 || finds == 0 ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status)
                                    << (WTERMSIG(status) == SIGALRM ? ": the two threads deadlocked" : "");
  // 1: an answer differed from the loader's own; 2: a thread never got to
  // run; 3: the library did not load.
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
#endif

#if defined(PYLAUNCH_GLIBC_LACKS___issignaling) && defined(PYLAUNCH_GLIBC_LACKS___issignalingf) && \
    defined(PYLAUNCH_GLIBC_LACKS___issignalingl) && defined(PYLAUNCH_GLIBC_LACKS___issignalingf128)
extern "C" int __issignaling(double) noexcept;
extern "C" int __issignalingf(float) noexcept;
extern "C" int __issignalingl(long double) noexcept;
// Under its own name: math.h may declare the symbol for _Float128, which a
// newer C++ compiler holds distinct from __float128.
extern "C" int IssignalingF128(__float128) noexcept __asm__("__issignalingf128");

namespace {

// Returns the value whose bytes are those given, the low ones first.
template <typename Value>
Value FromBytes(const std::vector<unsigned char> &bytes) {
  Value value{};
  memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
  return value;
}

// Returns the little-endian bytes of high:low, size of them.
std::vector<unsigned char> Bytes(uint64_t high, uint64_t low, size_t size) {
  std::vector<unsigned char> bytes(16);
  memcpy(bytes.data(), &low, 8);
  memcpy(bytes.data() + 8, &high, 8);
  bytes.resize(size);
  return bytes;
}

}  // namespace

// Each format's zeros, infinities, quiet and signaling NaNs with and without
// payload, and for the x87 format the pseudo-NaNs and unnormals that only
// its explicit top bit allows, classified as libm's own does.
TEST(GlibcCompatNewer, IssignalingAsLibms) {
  auto real = System(__issignaling, "__issignaling");
  for (uint64_t bits : {0x0ULL, 0x8000000000000000ULL, 0x3FF0000000000000ULL, 0x7FF0000000000000ULL,
                        0xFFF0000000000000ULL, 0x7FF8000000000000ULL, 0xFFF8000000000000ULL, 0x7FF8000000000001ULL,
                        0x7FF0000000000001ULL, 0xFFF0000000000001ULL, 0x7FF4000000000000ULL, 0x7FF7FFFFFFFFFFFFULL,
                        0x7FFFFFFFFFFFFFFFULL, 0x0000000000000001ULL}) {
    double x = FromBytes<double>(Bytes(0, bits, 8));
    EXPECT_EQ(__issignaling(x), real(x)) << std::hex << bits;
  }
  auto real_f = System(__issignalingf, "__issignalingf");
  for (uint32_t bits : {0x0U, 0x80000000U, 0x7F800000U, 0xFF800000U, 0x7FC00000U, 0xFFC00000U, 0x7F800001U,
                        0xFF800001U, 0x7FA00000U, 0x7FBFFFFFU, 0x7FFFFFFFU, 0x00000001U}) {
    float x = FromBytes<float>(Bytes(0, bits, 4));
    EXPECT_EQ(__issignalingf(x), real_f(x)) << std::hex << bits;
  }
  auto real_l = System(__issignalingl, "__issignalingl");
  // Sign and exponent, then the significand with its explicit top bit.
  for (uint64_t exponent : {0x0ULL, 0x7FFFULL, 0xFFFFULL, 0x3FFFULL}) {
    for (uint64_t significand : {0x0ULL, 0x8000000000000000ULL, 0xC000000000000000ULL, 0x8000000000000001ULL,
                                 0xA000000000000000ULL, 0x4000000000000000ULL, 0x0000000000000001ULL,
                                 0x7FFFFFFFFFFFFFFFULL, 0xBFFFFFFFFFFFFFFFULL, 0x8000000100000000ULL}) {
      long double x = FromBytes<long double>(Bytes(exponent, significand, 10));
      EXPECT_EQ(__issignalingl(x), real_l(x)) << std::hex << exponent << " " << significand;
    }
  }
  auto real_q = System(IssignalingF128, "__issignalingf128");
  for (uint64_t high : {0x0ULL, 0x7FFF000000000000ULL, 0xFFFF000000000000ULL, 0x7FFF800000000000ULL,
                        0x7FFF400000000000ULL, 0x7FFF000000000001ULL, 0x7FFF7FFFFFFFFFFFULL, 0x3FFF000000000000ULL}) {
    for (uint64_t low : {0x0ULL, 0x1ULL, 0x8000000000000000ULL}) {
      __float128 x = FromBytes<__float128>(Bytes(high, low, 16));
      EXPECT_EQ(IssignalingF128(x), real_q(x)) << std::hex << high << " " << low;
    }
  }
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS___signgam
extern "C" int __signgam;
extern "C" int signgam;

// This executable defines both names, as the launcher does: libm's own
// lgamma functions write their sign to its object, under either name, the
// sign that the reentrant ones give.
TEST(GlibcCompatNewer, SigngamHoldsTheSignOfLibmsLgamma) {
  EXPECT_EQ(&signgam, &__signgam);
  auto lgamma_of = System(static_cast<double (*)(double)>(lgamma), "lgamma");
  auto lgammaf_of = System(static_cast<float (*)(float)>(lgammaf), "lgammaf");
  auto lgammal_of = System(static_cast<long double (*)(long double)>(lgammal), "lgammal");
  for (double x : {-0.5, 0.5, -1.5, -2.5, 3.0, -3.25}) {
    int sign = 0;
    lgamma_r(x, &sign);
    for (int which = 0; which < 3; which++) {
      __signgam = 0;
      if (which == 0) lgamma_of(x);
      if (which == 1) lgammaf_of(static_cast<float>(x));
      if (which == 2) lgammal_of(x);
      EXPECT_EQ(__signgam, sign) << x << " " << which;
      EXPECT_EQ(signgam, sign) << x << " " << which;
    }
  }
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS___libc_single_threaded
extern "C" char __libc_single_threaded;

// This executable defines the flag, as the launcher does; a glibc that has
// its own (this one) stores to it as to its own, so the two agree before
// and after the first thread starts, and the C++ library's reference counts
// are atomic from then on.
TEST(GlibcCompatNewer, SingleThreadedAsGlibcs) {
  auto *own = static_cast<char *>(dlvsym(RTLD_NEXT, "__libc_single_threaded", "GLIBC_2.32"));
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, &__libc_single_threaded);
  EXPECT_EQ(__libc_single_threaded, *own);
  std::thread([] {}).join();
  EXPECT_EQ(*own, 0);
  EXPECT_EQ(__libc_single_threaded, 0);
  EXPECT_FALSE(__gnu_cxx::__is_single_threaded());
}
#endif

#if defined(PYLAUNCH_GLIBC_LACKS_arc4random) && defined(PYLAUNCH_GLIBC_LACKS_arc4random_uniform)
extern "C" uint32_t arc4random() noexcept;
extern "C" uint32_t arc4random_uniform(uint32_t) noexcept;
uint32_t RandomWord();
uint32_t RandomBelow(uint32_t upper);

// The stand-ins, through the running glibc's own and without it, and
// glibc's: every bit of a word is random, and the bounded ones give every
// value below the bound and nothing else, 0 for a bound of 0 or 1.
TEST(GlibcCompatNewer, Arc4randomAsGlibcs) {
  using Word = uint32_t (*)();
  for (Word word : {Word{arc4random}, Word{RandomWord}, Word{System(arc4random, "arc4random")}}) {
    uint32_t ones = 0, zeros = 0;
    for (int i = 0; i < 256; i++) {
      uint32_t w = word();
      ones |= w;
      zeros |= ~w;
    }
    EXPECT_EQ(ones, 0xFFFFFFFFU);
    EXPECT_EQ(zeros, 0xFFFFFFFFU);
  }
  using Below = uint32_t (*)(uint32_t);
  for (Below below : {Below{arc4random_uniform}, Below{RandomBelow},
                       Below{System(arc4random_uniform, "arc4random_uniform")}}) {
    EXPECT_EQ(below(0), 0U);
    EXPECT_EQ(below(1), 0U);
    for (uint32_t upper : {2U, 3U, 7U}) {
      std::vector<int> seen(upper);
      for (int i = 0; i < 500; i++) {
        uint32_t v = below(upper);
        ASSERT_LT(v, upper);
        seen[v]++;
      }
      for (uint32_t v = 0; v < upper; v++) EXPECT_GT(seen[v], 0) << v << " below " << upper;
    }
    bool high = false;
    for (int i = 0; i < 64; i++) {
      uint32_t v = below(0x80000001U);
      ASSERT_LT(v, 0x80000001U);
      high = high || v >= 0x40000000U;
    }
    EXPECT_TRUE(high);
  }
}
#endif

#ifdef PYLAUNCH_GLIBC_LACKS___cxa_thread_atexit_impl
int ThreadAtExitWithoutGlibc(void (*destructor)(void *), void *object, void *dso_symbol);
// This executable's own handle, which the compiler passes for its objects.
extern "C" void *__dso_handle;

namespace {

using ThreadAtExit = int (*)(void (*)(void *), void *, void *);

std::mutex ran_lock;
std::string ran;           // the destructors run, in order
ThreadAtExit registering;  // what the destructors register with

void Record(void *name) {
  std::lock_guard<std::mutex> hold(ran_lock);
  ran += static_cast<const char *>(name);
}

// Records "C", registering "D" the while.
void RecordAndRegister(void *name) {
  Record(name);
  registering(Record, const_cast<char *>("D"), &__dso_handle);
}

// Returns the running glibc's own and the stand-in, with their names.
// Runs body in a forked child, which then calls exit; returns what the child
// wrote to the descriptor body is given, and the child's wait status.
std::pair<std::string, int> OutputOfChild(const std::function<void(int)> &body) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(pipe_ends[0]);
    body(pipe_ends[1]);
    exit(0);
  }
  close(pipe_ends[1]);
  std::string got;
  char buffer[8];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return {got, status};
}

std::vector<std::pair<std::string, ThreadAtExit>> ThreadAtExits() {
  auto own = reinterpret_cast<ThreadAtExit>(dlvsym(RTLD_NEXT, "__cxa_thread_atexit_impl", "GLIBC_2.18"));
  if (own == nullptr) throw std::runtime_error("the system has no __cxa_thread_atexit_impl");
  return {{"glibc's", own}, {"the stand-in", ThreadAtExitWithoutGlibc}};
}

}  // namespace

// A thread's destructors run when it ends, the latest first, one registered
// by a destructor included; the main thread's at exit.
TEST(GlibcCompatNewer, ThreadAtExitRunsInReverseAtThreadEnd) {
  for (auto &[name, impl] : ThreadAtExits()) {
    ran.clear();
    registering = impl;
    std::thread([impl] {
      impl(Record, const_cast<char *>("A"), &__dso_handle);
      impl(Record, const_cast<char *>("B"), &__dso_handle);
      impl(RecordAndRegister, const_cast<char *>("C"), &__dso_handle);
      Record(const_cast<char *>("-"));
    }).join();
    EXPECT_EQ(ran, "-CDBA") << name;

    auto [got, status] = OutputOfChild([impl](int out) {
      static int to;
      to = out;
      impl([](void *text) { (void)!write(to, text, 1); }, const_cast<char *>("x"), &__dso_handle);
    });
    EXPECT_EQ(got, "x") << name << ": the main thread's at exit";
  }
}

extern "C" void RunCallingThreadExits();

namespace {
int order_out;  // where a child writes the order its exit ran things in
void WriteOrder(void *text) { (void)!write(order_out, text, 1); }
void WriteAtExit() { WriteOrder(const_cast<char *>("A")); }
}  // namespace

// At exit the main thread's destructors (T) run before an atexit callback
// registered after its object (A) with glibc's own; with the stand-in that
// holds where the start-up code runs them as main returns, and exit called
// directly runs them after the callback.
TEST(GlibcCompatNewer, ThreadAtExitBeforeLaterAtexitCallbacks) {
  auto implementations = ThreadAtExits();
  struct Case {
    size_t implementation;
    bool main_returns;
    const char *expected;
  };
  for (const Case &c : {Case{0, false, "TA"}, Case{0, true, "TA"}, Case{1, true, "TA"}, Case{1, false, "AT"}}) {
    auto &[name, impl] = implementations[c.implementation];
    auto [got, status] = OutputOfChild([impl, &c](int out) {
      order_out = out;
      impl(WriteOrder, const_cast<char *>("T"), &__dso_handle);
      atexit(WriteAtExit);
      if (c.main_returns) RunCallingThreadExits();
    });
    EXPECT_EQ(got, c.expected) << name << (c.main_returns ? ", main returning" : ", exit called");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
  }
}

// The library that holds the object stays loaded, although closed, until
// the thread that registered its destructor ends.
TEST(GlibcCompatNewer, ThreadAtExitKeepsTheLibraryLoaded) {
  for (auto &[name, impl] : ThreadAtExits()) {
    void *handle = dlopen(UNLOADABLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    void *inside = dlsym(handle, "fixture_exp");
    ASSERT_NE(inside, nullptr);
    std::mutex step;
    std::condition_variable turn;
    int stage = 0;
    ran.clear();
    std::thread thread([&] {
      impl(Record, const_cast<char *>("A"), inside);
      std::unique_lock<std::mutex> hold(step);
      stage = 1;
      turn.notify_all();
      turn.wait(hold, [&] { return stage == 2; });
    });
    {
      std::unique_lock<std::mutex> hold(step);
      turn.wait(hold, [&] { return stage == 1; });
    }
    dlclose(handle);
    void *still = dlopen(UNLOADABLE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr) << name << ": unloaded while a thread had a destructor of it";
    if (still != nullptr) dlclose(still);
    {
      std::lock_guard<std::mutex> hold(step);
      stage = 2;
    }
    turn.notify_all();
    thread.join();
    EXPECT_EQ(ran, "A") << name;
    // Then glibc's unloads it at the next dlclose of anything, the stand-in
    // at once; either may.
  }
}
#endif
