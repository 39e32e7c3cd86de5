/*
 * Builds the periodic State report and runs the screen watch loop. run_daemon_tasks spawns
 * daemon_state_task, and screen_watch_task when the extras have a screen, each on its own strand
 * of the given executor. Each round, gather_state runs on the blocking pool, build_state_report
 * turns its StateInputs into JSON, and the result goes to the outgoing queue. The same
 * ProcessorUse serves every round.
 */
#include "task/state_task.hpp"

#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/shell.hpp"
#include "command/settings.hpp"
#include "command/display_power.hpp"
#include "command/touch.hpp"

namespace zd::task {
namespace asio = boost::asio;

std::string device_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor keeps the fraction non-negative even before the epoch, so ns always lies between 0 and
  // 999999999.
  const auto secs = floor<seconds>(t);
  const auto ns = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 3, 6 or 9 digits that holds the fraction exactly: 500000000 ns gives
  // .500, 123456000 gives .123456, 123456789 gives .123456789, and 0 gives no fraction.
  if (ns % 1'000'000 == 0) {
    if (ns) out += fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1000 == 0) {
    out += fmt::format(".{:06}", ns / 1000);
  } else {
    out += fmt::format(".{:09}", ns);
  }
  return out + "Z";
}

// The ten base members are always present, null when unknown, while the feature members appear
// only when set.
nlohmann::json build_state_report(const StateInputs& in) {
  auto optional_json = [](const auto& record) -> nlohmann::json {
    if (!record) return nullptr;
    return data::to_json(*record);
  };
  nlohmann::json report = nlohmann::json::object();
  report["app"] = in.app ? nlohmann::json(*in.app) : nlohmann::json(nullptr);
  report["app_config"] = optional_json(in.app_config);
  report["app_vars"] = optional_json(in.app_vars);
  // JSON has no NaN or infinity, so such a reading becomes null.
  report["cpu"] = std::isfinite(in.cpu) ? nlohmann::json(static_cast<double>(in.cpu)) : nlohmann::json(nullptr);
  report["current_input"] = in.current_input ? nlohmann::json(*in.current_input) : nlohmann::json(nullptr);
  report["device_time"] = device_time(in.now);
  report["mem"] = in.mem;
  report["mem_max"] = in.mem_max;
  if (in.display_power) report["display_power"] = *in.display_power;
  if (in.health) report["health"] = *in.health;
  if (in.screen) report["screen"] = *in.screen;
  if (in.update) report["update"] = *in.update;
  if (in.version) report["version"] = *in.version;
  report["xinput"] = optional_json(in.xinput);
  report["xrandr"] = optional_json(in.xrandr);
  return report;
}

StateInputs gather_state(ProcessorUse& cpu, const RunningApp& running_app, const ReportExtras& extras) {
  // Children nobody else waits for (an update's helper, a process that was
  // stuck in the kernel) are reaped here, every report, app or not.
  reap_adopted_children();
  StateInputs in;
  in.now = std::chrono::system_clock::now();
  const auto memory = read_memory();
  cpu.refresh();
  in.cpu = cpu.usage();
  if (memory) {
    // Used memory is total minus available, clamped at zero: available 1200 of total 1000 gives 0
    // rather than an unsigned wrap.
    in.mem = memory->total - std::min(memory->total, memory->available);
    in.mem_max = memory->total;
  }
  in.app = running_app.app_name();
  in.app_config = read_config<data::App>(settings_file::app_config);
  in.app_vars = read_config<data::AppVars>(settings_file::app_vars);
  in.xinput = read_config<data::XinputTransform>(settings_file::xinput_config);
  if (in.xinput) {
    // The properties as xinput prints them, whatever its exit code.
    auto current = current_input_of(in.xinput->xinput);
    // Holds either the printed properties or the error's message, so current_input is set whenever
    // the xinput config was read.
    in.current_input = current ? std::move(*current) : std::move(current.error().message);
  }
  in.xrandr = read_config<data::XrandrRotation>(settings_file::rotation_config);
  if (extras.screen) in.screen = extras.screen->report(ScreenWatch::Clock::now());
  if (display_power_state().in_use) in.display_power = read_display_power();
  if (extras.health) {
    const HealthInputs health = gather_health(running_app.restarts());
    in.health = health_json(health);
    // Checked only when both figures were read. look has already updated the flag, so low() picks
    // warn on entering the short state and info on leaving it.
    if (health.disk_free && health.disk_total) {
      if (auto line = extras.low_space->look(*health.disk_free, *health.disk_total)) {
        if (extras.low_space->low()) {
          log::warn(log::target::task, "{}", *line);
        } else {
          log::info(log::target::task, "{}", *line);
        }
      }
    }
  }
  // The version and the last update's outcome are reported only when update settings exist with a
  // key file.
  if (extras.update && extras.update->key_file) {
    in.version = extras.update->version;
    in.update = update_result();
  }
  return in;
}

void run_daemon_tasks(ws::QueuePtr outgoing, std::shared_ptr<RunningApp> running_app,
                      const asio::any_io_executor& executor, asio::any_io_executor blocking, ReportExtras extras) {
  // The screen watch starts before the state report, each on a new strand of the executor.
  if (extras.screen) {
    spawn_for_life(asio::make_strand(executor), "screen watch", screen_watch_task(extras.screen, running_app, blocking));
  }
  spawn_for_life(asio::make_strand(executor), "state report",
                 daemon_state_task(std::move(outgoing), std::move(running_app), std::move(blocking), std::move(extras)));
}

asio::awaitable<void> screen_watch_task(std::shared_ptr<ScreenWatch> screen, std::shared_ptr<RunningApp> running_app,
                                        asio::any_io_executor blocking) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Errors are logged and swallowed so the loop goes on; the bool result carries nothing and is
    // always true.
    std::function<bool()> look = [screen, running_app]() -> bool {
      try {
        screen->check(running_app);
      } catch (const std::exception& e) {  // out of memory, say: the next look tries again
        log::error(log::target::task, "{}", e.what());
      }
      return true;
    };
    co_await run_blocking<bool>(blocking, std::move(look));
    // The period is read after each look and counted from the look's end, so samples are one
    // period plus the look's own time apart.
    timer.expires_after(screen->settings().period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> daemon_state_task(ws::QueuePtr outgoing, std::shared_ptr<RunningApp> running_app,
                                        asio::any_io_executor blocking, ReportExtras extras) {
  auto cpu = std::make_shared<ProcessorUse>();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first report waits one second.
  timer.expires_after(std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  while (true) {
    // The shared ProcessorUse, the app and the extras are copied into the closure each round. An
    // exception skips only this round's report, and the timer still runs.
    std::function<std::optional<StateInputs>()> gather = [cpu, running_app, extras]() -> std::optional<StateInputs> {
      try {
        return gather_state(*cpu, *running_app, extras);
      } catch (const std::exception& e) {  // out of memory, say: this report is skipped
        log::error(log::target::task, "{}", e.what());
        return std::nullopt;
      }
    };
    const auto inputs = co_await run_blocking<std::optional<StateInputs>>(blocking, std::move(gather));
    if (inputs) {
      ws::WsCommand envelope = ws::State{build_state_report(*inputs)};
      co_await outgoing->send(std::move(envelope));
    }
    // The five seconds count from the queued report, so reports are five seconds plus the
    // gathering and queueing time apart.
    timer.expires_after(std::chrono::seconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace zd::task
