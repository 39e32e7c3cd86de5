#pragma once
// The app the device shows, and the thread that looks after it. Starting an
// app stops the one before (with everything it started), applies the saved
// display settings again, starts the new one and saves it as the app to start
// after a restart of the daemon. Starts run in the order they were asked
// for on one thread of their own; a start not yet begun when a newer one is
// asked for never begins (the newest wins at once). With supervision, an app
// that ends by itself, or cannot be started, is started again after a wait.
//
// The slot (which app runs, since when) is read by the state report and the
// screen watch.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "data/commands.hpp"

namespace zd {

// Whether an app that ends by itself is started again (ZENDRIK_APP_RESTART).
// A restart goes the way of a start (settings applied again, the same
// environment, the slot updated); the waits between restarts double from
// `first_wait` to `longest_wait`, and a run of `healthy_run` starts them
// over. After `max_restarts` restarts in a row whose runs were all shorter,
// the app stays down until the next start. A start that fails counts as such
// a short run. A stop asked for by a later start is never followed by a
// restart.
struct AppSupervision {
  enum class Policy { never, on_failure, always };
  Policy policy = Policy::never;
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds longest_wait{60000};
  std::chrono::milliseconds healthy_run{60000};
  unsigned max_restarts = 10;
};

class RunningApp {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RunningApp(AppSupervision supervision = {});
  // Stops the app and the thread (the daemon itself never gets here).
  ~RunningApp();
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  // Asks for `app` to be shown from now on, and returns at once: the app
  // thread stops the running app and starts this one. Fails only when there
  // is no thread for it.
  Result<void> start(data::App app);

  // Stops the app and everything it started, and returns once they are gone
  // (at most about `bound` later). No restart follows; a later start works
  // as usual.
  void stop(std::chrono::milliseconds bound = std::chrono::seconds(10));

  // The name of the app that runs; nothing when none does.
  std::optional<std::string> app_name() const;

  // When the app that runs was started; nothing when none runs.
  std::optional<Clock::time_point> running_since() const;

  // How many times supervision started an app again since the daemon began.
  unsigned restarts() const { return restarts_.load(); }

 private:
  struct Slot {
    std::string app;
    Clock::time_point since;
  };
  struct Requests {
    std::optional<data::App> start;  // the newest start not yet begun
    unsigned stops = 0;              // stops asked for
    unsigned stops_done = 0;
    bool quit = false;
  };

  Result<void> ensure_thread();
  void wake();
  void run();

  const AppSupervision supervision_;
  std::atomic<unsigned> restarts_{0};

  mutable std::shared_mutex slot_mutex_;
  std::optional<Slot> slot_;

  std::mutex mutex_;  // guards requests_ and thread_
  std::condition_variable stopped_;
  Requests requests_;
  UniqueFd wake_fd_;  // an eventfd the thread waits on
  std::thread thread_;

  friend class AppThread;
};

}  // namespace zd
