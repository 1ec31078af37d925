/*
 * Runs programs in child processes and collects their output and exit status, with helpers that
 * build and remove the file trees they run in. RunProgram forks, sets the child up, feeds its
 * input, then gathers both output streams under one deadline before reaping it. Most failures in
 * the calling process become exceptions through Check, while a setup step that fails in the child
 * ends it with a status from 125 to 127. The file helpers build on one another: CopyFile joins
 * ReadFile and WriteFile, and MakeTempDir returns its path through RealPath.
 */
#include "support.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// The message takes its reason from errno, so the condition has to come straight from the call
// that sets it.
void Check(bool ok, const std::string &what) {
  if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}

// The result points into the strings themselves, so they must outlive it and stay unmodified. The
// closing null is the end mark that execve requires.
std::vector<char *> Pointers(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (auto &s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::string Printable(const std::string &s) {
  std::string out = "'";
  for (unsigned char c : s) {
    // A single quote can't be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and reopens: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The size includes the opening quote but not the closing one, so a shortened result has 150 + 3
  // + 150 + 1 = 304 characters.
  if (out.size() > 300) out = out.substr(0, 150) + "..." + out.substr(out.size() - 150);
  return out + "'";
}

}  // namespace

RunResult RunProgram(const std::string &file, const std::vector<std::string> &argv,
                     const std::vector<std::string> &env, const RunOptions &options) {
  RunResult result;
  for (const auto &e : env) result.command += Printable(e) + " ";
  result.command += "exec -a " + (argv.empty() ? std::string("<no argv>") : Printable(argv[0])) + " " + file;
  for (size_t i = 1; i < argv.size(); i++) result.command.append(" ").append(Printable(argv[i]));
  if (options.from_memory) result.command += " (a copy in memory)";
  if (!options.cwd.empty()) result.command = "(cd " + options.cwd + " && " + result.command + ")";

  std::vector<std::string> argv_copy = argv, env_copy = env;
  std::vector<char *> argv_ptrs = Pointers(argv_copy), env_ptrs = Pointers(env_copy);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the new program, while the copies dup2 makes on 0, 1
  // and 2 lack the flag and survive.
  Check(pipe2(in_pipe, O_CLOEXEC) == 0 && pipe2(out_pipe, O_CLOEXEC) == 0 && pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");
  pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    // A process group of its own lets kill(-pid) reach the program's descendants too.
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    if (!options.stdout_path.empty()) {
      int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
    } else {
      dup2(out_pipe[1], 1);
    }
    dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.uid >= 0) {
      gid_t gid = static_cast<gid_t>(options.uid);
      uid_t uid = static_cast<uid_t>(options.uid);
      // Groups and gid go first, because after setuid has given up root the process may no longer
      // change them.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    }
    if (options.close_standard_streams) {
      close(0);
      close(1);
      close(2);
    }
    if (options.from_memory) {
      // /proc/self/exe then reads "/memfd:... (deleted)", a path that leads nowhere.
      int copy = memfd_create("copy", MFD_CLOEXEC);
      int original = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info;
      if (copy < 0 || original < 0 || fstat(original, &info) != 0) _exit(127);
      // sendfile may copy less than asked, so the loop goes on until the whole size is in the
      // copy.
      for (off_t left = info.st_size; left > 0;) {
        ssize_t sent = sendfile(copy, original, nullptr, static_cast<size_t>(left));
        if (sent <= 0) _exit(127);
        left -= sent;
      }
      fexecve(copy, argv_ptrs.data(), env_ptrs.data());
      _exit(127);
    }
    execve(file.c_str(), argv_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  // While the parent holds a write end open, reading that pipe never reports end of file and the
  // loop below would run to its deadline.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  setpgid(pid, pid);  // as the child does, whichever comes first
  if (!options.input.empty()) {
    // The input is small enough for the pipe, so it is written before the
    // output is read; a child that is gone already is no failure here.
    struct sigaction ignore = {}, saved;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    ssize_t written = write(in_pipe[1], options.input.data(), options.input.size());
    sigaction(SIGPIPE, &saved, nullptr);
    Check(written == static_cast<ssize_t>(options.input.size()) || errno == EPIPE, "write to standard input");
  }
  close(in_pipe[1]);

  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool signalled = false;
  // The deadline covers the whole run: output that keeps arriving doesn't extend it.
  time_t deadline = time(nullptr) + options.timeout_seconds;
  while (open_fds > 0) {
    int left = static_cast<int>(deadline - time(nullptr));
    if (left <= 0 || poll(fds, 2, left * 1000) == 0) {
      kill(-pid, SIGKILL);
      result.err += "\n<killed after " + std::to_string(options.timeout_seconds) + " s>";
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        // The search covers all output so far, so a marker split across two reads is still found.
        // The signal goes out once, to the program alone and not its group.
        if (i == 0 && !options.signal_after.empty() && !signalled &&
            result.out.find(options.signal_after) != std::string::npos) {
          kill(pid, options.signal_number);
          signalled = true;
        }
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream drops out while the other is still
        // read.
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  for (auto &fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int wait_status = 0;
  Check(waitpid(pid, &wait_status, 0) == pid, "waitpid");
  // Ends whatever the program left running in its group.
  kill(-pid, SIGKILL);
  // Death by a signal is reported as shells do: SIGKILL, number 9, gives 137.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}

// An entry already present wins, even one with an empty value.
std::vector<std::string> AssemblerEnvironment(std::vector<std::string> env) {
  for (const auto &e : env)
    if (e.rfind("PYLAUNCH_CACHE_DIR=", 0) == 0) return env;
  env.push_back("PYLAUNCH_CACHE_DIR=" PYLAUNCH_TEST_BYTECODE_CACHE);
  return env;
}

std::string MakeTempDir() {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pylaunch-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
  return RealPath(pattern);
}

void RemoveTree(const std::string &path) {
  // FTW_DEPTH visits contents before their directory, which remove needs empty. FTW_PHYS removes
  // symbolic links themselves instead of following them.
  nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

void MakeDirs(const std::string &path) {
  // Starting at 1 skips a leading slash: /a/b makes /a, then /a/b once no slash is left. Existing
  // directories are accepted.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    Check(mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + prefix);
    if (slash == std::string::npos) break;
  }
}

void WriteFile(const std::string &path, const std::string &bytes, int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  Check(fd >= 0, "open " + path);
  Check(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write " + path);
  // open applies the umask and ignores the mode for an existing file, so the exact mode is set
  // here.
  Check(fchmod(fd, static_cast<mode_t>(mode)) == 0, "chmod " + path);
  close(fd);
}

std::string ReadFile(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Check(fd >= 0, "open " + path);
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

void CopyFile(const std::string &from, const std::string &to, int mode) { WriteFile(to, ReadFile(from), mode); }

void Symlink(const std::string &target, const std::string &link) {
  Check(symlink(target.c_str(), link.c_str()) == 0, "symlink " + link);
}

std::string RealPath(const std::string &path) {
  char resolved[PATH_MAX];
  Check(realpath(path.c_str(), resolved) != nullptr, "realpath " + path);
  return resolved;
}
