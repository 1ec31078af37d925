// run_under GLIBC_ROOT ENOSYS_CALLS FILE [ARG...]: runs FILE with exactly the
// arguments ARG... (none at all when there are none) and this process's
// environment, under two optional changes that touch nothing outside it:
// - GLIBC_ROOT (or "-"): a tree holding another glibc's lib/x86_64-linux-gnu,
//   laid over the system's library directory in a private mount namespace,
//   so that FILE and what it loads run against that glibc;
// - ENOSYS_CALLS (or "-"): a comma-separated list of system call names that
//   a seccomp filter answers with ENOSYS, as a kernel without them would.
// Linked statically, so that it needs no library of either glibc itself.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr char kLibraryDir[] = "/lib/x86_64-linux-gnu";

struct Call {
  const char *name;
  unsigned number;
};

// The calls that a kernel older than the one the runtime was built for may lack.
constexpr Call kCalls[] = {
    {"getrandom", SYS_getrandom},   {"memfd_create", SYS_memfd_create}, {"copy_file_range", SYS_copy_file_range},
    {"preadv2", SYS_preadv2},       {"pwritev2", SYS_pwritev2},         {"close_range", SYS_close_range},
    {"statx", SYS_statx},           {"pidfd_open", SYS_pidfd_open},     {"clone3", SYS_clone3},
};

int Fail(const char *what) {
  fprintf(stderr, "run_under: %s: %s\n", what, strerror(errno));
  return 126;
}

// Returns 0 once root's library directory lies over the system's.
int OverlayGlibc(const char *root) {
  char lower[4096];
  int n = snprintf(lower, sizeof lower, "lowerdir=%s%s:%s", root, kLibraryDir, kLibraryDir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof lower) {
    errno = ENAMETOOLONG;
    return Fail("glibc root");
  }
  if (unshare(CLONE_NEWNS) != 0) return Fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("making mounts private");
  if (mount("overlay", kLibraryDir, "overlay", MS_RDONLY, lower) != 0) return Fail("overlay mount");
  return 0;
}

// Returns 0 once the named calls fail with ENOSYS for this process and its children.
int RefuseCalls(char *list) {
  struct sock_filter program[64];
  size_t length = 0;
  program[length++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
  program[length++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  program[length++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  program[length++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
  for (char *name = strtok(list, ","); name != nullptr; name = strtok(nullptr, ",")) {
    const Call *call = nullptr;
    for (const Call &c : kCalls)
      if (strcmp(c.name, name) == 0) call = &c;
    if (call == nullptr) {
      fprintf(stderr, "run_under: unknown system call %s\n", name);
      return 126;
    }
    program[length++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call->number, 0, 1);
    program[length++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  }
  program[length++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  struct sock_fprog filter = {static_cast<unsigned short>(length), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail("no_new_privs");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return Fail("seccomp");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: run_under GLIBC_ROOT|- ENOSYS_CALLS|- FILE [ARG...]\n");
    return 126;
  }
  if (strcmp(argv[1], "-") != 0 && OverlayGlibc(argv[1]) != 0) return 126;
  if (strcmp(argv[2], "-") != 0 && RefuseCalls(argv[2]) != 0) return 126;
  execv(argv[3], argv + 4);
  return Fail(argv[3]);
}
