#pragma once
// Clock-driven jobs on threads of their own: the touch calibration every
// minute, a screenshot upload every five minutes.

#include <chrono>
#include <functional>
#include <string>

#include <date/tz.h>

#include "command/screenshot.hpp"
#include "cronjob/display_schedule.hpp"
#include "cronjob/schedule.hpp"

namespace zd::cron {

// The clock and the sleep of a job loop (the real ones outside tests).
struct Clock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
  static Clock real();
};

// Waits for each target of `schedule` in `zone`, polling every `step`, and
// runs `work`; returns when the schedule has no further target.
void job(const std::string& name, const Schedule& schedule, const date::time_zone* zone, std::chrono::seconds step,
         const std::function<void()>& work, const Clock& clock = Clock::real());

// Starts both job threads (screenshot first) and returns at once. With
// `display_heal`, the calibration job also heals the display.
void init_cron(const std::string& server_url, const date::time_zone* zone, const UploadOptions& upload,
               bool display_heal = false);

// Switches the display as `schedule` says, in the local time of `zone`: once
// now (unless `now_too` is false), then at each change; returns when there
// is none. `apply` switches (set_display_power outside tests).
void display_schedule_job(const DisplaySchedule& schedule, const date::time_zone* zone,
                          const std::function<void(bool on)>& apply, const Clock& clock = Clock::real(),
                          bool now_too = true);

// Switches the display to what the schedule says now (before anything
// looks at the screen), then starts the thread for the changes and returns.
void init_display_schedule(DisplaySchedule schedule, const date::time_zone* zone);

}  // namespace zd::cron
