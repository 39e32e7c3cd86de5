#pragma once
// The slot that names the app the daemon started, with the sending end of
// that app's stop channel. Shared by the dispatch, the state reports and the
// app threads under a readers-writer lock.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace zd {

// Carries stop requests to an app's watcher: room for 10, receiving never
// waits. Sending fails once the watcher is gone.
class StopChannel {
 public:
  static constexpr int capacity = 10;

  // Waits while the channel is full; false when the receiver is gone.
  bool send() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || queued_ < capacity; });
    if (closed_) return false;
    ++queued_;
    return true;
  }
  bool try_receive() {
    std::lock_guard lock(mutex_);
    if (queued_ == 0) return false;
    --queued_;
    room_.notify_one();
    return true;
  }
  // The receiver is gone.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  int queued_ = 0;
  bool closed_ = false;
};

struct RunningAppEntry {
  std::string app;
  std::shared_ptr<StopChannel> stop;
  std::uint64_t start = 0;  // which start put it there
};

struct RunningApp {
  mutable std::shared_mutex mutex;
  std::optional<RunningAppEntry> entry;

  std::optional<std::string> app_name() const {
    std::shared_lock lock(mutex);
    if (!entry) return std::nullopt;
    return entry->app;
  }
};

}  // namespace zd
