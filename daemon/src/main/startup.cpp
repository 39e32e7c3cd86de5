#include "main/startup.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <date/tz.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/system.hpp"
#include "base/utf8.hpp"
#include "command/running_app.hpp"
#include "cronjob/jobs.hpp"
#include "main/env_file.hpp"
#include "main/instance_lock.hpp"
#include "main/version.hpp"
#include "main/notify.hpp"
#include "main/restore.hpp"
#include "command/app.hpp"
#include "command/process_command.hpp"
#include "task/link.hpp"
#include "ws/connection.hpp"

namespace zd {
namespace {
// Used when ZENDRIK_SERVER is not set.
constexpr const char* default_server_url = "https://manage.zendrix.io";

std::string server_url_from_env() {
  const char* value = std::getenv("ZENDRIK_SERVER");
  if (!value || !is_valid_utf8(value)) return default_server_url;
  return value;
}

std::shared_ptr<const task::DispatchHealth> init_connections(const std::string& server_url,
                                                             std::shared_ptr<RunningApp> running_app,
                                                             const task::LinkExecutors& executors) {
  std::shared_ptr<ScreenWatch> screen;
  if (const auto settings = screen_watch_settings()) screen = std::make_shared<ScreenWatch>(*settings);
  return task::init_websocket(server_url, ws::AppType::Daemon, std::move(running_app), executors, std::move(screen));
}

bool display_heal_on() {
  const char* value = std::getenv("ZENDRIK_DISPLAY_HEAL");
  if (!value || !*value || std::string_view(value) == "off") return false;
  if (std::string_view(value) == "on") return true;
  log::warn(log::target::main, "ZENDRIK_DISPLAY_HEAL: '{}' is not one of off, on; the display is not healed", value);
  return false;
}

}  // namespace

int run_daemon() {
  // Writing to a closed connection or pipe must give an error, not end us;
  // this holds from the first log line on.
  std::signal(SIGPIPE, SIG_IGN);
  tune_memory_allocator();
  load_env_file();
  log::init();
  std::error_code cwd_error;
  const auto working_directory = std::filesystem::current_path(cwd_error);
  auto lock = lock_working_directory(cwd_error ? std::filesystem::path(".") : working_directory);
  if (!lock) {
    log::error(log::target::main, "{}; exiting", lock.error().message);
    return 1;
  }
  const std::string server_url = server_url_from_env();
  {
    const char* display = std::getenv("DISPLAY");
    log::info(log::target::main, "Starting zendrix_daemon {}: server {}, machine id {}, host {}, display {}",
              daemon_version, server_url, machine_id().value_or("unknown"), host_name().value_or("unknown"),
              display && *display ? display : "(not set)");
  }
  auto running_app = std::make_shared<RunningApp>();
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone("Europe/Zagreb");
  } catch (const std::exception& e) {
    log::error(log::target::main, "Cannot load the time zone Europe/Zagreb: {}", e.what());
  }

  if (const char* policy = std::getenv("ZENDRIK_APP_RESTART"); policy && *policy) {
    if (auto parsed = parse_restart_policy(policy)) {
      AppSupervision config;
      config.policy = *parsed;
      supervise_apps(config);
    } else {
      log::warn(log::target::main, "ZENDRIK_APP_RESTART: {}; apps are not restarted", parsed.error().message);
    }
  }

  restore_device_settings();
  (void)ws::client_identity();  // an unusable pair is said at start
  if (zone) cron::init_cron(server_url, zone, task::upload_options(), display_heal_on());
  restore_app(running_app);

  try {
    // The link has the first worker to itself when there are two or more;
    // the Ping loop, the state reports and the watchdog run on the next.
    Runtime runtime(std::thread::hardware_concurrency());
    const task::LinkExecutors executors{runtime.executor(0), runtime.executor(1), runtime.blocking_executor()};
    const auto health = init_connections(server_url, running_app, executors);
    if (const auto period = watchdog_period()) {
      std::function<bool()> alive = [health, bound = handler_time_bound()] {
        return health->can_serve(task::DispatchHealth::Clock::now(), bound);
      };
      spawn_for_life(executors.tasks, "watchdog", watchdog_loop(*period, std::move(alive)));
    }
    notify_service_manager("READY=1");
    runtime.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace zd
