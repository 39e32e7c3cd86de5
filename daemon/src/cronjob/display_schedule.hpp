#pragma once
// When the display is on: hours per day in the device's local time, for
// example "Mon-Fri 07:00-19:00; Sat 09:00-13:00". Days not named are off; an
// interval past midnight ("Fri 20:00-02:00") belongs to the day it starts.
// Pure: no clock is read here.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "base/result.hpp"

namespace zd::cron {

class DisplaySchedule {
 public:
  // Entries separated by ';', each days then intervals: days as Mon..Sun, a
  // range "Mon-Fri" (it may wrap: "Fri-Mon"), or a list "Mon,Wed"; intervals
  // "HH:MM-HH:MM", several separated by ','. "24:00" ends a day. An error
  // names the part it cannot read.
  static Result<DisplaySchedule> parse(std::string_view text);

  // Whether the display is to be on at local time `t`.
  bool on_at(date::local_seconds t) const;

  // The first local time after `t` at which on_at changes; nothing when it
  // never does (every day on all day, say).
  std::optional<date::local_seconds> next_change(date::local_seconds t) const;

 private:
  struct Interval {
    int start;  // minutes after the day's midnight
    int end;    // more than 1440 when it ends after midnight
  };
  std::array<std::vector<Interval>, 7> days_;  // 0 is Sunday
};

// The instant at which the clock of `zone` shows local time `t`: a time it
// skips (when summer time begins) is the instant the skip ends; one it shows
// twice (when it ends), the first of them. Pure.
date::sys_seconds instant_of(date::local_seconds t, const date::time_zone* zone);

}  // namespace zd::cron
