#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/system.hpp"

extern char** environ;

namespace zd {
namespace {

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// argv/envp arrays that point into strings owned elsewhere.
std::vector<char*> c_array(const std::vector<std::string>& items, const std::string* first) {
  std::vector<char*> out;
  out.reserve(items.size() + 2);
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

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

}  // namespace

Result<pid_t> spawn_process(const SpawnOptions& spec) {
  if (holds_nul(spec.program)) return fail("the program name holds a NUL byte");
  for (const auto& a : spec.args) {
    if (holds_nul(a)) return fail("an argument holds a NUL byte and cannot be passed to a program");
  }
  if (spec.env) {
    for (const auto& e : *spec.env) {
      if (holds_nul(e)) return fail("an environment entry holds a NUL byte and cannot be passed to a program");
    }
  }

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
    if (targets[target] >= 0) posix_spawn_file_actions_adddup2(&actions, targets[target], target);
  }
  // Nothing of the daemon beyond 0, 1 and 2: sockets, pipes, files.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t none, all_default;
  sigemptyset(&none);
  sigfillset(&all_default);
  sigdelset(&all_default, SIGKILL);
  sigdelset(&all_default, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  const auto argv = c_array(spec.args, &spec.program);
  std::vector<char*> envp;
  if (spec.env) envp = c_array(*spec.env, nullptr);
  char* const* env = spec.env ? envp.data() : environ;

  pid_t pid = 0;
  const int err = spec.search_path ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), env)
                                   : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), env);
  if (err != 0) return fail(os_error_text(err));
  return pid;
}

Result<int> wait_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return status;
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
  return fmt::format("unknown wait status {:#x}", status);
}

}  // namespace zd
