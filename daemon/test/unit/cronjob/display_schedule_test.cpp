#include "cronjob/display_schedule.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cronjob/jobs.hpp"

namespace zd::cron {
namespace {

using namespace std::chrono;

// A local time from "YYYY-MM-DD HH:MM".
date::local_seconds local(const std::string& text) {
  std::istringstream in(text);
  date::local_seconds t;
  in >> date::parse("%F %R", t);
  EXPECT_FALSE(in.fail()) << text;
  return t;
}

std::string text_of(date::local_seconds t) { return date::format("%a %F %R", t); }

TEST(DisplaySchedule, ReadsDaysAndHours) {
  EXPECT_TRUE(DisplaySchedule::parse("Mon-Fri 07:00-19:00; Sat 09:00-13:00"));
  EXPECT_TRUE(DisplaySchedule::parse("mon,wed 08:00-12:00,13:00-17:30;sun 00:00-24:00;"));
  EXPECT_TRUE(DisplaySchedule::parse("Fri-Mon 20:00-02:00"));
  const std::pair<const char*, const char*> bad[] = {
      {"Mon-Fry 07:00-19:00", "'Mon-Fry' names no days (Mon, Tue, Wed, Thu, Fri, Sat, Sun, or a range Mon-Fri)"},
      {"Mon 7:00-19:00", "'7:00-19:00' is no interval of hours (07:00-19:00, or 20:00-02:00 past midnight)"},
      {"Mon 07:00-25:00", "'07:00-25:00' is no interval of hours (07:00-19:00, or 20:00-02:00 past midnight)"},
      {"Mon 07:00-07:00", "'07:00-07:00' is no interval of hours (07:00-19:00, or 20:00-02:00 past midnight)"},
      {"Mon 07:00-00:-1", "'07:00-00:-1' is no interval of hours (07:00-19:00, or 20:00-02:00 past midnight)"},
      {"Mon --1:00-07:00", "'--1:00-07:00' is no interval of hours (07:00-19:00, or 20:00-02:00 past midnight)"},
      {"Mon-Fri", "'Mon-Fri' has no hours (Mon-Fri 07:00-19:00)"},
      {" ; ", "it names no days and hours (Mon-Fri 07:00-19:00; Sat 09:00-13:00)"},
  };
  for (const auto& [text, error] : bad) {
    const auto got = DisplaySchedule::parse(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, error);
  }
}

// 2026-12-14 is a Monday.
TEST(DisplaySchedule, OnAtTimes) {
  const auto s = *DisplaySchedule::parse("Mon-Fri 07:00-19:00; Sat 09:00-13:00; Fri 20:00-02:00");
  const std::pair<const char*, bool> cases[] = {
      {"2026-12-14 06:59", false}, {"2026-12-14 07:00", true},  {"2026-12-14 18:59", true},
      {"2026-12-14 19:00", false}, {"2026-12-18 19:30", false}, {"2026-12-18 20:00", true},
      {"2026-12-19 01:59", true},  {"2026-12-19 02:00", false}, {"2026-12-19 09:00", true},
      {"2026-12-19 13:00", false}, {"2026-12-20 12:00", false},  // Sunday is not named: off
  };
  for (const auto& [when, on] : cases) EXPECT_EQ(s.on_at(local(when)), on) << when;
}

// Every change in one week, in order: the boundaries the job waits for.
TEST(DisplaySchedule, EveryBoundaryOfAWeek) {
  const auto s = *DisplaySchedule::parse("Mon-Fri 07:00-12:00,12:00-19:00; Sat 09:00-13:00; Fri 20:00-02:00");
  std::vector<std::string> changes;
  auto t = local("2026-12-14 00:00");
  while (const auto next = s.next_change(t)) {
    if (*next >= local("2026-12-21 00:00")) break;
    changes.push_back(text_of(*next) + (s.on_at(*next) ? " on" : " off"));
    t = *next;
  }
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "Mon 2026-12-14 07:00 on", "Mon 2026-12-14 19:00 off",  // 12:00 joins two intervals: no change
                         "Tue 2026-12-15 07:00 on", "Tue 2026-12-15 19:00 off", "Wed 2026-12-16 07:00 on",
                         "Wed 2026-12-16 19:00 off", "Thu 2026-12-17 07:00 on", "Thu 2026-12-17 19:00 off",
                         "Fri 2026-12-18 07:00 on", "Fri 2026-12-18 19:00 off", "Fri 2026-12-18 20:00 on",
                         "Sat 2026-12-19 02:00 off", "Sat 2026-12-19 09:00 on", "Sat 2026-12-19 13:00 off"}));
  EXPECT_FALSE(DisplaySchedule::parse("Mon-Sun 00:00-24:00")->next_change(t)) << "always on: no change";
}

// The schedule is in local time; the clock changes on the last Sundays of
// March and October in Europe/Zagreb.
TEST(DisplaySchedule, InstantsOnDaysTheClockChanges) {
  const auto* zagreb = date::locate_zone("Europe/Zagreb");
  auto utc = [&](const char* text) { return date::format("%F %R", instant_of(local(text), zagreb)); };
  EXPECT_EQ(utc("2026-03-29 07:00"), "2026-03-29 05:00");  // summer time: UTC+2
  EXPECT_EQ(utc("2026-03-28 07:00"), "2026-03-28 06:00");  // winter time: UTC+1
  EXPECT_EQ(utc("2026-03-29 02:30"), "2026-03-29 01:00");  // skipped: the moment the skip ends
  EXPECT_EQ(utc("2026-10-25 02:30"), "2026-10-25 00:30");  // shown twice: the first
  EXPECT_EQ(utc("2026-10-25 07:00"), "2026-10-25 06:00");
}

// The job: switched once at start to what the schedule says, then at each
// change, on a clock of the test's own; a clock set back switches at once to
// what the new time says (a step forward reaches the change at once anyway).
TEST(DisplayScheduleJob, SwitchesAtStartAtEachChangeAndWhenTheClockIsSetBack) {
  const auto* zagreb = date::locate_zone("Europe/Zagreb");
  const auto s = *DisplaySchedule::parse("Mon 07:00-19:00");
  const auto monday = date::sys_days(date::year(2026) / 12 / 14);  // in Zagreb UTC+1
  const struct {
    const char* name;
    date::sys_seconds start;
    std::optional<date::sys_seconds> set_back_to;  // after the first sleep past this start
    std::vector<std::pair<bool, std::string>> switched;
  } cases[] = {
      {"a week", monday + hours(5) + minutes(59) + seconds(30), std::nullopt,
       {{false, "2026-12-14 06:59:30"},
        {true, "2026-12-14 07:00:00"},
        {false, "2026-12-14 19:00:00"},
        {true, "2026-12-21 07:00:00"},
        {false, "2026-12-21 19:00:00"}}},
      {"set back into the hours", monday + hours(19), monday + hours(9),
       {{false, "2026-12-14 20:00:00"},
        {true, "2026-12-14 10:00:10"},
        {false, "2026-12-14 19:00:00"},
        {true, "2026-12-21 07:00:00"},
        {false, "2026-12-21 19:00:00"}}},
  };
  for (const auto& c : cases) {
    auto now = c.start;
    bool stepped = false;
    std::vector<std::pair<bool, std::string>> switched;
    Clock clock{[&] { return system_clock::time_point(now); },
                [&](seconds d) {
                  now += d;
                  if (c.set_back_to && !stepped) {
                    now = *c.set_back_to + d;
                    stepped = true;
                  }
                  // A week is enough to see the job go round.
                  return now <= date::sys_days(date::year(2026) / 12 / 22);
                }};
    display_schedule_job(
        s, zagreb, [&](bool on) { switched.emplace_back(on, date::format("%F %T", zagreb->to_local(now))); }, clock);
    EXPECT_EQ(switched, c.switched) << c.name;
  }
}

}  // namespace
}  // namespace zd::cron
