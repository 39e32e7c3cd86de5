#include "command/running_app.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "command/app_process.hpp"
#include "command/reapply.hpp"
#include "command/settings.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;
using Clock = RunningApp::Clock;

// Output is drained at most this often: an app that writes without pause
// then costs little (its pipe holds a megabyte meanwhile).
constexpr auto drain_batch = 20ms;
// Without a descriptor that says when the app ends, it is looked at this often.
constexpr auto look_without_end_fd = 1s;
// Orphans the daemon adopted are reaped at least this often.
constexpr auto reap_period = 10s;

bool restarts_after(AppSupervision::Policy policy, int status) {
  switch (policy) {
    case AppSupervision::Policy::never: return false;
    case AppSupervision::Policy::always: return true;
    case AppSupervision::Policy::on_failure: return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  return false;
}

}  // namespace

// What the app thread alone keeps.
class AppThread {
 public:
  explicit AppThread(RunningApp& owner) : owner_(owner), supervision_(owner.supervision_) {}

  void run() {
    become_subreaper();
    while (true) {
      RunningApp::Requests asked;
      {
        std::lock_guard lock(owner_.mutex_);
        asked.start = std::exchange(owner_.requests_.start, std::nullopt);
        asked.stops = owner_.requests_.stops;
        asked.quit = owner_.requests_.quit;
      }
      if (asked.quit) {
        stop_app();
        return;
      }
      if (asked.stops != stops_done_) {
        stop_app();
        stops_done_ = asked.stops;
        std::lock_guard lock(owner_.mutex_);
        owner_.requests_.stops_done = stops_done_;
        owner_.stopped_.notify_all();
        continue;
      }
      if (asked.start) {
        // The server's choice: a pending restart of the old app is dropped.
        restart_at_.reset();
        quick_restarts_ = 0;
        begin(std::move(*asked.start));
        continue;
      }
      if (process_) {
        if (const auto status = process_->poll_end()) {
          ended(*status);
          continue;
        }
      }
      if (restart_at_ && Clock::now() >= *restart_at_) {
        restart_at_.reset();
        ++owner_.restarts_;
        begin(*app_);
        continue;
      }
      reap_adopted_children();
      wait();
    }
  }

 private:
  bool newer_start_asked() {
    std::lock_guard lock(owner_.mutex_);
    return owner_.requests_.start.has_value() || owner_.requests_.quit || owner_.requests_.stops != stops_done_;
  }

  void set_slot(std::optional<RunningApp::Slot> slot) {
    std::unique_lock lock(owner_.slot_mutex_);
    owner_.slot_ = std::move(slot);
  }

  // Stops the app in the slot, and whatever an earlier app left running.
  void stop_app() {
    restart_at_.reset();
    if (!process_) return;
    const auto name = owner_.app_name();
    if (name) log::warn(log::target::command, "Kill {}", *name);
    process_.reset();  // stops it
    if (name) log::info(log::target::command, "Received kill");
    set_slot(std::nullopt);
  }

  // One start: the previous app stopped, the saved settings applied again,
  // the process started and saved as the app to start next time.
  void begin(data::App app) {
    stop_app();
    app_ = std::move(app);
    // A newer start asked for meanwhile takes this one's place.
    if (newer_start_asked()) return;
    reapply_saved_settings(log::target::command, "on run app");
    if (newer_start_asked()) return;
    started_at_ = Clock::now();
    auto started = AppProcess::spawn(*app_);
    if (!started) {
      log::error(log::target::command, "Cannot start {} ({}): {}", app_->app, app_->exe, started.error().message);
      supervise("it could not be started: " + started.error().message, true);
      return;
    }
    process_.emplace(std::move(*started));
    set_slot(RunningApp::Slot{app_->app, started_at_});
    next_drain_ = Clock::now();
    if (auto saved = write_config(settings_file::app_config, *app_); !saved) {
      log::error(log::target::command, "Cannot save {}: {}", settings_file::app_config, saved.error().message);
    }
  }

  // The app's first process ended by itself. What it left running stays until
  // the next start (a launcher's browser, say), which ends it.
  void ended(int status) {
    log::info(log::target::command, "Process exited with {}", describe_status(status));
    set_slot(std::nullopt);
    supervise("it ended with " + describe_status(status), restarts_after(supervision_.policy, status));
  }

  // Plans the next start of the same app when supervision asks for one.
  void supervise(const std::string& why, bool wanted) {
    if (supervision_.policy == AppSupervision::Policy::never || !wanted) return;
    if (Clock::now() - started_at_ >= supervision_.healthy_run) {
      quick_restarts_ = 0;
      wait_ = supervision_.first_wait;
    } else if (quick_restarts_ == 0) {
      wait_ = supervision_.first_wait;
    }
    if (quick_restarts_ >= supervision_.max_restarts) {
      log::error(log::target::command,
                 "{} ended {} times in a row within {} of its start; it stays down until the next set_app", app_->app,
                 quick_restarts_ + 1, text::duration_text(supervision_.healthy_run));
      return;
    }
    log::info(log::target::command, "Restarting {} in {}: {}", app_->app, text::duration_text(wait_), why);
    restart_at_ = Clock::now() + wait_;
    ++quick_restarts_;
    wait_ = std::min(wait_ * 2, supervision_.longest_wait);
  }

  // Until something may need doing: a request, the app's end or output, a
  // restart that is due.
  void wait() {
    auto until = Clock::now() + reap_period;
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {owner_.wake_fd_.get(), POLLIN, 0};
    if (process_) {
      if (process_->end_fd() >= 0) {
        fds[n++] = {process_->end_fd(), POLLIN, 0};
      } else if (process_->pid() > 0) {
        until = std::min(until, Clock::now() + look_without_end_fd);
      }
      if (process_->output_fd() >= 0) {
        if (Clock::now() >= next_drain_) {
          fds[n++] = {process_->output_fd(), POLLIN, 0};
        } else {
          until = std::min(until, next_drain_);
        }
      }
    }
    if (restart_at_) until = std::min(until, *restart_at_);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int got = ::poll(fds, n, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
    if (got <= 0) return;
    if (fds[0].revents) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t taken = ::read(owner_.wake_fd_.get(), &count, sizeof count);
    }
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents && process_ && fds[i].fd == process_->output_fd()) {
        process_->drain_output();
        next_drain_ = Clock::now() + drain_batch;
      }
    }
  }

  RunningApp& owner_;
  const AppSupervision supervision_;
  unsigned stops_done_ = 0;

  std::optional<data::App> app_;          // the app of the last start
  std::optional<AppProcess> process_;     // its process, until the next start
  Clock::time_point started_at_{};
  Clock::time_point next_drain_{};
  std::optional<Clock::time_point> restart_at_;
  unsigned quick_restarts_ = 0;           // in a row, each after a run shorter than a healthy one
  std::chrono::milliseconds wait_{0};
};

RunningApp::RunningApp(AppSupervision supervision) : supervision_(supervision) {}

RunningApp::~RunningApp() {
  {
    std::lock_guard lock(mutex_);
    requests_.quit = true;
    if (!thread_.joinable()) return;
  }
  wake();
  thread_.join();
}

Result<void> RunningApp::ensure_thread() {
  // Called with mutex_ held.
  if (thread_.joinable()) return {};
  if (!wake_fd_) {
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_) return fail("Cannot start a thread for the app: " + os_error_text(errno));
  }
  try {
    thread_ = std::thread([this] { AppThread(*this).run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("Cannot start a thread for the app: ") + e.what());
  }
  return {};
}

void RunningApp::wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, which wakes the thread all the same.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
}

Result<void> RunningApp::start(data::App app) {
  {
    std::lock_guard lock(mutex_);
    ZD_CHECK(ensure_thread());
    requests_.start = std::move(app);
  }
  wake();
  return {};
}

void RunningApp::stop(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return;  // nothing was ever started
  requests_.start.reset();
  const unsigned mine = ++requests_.stops;
  wake();
  stopped_.wait_for(lock, bound, [&] { return requests_.stops_done >= mine; });
}

std::optional<std::string> RunningApp::app_name() const {
  std::shared_lock lock(slot_mutex_);
  if (!slot_) return std::nullopt;
  return slot_->app;
}

std::optional<Clock::time_point> RunningApp::running_since() const {
  std::shared_lock lock(slot_mutex_);
  if (!slot_) return std::nullopt;
  return slot_->since;
}

}  // namespace zd
