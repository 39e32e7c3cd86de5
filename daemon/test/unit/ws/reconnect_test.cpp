#include "ws/reconnect.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zd::ws {
namespace {

using namespace std::chrono_literals;

// Many draws of each wait in a run of failures, checked against the range it
// must come from.
TEST(ReconnectSchedule, FirstWaitThenDoublingWithFullJitterUpToTheCap) {
  const struct {
    unsigned attempt;  // 1: the wait after a connection that was up ended
    double low, high;
  } ranges[] = {{1, 0.5, 1.5}, {2, 0, 2}, {3, 0, 4}, {4, 0, 8}, {5, 0, 16}, {6, 0, 30}, {7, 0, 30}, {40, 0, 30}};
  std::mt19937 random(7);
  for (const auto& r : ranges) {
    double least = 1e9, most = 0, sum = 0;
    const int draws = 2000;
    for (int i = 0; i < draws; ++i) {
      ReconnectSchedule schedule;
      Seconds wait = schedule.next(true, random);
      for (unsigned a = 2; a <= r.attempt; ++a) wait = schedule.next(false, random);
      least = std::min(least, wait.count());
      most = std::max(most, wait.count());
      sum += wait.count();
    }
    EXPECT_GE(least, r.low) << r.attempt;
    EXPECT_LE(most, r.high) << r.attempt;
    // Spread over the whole range, not bunched at one end.
    EXPECT_NEAR(sum / draws, (r.low + r.high) / 2, (r.high - r.low) * 0.05) << r.attempt;
    EXPECT_LT(least, r.low + (r.high - r.low) * 0.05) << r.attempt;
    EXPECT_GT(most, r.high - (r.high - r.low) * 0.05) << r.attempt;
  }
}

TEST(ReconnectSchedule, AConnectionThatGetsUpStartsItOver) {
  std::mt19937 random(1);
  ReconnectSchedule schedule;
  for (int i = 0; i < 10; ++i) (void)schedule.next(false, random);
  EXPECT_EQ(schedule.failures(), 10u);
  const Seconds wait = schedule.next(true, random);
  EXPECT_EQ(schedule.failures(), 1u);
  EXPECT_GE(wait, 0.5s);
  EXPECT_LE(wait, 1.5s);
}

TEST(FailureLog, TheFirstOfARunThenOneLineAMinuteWithTheCount) {
  using Clock = FailureLog::Clock;
  const Clock::time_point t0{};
  FailureLog log;
  EXPECT_EQ(log.on_failure("refused", "line", t0), "line");
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(log.on_failure("refused", "line", t0 + i * 10s)) << i;
  EXPECT_EQ(log.on_failure("refused", "line", t0 + 60s), "line (6 failed attempts since the last line)");
  EXPECT_FALSE(log.on_failure("refused", "line", t0 + 70s));
  // Another error is said at once.
  EXPECT_EQ(log.on_failure("timed out", "other", t0 + 71s), "other");
  // After a connection that got up, the same error is news again.
  log.on_success();
  EXPECT_EQ(log.on_failure("timed out", "other", t0 + 72s), "other");
}

}  // namespace
}  // namespace zd::ws
