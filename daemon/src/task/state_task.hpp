#pragma once
// The state report: what the device is doing, sent every five seconds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/proc.hpp"
#include "command/running_app.hpp"
#include "command/screen_watch.hpp"
#include "command/update.hpp"
#include "task/health.hpp"
#include "data/commands.hpp"
#include "ws/queue.hpp"

namespace zd::task {

struct StateInputs {
  std::chrono::system_clock::time_point now;
  float cpu = 0;
  std::uint64_t mem = 0;
  std::uint64_t mem_max = 0;
  std::optional<std::string> app;
  std::optional<data::App> app_config;
  std::optional<data::AppVars> app_vars;
  std::optional<std::string> current_input;
  std::optional<data::XinputTransform> xinput;
  std::optional<data::XrandrRotation> xrandr;
  std::optional<nlohmann::json> screen;  // with the screen watch only
  std::optional<std::string> display_power;  // once the schedule or the command was used
  std::optional<nlohmann::json> health;      // with ZENDRIK_HEALTH only
  std::optional<std::string> version;        // with ZENDRIK_UPDATE_KEY only
  std::optional<nlohmann::json> update;      // the last update's outcome, with ZENDRIK_UPDATE_KEY
};

// RFC 3339 in UTC: a fraction only when there is one, with 3, 6 or 9 digits.
std::string device_time(std::chrono::system_clock::time_point t);

// The report: its ten members, and those of the features that are on (the
// screen watch's "screen"). Pure.
nlohmann::json build_state_report(const StateInputs& in);

// What the report holds besides its ten members, each only when asked for.
struct ReportExtras {
  std::shared_ptr<ScreenWatch> screen;  // ZENDRIK_SCREEN_WATCH
  bool health = false;                  // ZENDRIK_HEALTH
  std::shared_ptr<LowSpaceWatch> low_space = std::make_shared<LowSpaceWatch>();
  // With ZENDRIK_UPDATE_KEY: "version" and, after an update, "update". (The
  // dispatch takes the settings from here too.)
  std::shared_ptr<const UpdateSettings> update;
};

// Reads everything the report needs (files, /proc, the xinput script, and
// what the extras ask for).
StateInputs gather_state(ProcessorUse& cpu, const RunningApp& running_app, const ReportExtras& extras = {});

// Starts daemon_state_task on `executor` for the life of the process, and the
// screen watch when there is one, and returns at once.
void run_daemon_tasks(ws::QueuePtr outgoing, std::shared_ptr<RunningApp> running_app,
                      const boost::asio::any_io_executor& executor, boost::asio::any_io_executor blocking,
                      ReportExtras extras = {});

// A State envelope every five seconds, for ever; the report is gathered on
// the `blocking` pool.
boost::asio::awaitable<void> daemon_state_task(ws::QueuePtr outgoing, std::shared_ptr<RunningApp> running_app,
                                               boost::asio::any_io_executor blocking, ReportExtras extras);

// A sample of the screen every period, on the `blocking` pool, for ever.
boost::asio::awaitable<void> screen_watch_task(std::shared_ptr<ScreenWatch> screen,
                                               std::shared_ptr<RunningApp> running_app,
                                               boost::asio::any_io_executor blocking);

}  // namespace zd::task
