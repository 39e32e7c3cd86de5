#include "cronjob/schedule.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include <sstream>

#include "cronjob/jobs.hpp"
#include "support/capture_stderr.hpp"

namespace zd::cron {
namespace {

using namespace std::chrono;

const date::time_zone* zagreb() { return date::locate_zone("Europe/Zagreb"); }

// A UTC instant from "YYYY-MM-DD HH:MM:SS" (seconds may have a fraction).
system_clock::time_point utc(const std::string& text) {
  std::istringstream in(text);
  date::sys_time<milliseconds> t;
  in >> date::parse("%F %T", t);
  EXPECT_FALSE(in.fail()) << text;
  return t;
}

TEST(Schedule, ReadsSevenFields) {
  EXPECT_TRUE(Schedule::parse("0 */5 * * * * *"));
  EXPECT_TRUE(Schedule::parse(" 0  */1 * * * * * "));
  EXPECT_TRUE(Schedule::parse("0,30 1-5/2 9 1 6 0,7 2024-2030"));
  const std::pair<const char*, const char*> bad[] = {
      {"0 */5 * * * *", "a schedule has 7 fields, found 6"},
      {"0 */5 * * * * * *", "a schedule has 7 fields, found 8"},
      {"60 * * * * * *", "invalid seconds field `60`"},
      {"0 */0 * * * * *", "invalid minutes field `*/0`"},
      {"0 * 24 * * * *", "invalid hours field `24`"},
      {"0 * * 0 * * *", "invalid day of month field `0`"},
      {"0 * * * 13 * *", "invalid month field `13`"},
      {"0 * * * * 8 *", "invalid day of week field `8`"},
      {"0 * * * * * 2101", "invalid year field `2101`"},
      {"x * * * * * *", "invalid seconds field `x`"},
      {"0 5-1 * * * * *", "invalid minutes field `5-1`"},
      {"0 1, * * * * *", "invalid minutes field `1,`"},
  };
  for (const auto& [text, message] : bad) {
    auto s = Schedule::parse(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message, message);
  }
}

TEST(Schedule, NextTargetInZagreb) {
  const auto every_minute = *Schedule::parse("0 */1 * * * * *");
  const auto every_five = *Schedule::parse("0 */5 * * * * *");
  const struct {
    const Schedule* schedule;
    const char* now_utc;
    const char* target;  // nullptr: none
  } cases[] = {
      // 12:04:30 CEST -> 12:05:00 CEST
      {&every_five, "2024-05-01 10:04:30", "2024-05-01T12:05:00CEST"},
      // strictly after: a target itself is not the next one
      {&every_five, "2024-05-01 10:05:00", "2024-05-01T12:10:00CEST"},
      {&every_five, "2024-05-01 10:05:00.5", "2024-05-01T12:10:00CEST"},
      {&every_minute, "2024-05-01 10:04:59.9", "2024-05-01T12:05:00CEST"},
      // hour, day and year boundaries
      {&every_five, "2024-05-01 10:55:00", "2024-05-01T13:00:00CEST"},
      {&every_minute, "2024-01-15 22:59:30", "2024-01-16T00:00:00CET"},
      {&every_five, "2024-12-31 22:58:00", "2025-01-01T00:00:00CET"},
      // spring: 02:00-02:59 local does not exist on 2024-03-31
      {&every_minute, "2024-03-31 00:59:30", "2024-03-31T03:00:00CEST"},
      {&every_five, "2024-03-31 00:56:00", "2024-03-31T03:00:00CEST"},
      // autumn: 02:00-02:59 local happens twice on 2024-10-27; each real minute fires once
      {&every_minute, "2024-10-27 00:58:30", "2024-10-27T02:59:00CEST"},
      {&every_minute, "2024-10-27 00:59:30", "2024-10-27T02:00:00CET"},
      {&every_minute, "2024-10-27 01:05:30", "2024-10-27T02:06:00CET"},
      {&every_five, "2024-10-27 00:57:00", "2024-10-27T02:00:00CET"},
      // the schedules run out with the year 2100
      {&every_minute, "2100-12-31 22:58:30", "2100-12-31T23:59:00CET"},
      {&every_minute, "2100-12-31 22:59:00", nullptr},
      {&every_five, "2100-12-31 22:56:00", nullptr},
  };
  for (const auto& c : cases) {
    const auto next = c.schedule->next_after(utc(c.now_utc), zagreb());
    if (!c.target) {
      EXPECT_FALSE(next) << c.now_utc << " gave " << target_text(*next, zagreb());
      continue;
    }
    ASSERT_TRUE(next) << c.now_utc;
    EXPECT_EQ(target_text(*next, zagreb()), c.target) << c.now_utc;
  }
}

TEST(Schedule, EveryRealMinuteOfADaylightSavingDayFiresOnce) {
  const auto every_minute = *Schedule::parse("0 */1 * * * * *");
  for (const char* day : {"2024-03-30 23:00:00", "2024-10-26 22:00:00"}) {
    auto t = utc(day);
    for (int i = 0; i < 24 * 60; ++i) {
      const auto next = every_minute.next_after(t, zagreb());
      ASSERT_TRUE(next);
      EXPECT_EQ(*next - floor<seconds>(t), seconds{60}) << target_text(*next, zagreb());
      t = *next;
    }
  }
}

// A clock that moves only when the job sleeps or works.
struct FakeClock {
  system_clock::time_point now;
  Clock clock() {
    return {[this] { return now; }, [this](seconds d) {
              now += d;
              return true;
            }};
  }
};

TEST(Job, WaitsForTheTargetRunsTheWorkAndEndsWithTheSchedule) {
  test::CaptureStderr log;
  FakeClock fake{utc("2100-12-31 22:54:30")};  // 23:54:30 CET
  std::vector<system_clock::time_point> runs;
  job("screenshot", *Schedule::parse("0 */5 * * * * *"), zagreb(), seconds{10}, [&] { runs.push_back(fake.now); },
      fake.clock());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], utc("2100-12-31 22:55:10"));  // the first poll at least a second past the target
  const std::string text = log.text();
  EXPECT_NE(text.find("INFO  zendrix_daemon::cronjob] Next target for screenshot: 2100-12-31T23:55:00CET\n"), std::string::npos);
  EXPECT_NE(text.find("INFO  zendrix_daemon::cronjob] Target screenshot @ 2100-12-31T23:55:00CET reached\n"), std::string::npos);
  EXPECT_NE(text.find("WARN  zendrix_daemon::cronjob] No more upcoming cron targets for screenshot! Stopping this job.\n"),
            std::string::npos);
}

TEST(Job, TargetsThatPassDuringALongRunAreSkipped) {
  test::CaptureStderr log;
  FakeClock fake{utc("2100-12-31 22:40:30")};  // 23:40:30 CET
  std::vector<system_clock::time_point> runs;
  job("slow", *Schedule::parse("0 */5 * * * * *"), zagreb(), seconds{10},
      [&] {
        runs.push_back(fake.now);
        fake.now += minutes{12};
      },
      fake.clock());
  // 23:45:10 runs until 23:57:10: 23:50 and 23:55 are skipped; then no target is left.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], utc("2100-12-31 22:45:10"));
}

TEST(Job, AClockSetBackStartsOverWithAFreshTarget) {
  test::CaptureStderr log;
  FakeClock fake{utc("2100-12-31 22:54:30")};  // 23:54:30 CET, target 23:55:00
  bool stepped = false;
  Clock clock = fake.clock();
  clock.sleep = [&](seconds d) {
    fake.now += d;
    if (!stepped) fake.now -= hours{1};  // the time service corrects a clock that ran an hour ahead
    stepped = true;
    return true;
  };
  std::vector<system_clock::time_point> runs;
  job("screenshot", *Schedule::parse("0 */5 * * * * *"), zagreb(), seconds{10}, [&] { runs.push_back(fake.now); },
      clock);
  // Not an hour later at 23:55, but at the first target after the new time.
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0], utc("2100-12-31 21:55:10"));
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i] - runs[i - 1], minutes{5});
  EXPECT_NE(log.text().find("Next target for screenshot: 2100-12-31T22:55:00CET\n"), std::string::npos);
}

// Asked to stop (the daemon's end), a job returns from its sleep at once and
// runs nothing more.
TEST(Job, ReturnsWhenAskedToStop) {
  test::CaptureStderr log;
  FakeClock fake{utc("2100-12-31 22:54:30")};
  Clock clock = fake.clock();
  int sleeps = 0;
  clock.sleep = [&](seconds d) {
    fake.now += d;
    return ++sleeps < 2;
  };
  int runs = 0;
  job("screenshot", *Schedule::parse("0 */5 * * * * *"), zagreb(), seconds{10}, [&] { ++runs; }, clock);
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(runs, 0);
  // The real clock's sleep ends at the stop, not when its time is up.
  std::stop_source stop;
  const Clock real = Clock::real(stop.get_token());
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(real.sleep(seconds{3600}));
}

}  // namespace
}  // namespace zd::cron
