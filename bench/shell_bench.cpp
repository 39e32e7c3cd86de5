// The shell runner against the least any runner must do: posix_spawn of
// `sh -c true` with both output pipes polled until they close.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/shell.hpp"

// Passed to posix_spawnp, so the child runs with this process's own environment.
extern char** environ;

namespace {

void bare_posix_spawn(benchmark::State& state) {
  // The floor: both pipes go onto the child's output and error by dup2, which clears close-on-exec
  // on the copies; the parent closes its write ends so that reads see end of file once the child
  // exits.
  for (auto _ : state) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char sh[] = "sh", c[] = "-c", script[] = "true";
    char* argv[] = {sh, c, script, nullptr};
    pid_t pid = 0;
    ::posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
      ::poll(fds, 2, -1);
      for (auto& f : fds) {
        // A read of 0 or less closes that end and sets it to -1, which poll ignores, until both
        // ends are closed.
        if (f.fd >= 0 && f.revents && ::read(f.fd, buf, sizeof buf) <= 0) {
          ::close(f.fd);
          f.fd = -1;
          --open_count;
        }
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
// Wall time, since most of the work happens in the child, where this process's CPU time would not
// count it.
BENCHMARK(bare_posix_spawn)->UseRealTime();

void run_shell_true(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zd::run_shell("true"));
}
BENCHMARK(run_shell_true)->UseRealTime();

}  // namespace
