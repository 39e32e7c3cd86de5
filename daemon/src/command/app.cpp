#include "command/app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <optional>
#include <thread>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/system.hpp"
#include "base/utf8.hpp"
#include "command/context.hpp"
#include "command/reapply.hpp"
#include "command/settings.hpp"

extern char** environ;

namespace zd {
namespace {

using namespace std::chrono_literals;
constexpr auto& target = log::target::command;

// How long a start waits, after asking the previous app's watcher to stop
// it, before it goes on: the watcher looks once a second.
constexpr auto stop_wait = 3s;

// Starts run one after another in the order set_app was called, so that each
// start stops the app of the start before it and the newest start ends up in
// the slot: every started app stays reachable for a stop.
class StartQueue {
 public:
  std::uint64_t take_ticket() { return next_.fetch_add(1); }
  // The ticket right after `last`, when nobody took one since: a restart of
  // an app whose start held `last` never overtakes a newer set_app.
  std::optional<std::uint64_t> take_ticket_after(std::uint64_t last) {
    std::uint64_t expected = last + 1;
    if (next_.compare_exchange_strong(expected, last + 2)) return last + 1;
    return std::nullopt;
  }
  bool started_after(std::uint64_t ticket) const { return next_.load() > ticket + 1; }
  void wait_turn(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  void done() {
    std::lock_guard lock(mutex_);
    ++serving_;
    turn_.notify_all();
  }

 private:
  std::atomic<std::uint64_t> next_{0};
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t serving_ = 0;
};

StartQueue& starts() {
  static StartQueue q;
  return q;
}

std::mutex supervision_mutex;
AppSupervision supervision_config;

AppSupervision supervision() {
  std::lock_guard lock(supervision_mutex);
  return supervision_config;
}

// How an app ended: by itself (with its wait status), or told to stop.
struct AppEnd {
  bool by_itself = false;
  int status = 0;
};

// The daemon's environment with `name` set to `value`.
void set_variable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (auto& entry : env) {
    if (entry.starts_with(prefix)) {
      entry = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

std::vector<std::string> app_environment(const data::App& app) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (auto vars = read_config<data::AppVars>(settings_file::app_vars)) {
    set_variable(env, "CAMERA", vars->camera);
    set_variable(env, "KIOSK_URL", vars->kiosk_url);
  }
  for (const auto& [name, value] : app.env) set_variable(env, name, value);
  return env;
}

// Discards what the app writes, for up to `period`; the pipe is closed once
// the app closes its end. The bytes go from the pipe to the null device
// inside the kernel, and the pipe is drained at most every `batch`, so an
// app that writes without pause costs little; with a pipe of a megabyte it
// may write 50 MB/s before it has to wait for the next drain.
constexpr auto batch = 20ms;
constexpr int pipe_bytes = 1 << 20;

void drain_for(UniqueFd& fd, const UniqueFd& null_out, std::chrono::milliseconds period) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  std::array<char, 65536> buf;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (!fd) {
      std::this_thread::sleep_for(left);
      return;
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    while (true) {
      ssize_t got = -1;
      if (null_out) got = ::splice(fd.get(), nullptr, null_out.get(), nullptr, pipe_bytes, SPLICE_F_NONBLOCK);
      if (got < 0 && errno != EAGAIN && errno != EINTR) got = ::read(fd.get(), buf.data(), buf.size());
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        fd.reset();
        break;
      }
      if (got < 0) break;  // drained for now
    }
    std::this_thread::sleep_for(std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(batch)));
  }
}

// Watches the app (the leader of its own process group) until it exits or is
// told to stop; a stop kills the whole group, so helpers and children that
// the app started go with it.
AppEnd watch(pid_t pid, UniqueFd output, std::shared_ptr<StopChannel> stop, std::shared_ptr<RunningApp> running_app,
             std::uint64_t start) {
  const UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  bool reaped = false;
  AppEnd end;
  while (true) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      reaped = true;
      end = {true, status};
      log::info(target, "Process exited with {}", describe_status(status));
      std::unique_lock lock(running_app->mutex);
      // A later start may have put its own app in the slot meanwhile.
      if (running_app->entry && running_app->entry->start == start) running_app->entry.reset();
      break;
    }
    if (got < 0 && errno != EINTR) log::error(target, "Error occuered while checking process status {}", os_error_text(errno));
    if (stop->try_receive()) {
      log::info(target, "Received kill");
      break;
    }
    drain_for(output, null_out, 1s);
  }
  stop->close();
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    (void)wait_process(pid);  // only reaps: the process was just killed
  }
  return end;
}

// Stops the app in the slot: the start of the stopped app, if there was one.
std::optional<std::uint64_t> stop_previous(RunningApp& running_app) {
  std::shared_lock lock(running_app.mutex);
  if (!running_app.entry) return std::nullopt;
  if (running_app.entry->stop->send()) {
    log::warn(target, "Kill {}", running_app.entry->app);
  } else {
    log::error(target, "Cannot kill {}", running_app.entry->app);
  }
  // Still holding the slot, give the old watcher (one look a second) time
  // to end its process.
  std::this_thread::sleep_for(stop_wait);
  return running_app.entry->start;
}

struct Started {
  pid_t pid;
  UniqueFd output;
};

Result<Started> start_process(const data::App& app) {
  const UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail(os_error_text(errno));
  ZD_TRY(output, make_pipe());
  SpawnOptions options;
  options.program = app.exe;
  options.search_path = true;
  options.args = app.args;
  options.env = app_environment(app);
  options.stdin_fd = null_fd.get();
  options.stdout_fd = output.write.get();
  options.stderr_fd = null_fd.get();
  options.new_process_group = true;
  ZD_TRY(pid, spawn_process(options));
  // Never let a full pipe hold the watcher up.
  const int read_end = output.read.get();
  ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);
  ::fcntl(read_end, F_SETPIPE_SZ, pipe_bytes);
  return Started{pid, std::move(output.read)};
}

// One start of the app, in the turn of `ticket`: stops the previous app,
// applies the saved settings again, starts the process and watches it. How
// it ended, or nothing when it could not be started.
std::optional<AppEnd> start_and_watch(const data::App& app, const std::shared_ptr<RunningApp>& running_app,
                                      std::uint64_t ticket) {
  starts().wait_turn(ticket);
  // The next start waits for this one: let it go however this one ends.
  struct Turn {
    bool held = true;
    void end() {
      if (held) starts().done();
      held = false;
    }
    ~Turn() { end(); }
  } turn;
  const auto stopped = stop_previous(*running_app);
  reapply_saved_settings(target, "on run app");

  auto started = start_process(app);
  if (!started) {
    log::error(target, "Cannot start {} ({}): {}", app.app, app.exe, started.error().message);
    // The app stopped above no longer runs: do not go on naming it.
    if (stopped) {
      std::unique_lock lock(running_app->mutex);
      if (running_app->entry && running_app->entry->start == *stopped) running_app->entry.reset();
    }
    return std::nullopt;
  }
  auto stop = std::make_shared<StopChannel>();
  {
    std::unique_lock lock(running_app->mutex);
    running_app->entry = RunningAppEntry{app.app, stop, ticket};
  }
  turn.end();
  if (auto saved = write_config(settings_file::app_config, app); !saved) {
    log::error(target, "Cannot save {}: {}", settings_file::app_config, saved.error().message);
  }
  // The app stays watched whether or not it could be saved.
  return watch(started->pid, std::move(started->output), stop, running_app, ticket);
}

bool restarts_after(AppSupervision::Policy policy, int status) {
  switch (policy) {
    case AppSupervision::Policy::never: return false;
    case AppSupervision::Policy::always: return true;
    case AppSupervision::Policy::on_failure: return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  return false;
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The app thread: for the life of the app process, and of its restarts when
// supervision asks for them. A stop sent by a later start ends it.
void run_app(data::App app, std::shared_ptr<RunningApp> running_app, std::future<std::uint64_t> ticket_handed) {
  std::uint64_t ticket = ticket_handed.get();
  unsigned quick_restarts = 0;  // in a row, each after a run shorter than a healthy one
  std::chrono::milliseconds wait{0};
  while (true) {
    const auto started_at = std::chrono::steady_clock::now();
    const auto end = start_and_watch(app, running_app, ticket);
    if (!end || !end->by_itself) return;
    const AppSupervision config = supervision();
    if (!restarts_after(config.policy, end->status)) return;
    if (std::chrono::steady_clock::now() - started_at >= config.healthy_run) {
      quick_restarts = 0;
      wait = config.first_wait;
    } else if (quick_restarts == 0) {
      wait = config.first_wait;
    }
    if (quick_restarts >= config.max_restarts) {
      log::error(target, "{} ended {} times in a row within {} of its start; it stays down until the next set_app",
                 app.app, quick_restarts + 1, seconds_text(config.healthy_run));
      return;
    }
    log::info(target, "Restarting {} in {}: it ended with {}", app.app, seconds_text(wait), describe_status(end->status));
    // A set_app meanwhile takes over: this app is not started again.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (starts().started_after(ticket)) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          100ms, deadline - std::chrono::steady_clock::now()));
    }
    const auto next = starts().take_ticket_after(ticket);
    if (!next) return;
    ticket = *next;
    ++quick_restarts;
    wait = std::min(wait * 2, config.longest_wait);
  }
}

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Whether the app can be started at all, checked before anything changes:
// a start that cannot succeed must not stop the app that runs.
Result<void> check_startable(const data::App& app) {
  bool nul = holds_nul(app.app) || holds_nul(app.exe);
  for (const auto& a : app.args) nul = nul || holds_nul(a);
  for (const auto& [name, value] : app.env) nul = nul || holds_nul(name) || holds_nul(value);
  if (nul) return fail("The app holds a NUL byte, which cannot be passed to a program");
  struct stat st {};
  if (::stat(app.exe.c_str(), &st) != 0) return fail("Executable does not exist");
  // A name without a slash is looked up on the search path when it starts.
  if (app.exe.find('/') == std::string::npos) return {};
  if (S_ISDIR(st.st_mode)) return fail("Executable is a directory");
  if (::access(app.exe.c_str(), X_OK) != 0) return fail("Executable cannot be run: " + os_error_text(errno));
  return {};
}

}  // namespace

HandlerResult set_app(const data::App& app, std::shared_ptr<RunningApp> running_app) {
  ZD_CHECK(check_startable(app));
  // The start's turn is taken only once its thread runs: a thread that
  // cannot be started must not hold up every later start.
  std::promise<std::uint64_t> ticket;
  auto handed = ticket.get_future();
  try {
    std::thread(run_app, app, std::move(running_app), std::move(handed)).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("Cannot start a thread for the app: ") + e.what());
  }
  ticket.set_value(starts().take_ticket());
  return "Running app " + app.app + " " + utf8_lossy(app.exe);
}

void supervise_apps(const AppSupervision& config) {
  std::lock_guard lock(supervision_mutex);
  supervision_config = config;
}

Result<AppSupervision::Policy> parse_restart_policy(std::string_view text) {
  if (text == "never") return AppSupervision::Policy::never;
  if (text == "on-failure") return AppSupervision::Policy::on_failure;
  if (text == "always") return AppSupervision::Policy::always;
  return fail("'" + std::string(text) + "' is not one of never, on-failure, always");
}

HandlerResult set_app_vars(const data::AppVars& vars) {
  ZD_CHECK(write_config(settings_file::app_vars, vars));
  return "App vars set";
}

HandlerResult handle(const data::command<"set_app">& c, const CommandContext& context) {
  return set_app(c.params, context.running_app);
}
HandlerResult handle(const data::command<"set_app_vars">& c, const CommandContext&) { return set_app_vars(c.params); }

}  // namespace zd
