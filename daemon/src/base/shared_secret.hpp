#pragma once
// A secret several threads share: the device's credential, which a command
// replaces and the link reads at each connection. Never logged.

#include <mutex>
#include <optional>
#include <string>

namespace zd {

class SharedSecret {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

}  // namespace zd
