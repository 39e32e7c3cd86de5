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
  bool new_session = false;         // ... and a session of its own, without a terminal
};

// The child's pid, or the system's reason why it could not be started
// (including a text that holds a NUL byte, which cannot reach a program).
// The child counts as started here until it is reaped through wait_process
// or try_wait_process.
Result<pid_t> spawn_process(const SpawnOptions& options);

// Waits for the child and returns its raw wait status, or the system's
// reason why it cannot be waited for.
Result<int> wait_process(pid_t pid);

// The child's raw wait status when it has ended (it is reaped then);
// nothing while it runs; the system's reason when it cannot be waited for.
Result<std::optional<int>> try_wait_process(pid_t pid);

// Reaps a child that was just sent SIGKILL. A process stuck in the kernel (a
// hung disk or network file system) cannot die until the kernel lets it go:
// after a short wait it is left to be reaped later (leave_to_reap), so the
// caller goes on.
void reap_killed(pid_t pid);

// A child started here that its owner does not wait for (a helper that
// outlives the request that started it): it is never taken for a leftover
// of an app, and reap_adopted_children reaps it once it has ended.
void leave_to_reap(pid_t pid);

// --- what the started programs leave behind --------------------------------
// A program that ends leaves its children to the nearest "subreaper" above
// it, else to init. Once this process is one, what an app started stays
// within reach after the app's first process ended: the leftovers are the
// children this process adopted (as against those spawn_process started).

// Makes this process a subreaper. Called once, before the first app starts.
void become_subreaper();

// Reaps the adopted children that have ended, and the ones left to be
// reaped. Cheap (no /proc scan): worth calling now and then, since nobody
// else waits for them.
void reap_adopted_children();

// Kills the members of process group `group` and every adopted child that
// runs, with every process below each, until none is left or `bound` has
// passed; reaps what it can. What is left over (a process stuck in the
// kernel) is reaped later by reap_adopted_children.
void end_leftovers(pid_t group, std::chrono::milliseconds bound);

// The system's wording of a wait status: "exit status: 0",
// "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string describe_status(int status);

}  // namespace zd
