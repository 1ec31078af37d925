// Helpers shared by the tests: temporary trees and running a program with an
// exact argument vector and environment.
#pragma once

#include <string>
#include <vector>

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  std::string command;  // printable form of what was run, for failure messages
};

struct RunOptions {
  std::string cwd;                  // empty: the current directory
  std::string stdout_path;          // non-empty: stdout goes to this file instead
  bool close_standard_streams = false;  // start with descriptors 0, 1 and 2 closed
  std::string signal_after;         // once stdout holds this text, send signal_number
  int signal_number = 0;
  int timeout_seconds = 60;
  std::string input;                // written to standard input, which then ends
  int uid = -1;                     // non-negative: run as this user and group, without other groups
  bool from_memory = false;         // run a copy of file held in memory, which the kernel names no path for
};

// Runs file with exactly argv (argv[0] included, and possibly absent when argv
// is empty) and exactly env, and collects its output. The program runs in a
// process group of its own, which is killed once the program has ended or
// its time is up, so that nothing it started outlives the run.
RunResult RunProgram(const std::string &file, const std::vector<std::string> &argv,
                     const std::vector<std::string> &env, const RunOptions &options = {});

// Returns env with the packager's bytecode cache for the test run added
// where env sets none: the tests assemble the same standard library many
// times, and compile it once.
std::vector<std::string> AssemblerEnvironment(std::vector<std::string> env);

// A fresh directory below $TMPDIR (or /tmp), removed with RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string &path);

void MakeDirs(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes, int mode = 0644);
std::string ReadFile(const std::string &path);
void CopyFile(const std::string &from, const std::string &to, int mode);
void Symlink(const std::string &target, const std::string &link);
std::string RealPath(const std::string &path);
