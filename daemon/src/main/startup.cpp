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
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/shell.hpp"
#include "base/system.hpp"
#include "command/app.hpp"
#include "command/process_command.hpp"
#include "command/running_app.hpp"
#include "command/x_display.hpp"
#include "cronjob/jobs.hpp"
#include "main/config.hpp"
#include "main/env_file.hpp"
#include "main/instance_lock.hpp"
#include "main/notify.hpp"
#include "main/restore.hpp"
#include "main/version.hpp"
#include "task/link.hpp"
#include "ws/connection.hpp"
#include "ws/tls.hpp"

namespace zd {
namespace {

std::shared_ptr<const task::DispatchHealth> init_connections(const Config& config,
                                                             std::shared_ptr<const ws::LinkSettings> link,
                                                             std::shared_ptr<RunningApp> running_app,
                                                             const task::LinkExecutors& executors) {
  std::shared_ptr<ScreenWatch> screen;
  if (config.screen_watch) screen = std::make_shared<ScreenWatch>(*config.screen_watch);
  return task::init_websocket(config.server_url, ws::AppType::Daemon, std::move(link), std::move(running_app),
                              executors, std::move(screen));
}

// "Starting zendrix_daemon 0.2.0: server …, machine id …, host …, display :0",
// then the settings given besides the server.
std::string startup_line(const Config& config) {
  std::string line = fmt::format("Starting zendrix_daemon {}: server {}, machine id {}, host {}, display {}",
                                 daemon_version, config.server_url, machine_id().value_or("unknown"),
                                 host_name().value_or("unknown"), config.display);
  std::vector<std::string> others;
  for (const auto& given : config.given) {
    if (!given.starts_with("ZENDRIK_SERVER=")) others.push_back(given);
  }
  if (!others.empty()) line += fmt::format("; {}", fmt::join(others, ", "));
  return line;
}

}  // namespace

int run_daemon() {
  // Writing to a closed connection or pipe must give an error, not end us;
  // this holds from the first log line on.
  std::signal(SIGPIPE, SIG_IGN);
  tune_memory_allocator();
  load_env_file();
  // The environment is read here, once; the layers below get their parts.
  const Config config = configuration_from(current_environment());
  log::init(config.log);
  std::error_code cwd_error;
  const auto working_directory = std::filesystem::current_path(cwd_error);
  auto lock = lock_working_directory(cwd_error ? std::filesystem::path(".") : working_directory);
  if (!lock) {
    log::error(log::target::main, "{}; exiting", lock.error().message);
    return 1;
  }
  log::info(log::target::main, "{}", startup_line(config));
  for (const auto& warning : config.warnings) log::warn(log::target::main, "{}", warning);
  set_default_script_limit(config.script_limit);
  set_x_display_name(config.display);
  inject_task_fault(config.test_fault);

  auto running_app = std::make_shared<RunningApp>(config.app_supervision);
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone("Europe/Zagreb");
  } catch (const std::exception& e) {
    log::error(log::target::main, "Cannot load the time zone Europe/Zagreb: {}", e.what());
  }

  restore_device_settings();
  auto link = std::make_shared<ws::LinkSettings>();
  link->tls = config.tls;
  link->identity = ws::usable_client_identity(config.tls);  // an unusable pair is said at start
  link->fixed_reconnect = config.test_fixed_reconnect;
  if (zone) cron::init_cron(config.server_url, zone, task::upload_options(link), config.display_heal);
  restore_app(running_app);

  try {
    // The link has the first worker to itself; the Ping loop, the state
    // reports, the watchdog and the screen watch run on the second.
    Runtime runtime(2);
    const task::LinkExecutors executors{runtime.executor(0), runtime.executor(1), runtime.blocking_executor()};
    const auto health = init_connections(config, link, running_app, executors);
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
