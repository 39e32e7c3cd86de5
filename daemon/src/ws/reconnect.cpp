#include "ws/reconnect.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zd::ws {

Seconds ReconnectSchedule::upper_bound(unsigned attempt) {
  return std::min(cap, Seconds(std::ldexp(1.0, static_cast<int>(std::clamp(attempt, 2u, 32u) - 1))));
}

std::optional<std::string> FailureLog::on_failure(const std::string& error, const std::string& line,
                                                  Clock::time_point now) {
  if (last_error_ != error) {
    last_error_ = error;
    last_line_ = now;
    unreported_ = 0;
    return line;
  }
  ++unreported_;
  if (now - last_line_ < repeat_after) return std::nullopt;
  const unsigned attempts = unreported_;
  unreported_ = 0;
  last_line_ = now;
  return fmt::format("{} ({} failed attempts since the last line)", line, attempts);
}

void FailureLog::on_success() {
  last_error_.reset();
  unreported_ = 0;
}

}  // namespace zd::ws
