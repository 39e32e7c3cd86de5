#pragma once
// Starting programs. Every program the daemon starts inherits only the
// descriptors 0, 1 and 2 (and the ones it is given), the default action of
// every signal and an empty signal mask.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace zd {

struct SpawnOptions {
  std::string program;              // a path, or a name looked up on PATH when `search_path`
  std::vector<std::string> args;    // argv[1..]; argv[0] is `program`
  bool search_path = false;
  std::optional<std::vector<std::string>> env;  // NAME=VALUE entries; the daemon's own when absent
  int stdin_fd = -1;                // -1: the daemon's own
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_process_group = false;   // the child leads a group of its own
};

// The child's pid, or the system's reason why it could not be started
// (including a text that holds a NUL byte, which cannot reach a program).
Result<pid_t> spawn_process(const SpawnOptions& options);

// Waits for the child and returns its raw wait status, or the system's
// reason why it cannot be waited for.
Result<int> wait_process(pid_t pid);

// The system's wording of a wait status: "exit status: 0",
// "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string describe_status(int status);

}  // namespace zd
