#pragma once
// Clock-driven jobs on threads of their own: the touch calibration every
// minute, a screenshot upload every five minutes.

#include <chrono>
#include <functional>
#include <string>

#include <date/tz.h>

#include "command/screenshot.hpp"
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

}  // namespace zd::cron
