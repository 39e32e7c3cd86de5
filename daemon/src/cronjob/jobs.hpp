#pragma once
// Clock-driven jobs on threads of their own: the touch calibration every
// minute, a screenshot upload every five minutes, the display's schedule.
// Their threads belong to a Jobs, which stops and joins them when it goes.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <date/tz.h>

#include "command/screenshot.hpp"
#include "cronjob/display_schedule.hpp"
#include "cronjob/schedule.hpp"

namespace zd::cron {

// The clock and the sleep of a job loop (the real ones outside tests). The
// sleep returns false, at once, when the job is to stop.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<bool(std::chrono::seconds)> sleep;
  static Clock real(std::stop_token stop);
};

// The job threads: each asked to stop and joined when this goes (a job in
// the middle of its work finishes it first).
class Jobs {
 public:
  void start(std::function<void(std::stop_token)> body) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(body));
  }

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

// Waits for each target of `schedule` in `zone`, polling every `step`, and
// runs `work`; returns when the schedule has no further target, or when the
// clock's sleep says to stop.
void job(const std::string& name, const Schedule& schedule, const date::time_zone* zone, std::chrono::seconds step,
         const std::function<void()>& work, const Clock& clock);

// Starts both job threads (screenshot first) in `jobs` and returns at once.
// With `display_heal`, the calibration job also heals the display.
void init_cron(Jobs& jobs, const std::string& server_url, const date::time_zone* zone, const UploadOptions& upload,
               bool display_heal = false);

// Switches the display as `schedule` says, in the local time of `zone`: once
// now (unless `now_too` is false), then at each change, and at once for the
// new time when the clock is set back; returns when there is no change left,
// or when the clock's sleep says to stop. `apply` switches
// (set_display_power outside tests).
void display_schedule_job(const DisplaySchedule& schedule, const date::time_zone* zone,
                          const std::function<void(bool on)>& apply, const Clock& clock, bool now_too = true);

// Switches the display to what the schedule says now (before anything
// looks at the screen), then starts the thread for the changes in `jobs`
// and returns.
void init_display_schedule(Jobs& jobs, DisplaySchedule schedule, const date::time_zone* zone);

}  // namespace zd::cron
