/*
 * Starts programs with posix_spawn, giving each child an empty signal mask, default signal actions
 * and only the descriptors chosen for 0, 1 and 2. A process-wide set under one mutex records the
 * children started here. The wait functions drop a pid from it once the child is reaped or is no
 * longer a child, and leave_to_reap marks a pid for later reaping. Once become_subreaper has run,
 * orphaned descendants are adopted by this process. reap_adopted_children and end_leftovers use
 * the set to tell adopted children from started ones, then kill and reap the adopted ones.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <sys/prctl.h>

#include "base/proc.hpp"
#include "base/system.hpp"

// The daemon's own environment, passed on when the options give none.
extern char** environ;

namespace zd {
namespace {

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// argv/envp arrays that point into strings owned elsewhere.
std::vector<char*> c_array(const std::vector<std::string>& items, const std::string* first) {
  // The pointers are valid only while `items` and `first` live unchanged. The room is for `first`
  // plus the terminating null that execve-style calls require.
  std::vector<char*> out;
  out.reserve(items.size() + 2);
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Returns nullptr for signals not listed, so describe_status then prints the number alone.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

// The children spawn_process started and nobody has reaped yet. Held while a
// child is spawned, so that an adopted child is never mistaken for one of
// them (nor reaped under its owner's feet).
struct StartedHere {
  std::mutex mutex;
  std::set<pid_t> pids;
  // Only leave_to_reap inserts here, and only pids still in `pids`; every erase removes a pid from
  // both sets, so `left` stays a subset of `pids`.
  std::set<pid_t> left;  // of those, the ones whose owner left them to be reaped later
};
StartedHere& started_here() {
  // A function-local static is built on first use, and C++ makes that first construction
  // thread-safe.
  static StartedHere s;
  return s;
}

void forget(pid_t pid) {
  std::lock_guard lock(started_here().mutex);
  started_here().pids.erase(pid);
  started_here().left.erase(pid);
}

}  // namespace

Result<pid_t> spawn_process(const SpawnOptions& spec) {
  // c_str() would cut such a string at its first NUL, so the child would get a different text.
  if (holds_nul(spec.program)) return fail("the program name holds a NUL byte");
  for (const auto& a : spec.args) {
    if (holds_nul(a)) return fail("an argument holds a NUL byte and cannot be passed to a program");
  }
  if (spec.env) {
    for (const auto& e : *spec.env) {
      if (holds_nul(e)) return fail("an environment entry holds a NUL byte and cannot be passed to a program");
    }
  }

  // The destructor releases both objects on every return path, the failing ones included.
  struct Attributes {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    Attributes() {
      posix_spawn_file_actions_init(&actions);
      posix_spawnattr_init(&attr);
    }
    ~Attributes() {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
    }
  } a;
  auto& actions = a.actions;
  auto& attr = a.attr;

  const int targets[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    // A descriptor of -1 is left alone, so the child shares the daemon's own.
    if (targets[target] >= 0) posix_spawn_file_actions_adddup2(&actions, targets[target], target);
  }
  // Nothing of the daemon beyond 0, 1 and 2: sockets, pipes, files.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t none, all_default;
  sigemptyset(&none);
  // Every signal is reset to its default action; SIGKILL and SIGSTOP are removed because their
  // action cannot be changed.
  sigfillset(&all_default);
  sigdelset(&all_default, SIGKILL);
  sigdelset(&all_default, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // A group id of 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  const auto argv = c_array(spec.args, &spec.program);
  std::vector<char*> envp;
  if (spec.env) envp = c_array(*spec.env, nullptr);
  char* const* env = spec.env ? envp.data() : environ;

  pid_t pid = 0;
  // The lock is held from before the spawn until the pid is recorded. Otherwise
  // reap_adopted_children or end_leftovers could see the new child in between and take it for an
  // adopted one.
  std::lock_guard lock(started_here().mutex);
  const int err = spec.search_path ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), env)
                                   : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), env);
  // posix_spawn returns its error number rather than setting errno.
  if (err != 0) return fail(os_error_text(err));
  started_here().pids.insert(pid);
  return pid;
}

Result<int> wait_process(pid_t pid) {
  int status = 0;
  // Retries when interrupted by a signal; ECHILD means the pid is not, or no longer, a child of
  // this process, so it is dropped from the set.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      const int err = errno;
      if (err == ECHILD) forget(pid);
      return fail(os_error_text(err));
    }
  }
  forget(pid);
  return status;
}

Result<std::optional<int>> try_wait_process(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int err = errno;
    if (err == ECHILD) forget(pid);
    return fail(os_error_text(err));
  }
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (got != pid) return std::optional<int>();
  forget(pid);
  return std::optional<int>(status);
}

void reap_killed(pid_t pid) {
  // Up to 100 tries 10 ms apart, about a second. It stops early on a wait error or once a status
  // arrives.
  for (int i = 0; i < 100; ++i) {
    if (auto ended = try_wait_process(pid); !ended || *ended) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  leave_to_reap(pid);
}

void leave_to_reap(pid_t pid) {
  std::lock_guard lock(started_here().mutex);
  // A pid already reaped, or never started here, is ignored.
  if (started_here().pids.contains(pid)) started_here().left.insert(pid);
}

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void reap_adopted_children() {
  // The lock is held throughout, so no child can be spawned and recorded while the scan runs.
  std::lock_guard lock(started_here().mutex);
  auto& here = started_here();
  for (auto it = here.left.begin(); it != here.left.end();) {
    int status = 0;
    const pid_t got = ::waitpid(*it, &status, WNOHANG);
    // ECHILD means the child was already reaped elsewhere, so it is forgotten as well.
    if (got == *it || (got < 0 && errno == ECHILD)) {
      here.pids.erase(*it);
      it = here.left.erase(it);
    } else {
      ++it;
    }
  }
  while (true) {
    // Which child has ended, without reaping it: one started here is left to
    // its owner (and, while it waits, hides the others until the next call).
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (started_here().pids.contains(info.si_pid)) return;
    int status = 0;
    ::waitpid(info.si_pid, &status, WNOHANG);
  }
}

void end_leftovers(pid_t group, std::chrono::milliseconds bound) {
  // Groups 0 and 1 are never targeted.
  if (group <= 1) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const pid_t self = ::getpid();
  while (true) {
    const auto table = read_process_table();
    std::vector<pid_t> targets;
    {
      std::lock_guard lock(started_here().mutex);
      for (const auto& p : table) {
        // A zombie has already ended and only awaits reaping, so killing it is pointless; this
        // process itself is never a target.
        if (p.state == 'Z' || p.pid == self) continue;
        // A child of this process that spawn_process did not record can only be an adopted one.
        const bool adopted = p.ppid == self && !started_here().pids.contains(p.pid);
        if (p.pgid == group || adopted) {
          targets.push_back(p.pid);
          if (adopted) {
            // Its descendants come from the same snapshot, so processes it started are killed too.
            for (pid_t below : descendants(p.pid, table)) targets.push_back(below);
          }
        }
      }
    }
    for (pid_t pid : targets) ::kill(pid, SIGKILL);
    reap_adopted_children();
    // Each pass rescans, because a killed process may have started others before it died. The
    // deadline is checked only after a full pass, so even a zero `bound` kills once.
    if (targets.empty() || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string out = fmt::format("signal: {}", sig);
    if (const char* name = signal_name(sig)) out += fmt::format(" ({})", name);
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  // Statuses that are neither an exit nor a signal death, such as a stop, fall here, printed in
  // hex.
  return fmt::format("unknown wait status {:#x}", status);
}

}  // namespace zd
