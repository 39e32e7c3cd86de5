#pragma once
// The slot that names the app the daemon started. Shared by the dispatch,
// the state reports and the app threads under a readers-writer lock.

#include <optional>
#include <shared_mutex>
#include <string>

namespace zd {

struct RunningAppEntry {
  std::string app;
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
