#pragma once
// Cron schedules of seven fields: second minute hour day-of-month month
// day-of-week year. A field is `*`, a number, a range `a-b`, any of these
// with a step `/n`, or a comma-separated list of them. Day of week: 0 or 7
// is Sunday. Pure: no clock is read here.

#include <array>
#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "base/result.hpp"

namespace zd::cron {

class Schedule {
 public:
  static Result<Schedule> parse(std::string_view expression);

  // The first instant strictly after `t`, to the whole second, whose local
  // time in `zone` matches every field. A local time that the zone skips
  // (the hour lost in spring) is no target; a local time that occurs twice
  // (the hour repeated in autumn) is a target on each occurrence, as every
  // real instant that shows it.
  std::optional<date::sys_seconds> next_after(std::chrono::system_clock::time_point t,
                                               const date::time_zone* zone) const;

  // The first local time at or after `from` that matches.
  std::optional<date::local_seconds> next_local(date::local_seconds from) const;

 private:
  bool matches_day(date::year_month_day ymd) const;

  std::bitset<60> seconds_, minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;      // 1..31
  std::bitset<13> months_;    // 1..12
  std::bitset<7> weekdays_;   // 0 = Sunday
  std::bitset<131> years_;    // 1970..2100
};

inline constexpr int first_year = 1970;
inline constexpr int last_year = 2100;

// "2024-05-01T12:05:00CEST": local time and the zone's abbreviation.
std::string target_text(date::sys_seconds target, const date::time_zone* zone);

}  // namespace zd::cron
