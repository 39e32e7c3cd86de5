#pragma once
// When to try the server again, and when to say so. Pure: the random source
// and the clock come from the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace zd::ws {

using Seconds = std::chrono::duration<double>;

// The waits between attempts. After a connection that was up ends, the first
// attempt comes after 0.5 to 1.5 s, spread uniformly, so that a fleet does
// not come back in one instant. Each further failure in a row doubles the
// range the wait is drawn from (0 to 2, 4, 8, ... s: full jitter) up to
// 30 s. A connection that gets up starts it over.
class ReconnectSchedule {
 public:
  static constexpr Seconds cap{30};

  // The wait before the next attempt, after one that failed (`was_up`
  // false) or after a connection that was up ended (true).
  template <class Random>
  Seconds next(bool was_up, Random& random) {
    if (was_up) failures_ = 0;
    ++failures_;
    if (failures_ == 1) return Seconds(std::uniform_real_distribution<double>(0.5, 1.5)(random));
    return Seconds(std::uniform_real_distribution<double>(0.0, upper_bound(failures_).count())(random));
  }

  // The longest wait after the n-th attempt in a row (n >= 2): 2, 4, 8, 16,
  // then 30 s.
  static Seconds upper_bound(unsigned attempt);

  unsigned failures() const { return failures_; }

 private:
  unsigned failures_ = 0;
};

// Which failures are logged: the first of a run, a different error, and then
// one line a minute with the number of attempts since the last line.
class FailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds repeat_after{60};

  // The text to log for this failure, or nothing. `line` is the failure's
  // own line; a repeat gets the count appended.
  std::optional<std::string> on_failure(const std::string& error, const std::string& line, Clock::time_point now);

  // A connection got up: the next failure is the first of a run.
  void on_success();

 private:
  std::optional<std::string> last_error_;
  Clock::time_point last_line_{};
  unsigned unreported_ = 0;
};

}  // namespace zd::ws
