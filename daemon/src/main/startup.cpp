#include "main/startup.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <date/tz.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/shell.hpp"
#include "base/system.hpp"
#include "command/app.hpp"
#include "command/device_token.hpp"
#include "command/display_power.hpp"
#include "command/display_server.hpp"
#include "command/process_command.hpp"
#include "command/running_app.hpp"
#include "command/screenshot.hpp"
#include "command/settings.hpp"
#include "command/update.hpp"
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
#include "ws/url.hpp"

namespace zd {
namespace {

std::shared_ptr<const task::DispatchHealth> init_connections(const Config& config,
                                                             std::shared_ptr<const ws::LinkSettings> link,
                                                             std::shared_ptr<RunningApp> running_app,
                                                             const task::LinkExecutors& executors,
                                                             task::StartupRestore restore) {
  task::ReportExtras extras;
  if (config.screen_watch) extras.screen = std::make_shared<ScreenWatch>(*config.screen_watch);
  extras.health = config.health;
  extras.update = std::make_shared<const UpdateSettings>(config.update);
  return task::init_websocket(config.server_url, ws::AppType::Daemon, std::move(link), std::move(running_app),
                              executors, std::move(extras), std::move(restore));
}

// The device's own time zone, where the screens' opening hours are: TZ, else
// the system's (/etc/localtime), else UTC.
const date::time_zone* local_zone(const Config& config) {
  try {
    if (config.time_zone) return date::locate_zone(*config.time_zone);
  } catch (const std::exception& e) {
    log::warn(log::target::main, "TZ={} is not a time zone the daemon knows ({}); using the system's", *config.time_zone,
              e.what());
  }
  try {
    return date::current_zone();
  } catch (const std::exception& e) {
    log::warn(log::target::main, "Cannot tell the system's time zone ({}); the display schedule follows UTC", e.what());
    return date::locate_zone("UTC");
  }
}

// Whether the link has been accepted once: the restore lets it go first.
struct FirstConnection {
  std::mutex mutex;
  std::condition_variable changed;
  bool up = false;

  void note() {
    {
      std::lock_guard lock(mutex);
      up = true;
    }
    changed.notify_all();
  }
  void wait(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, at_most, [this] { return up; });
  }
};

// The restore begins once the link is up (its first message out), or a
// quarter of a second after the start when it is slower: the link's first
// attempt, which is what the server sees of a start, then has the processor
// to itself on a small device.
constexpr std::chrono::milliseconds restore_head_start{250};

// What a restart puts back: the saved settings in the order they always went
// back (gamma, touch, rotation), the scheduled jobs, the saved app, the
// display's schedule.
task::StartupRestore startup_restore(std::shared_ptr<const Config> config, std::shared_ptr<ws::LinkSettings> link,
                                     std::shared_ptr<RunningApp> running_app, std::shared_ptr<cron::Jobs> jobs) {
  auto first_connection = std::make_shared<FirstConnection>();
  link->on_connected = [first_connection, previous = std::move(link->on_connected)] {
    first_connection->note();
    if (previous) previous();
  };
  task::StartupRestore restore;
  std::error_code ignored;
  restore.seen_in_report = std::filesystem::exists(settings_file::app_config, ignored) ||
                           std::filesystem::exists(settings_file::xinput_config, ignored);
  restore.run = [config = std::move(config), link = std::shared_ptr<const ws::LinkSettings>(std::move(link)),
                 running_app = std::move(running_app), first_connection = std::move(first_connection),
                 jobs = std::move(jobs)] {
    first_connection->wait(restore_head_start);
    restore_device_settings();
    const date::time_zone* zone = nullptr;
    try {
      zone = date::locate_zone("Europe/Zagreb");
    } catch (const std::exception& e) {
      log::error(log::target::main, "Cannot load the time zone Europe/Zagreb: {}", e.what());
    }
    if (zone) {
      cron::init_cron(*jobs, config->server_url, zone, task::upload_options(link, config->server_url),
                      config->display_heal);
    }
    restore_app(running_app);
    if (config->display_schedule) {
      display_power_state().in_use = true;
      cron::init_display_schedule(*jobs, *config->display_schedule, local_zone(*config));
    }
  };
  return restore;
}

// "Starting zendrix_daemon 0.2.0: server …, machine id …, host …, display :0"
// (or "display /run/user/1000/wayland-1 (Wayland)"), then the settings given
// besides the server.
std::string startup_line(const Config& config, const DisplayChoice& display) {
  const std::string shown_display =
      display.kind == DisplayKind::wayland ? display.wayland_socket + " (Wayland)" : config.display;
  std::string line = fmt::format("Starting zendrix_daemon {}: server {}, machine id {}, host {}, display {}",
                                 daemon_version, ws::redact_password(config.server_url), machine_id().value_or("unknown"),
                                 host_name().value_or("unknown"), shown_display);
  if (const auto ep = ws::endpoint_of(ws::websocket_base(config.server_url))) {
    if (const auto proxy = ws::proxy_for(config.proxy, ep->tls, ep->host)) line += ", proxy " + proxy->shown;
  }
  std::vector<std::string> others;
  for (const auto& given : config.given) {
    if (!given.starts_with("ZENDRIK_SERVER=")) others.push_back(given);
  }
  if (!others.empty()) line += fmt::format("; {}", fmt::join(others, ", "));
  return line;
}


// SIGTERM, SIGHUP and SIGINT end the daemon as a switch ends an app: the app
// and everything it started are stopped, then the daemon exits 0. (Under
// systemd the control group is cleaned up anyway; started by hand, nothing
// else would stop the app, which leads a process group of its own.) Called
// before any other thread exists, so that every thread keeps the signals
// blocked and only this one takes them; the thread belongs to the caller,
// and ends when asked to (within a second).
std::jthread stop_on_signals(std::shared_ptr<RunningApp> running_app) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&signals, sig);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return std::jthread([signals, running_app = std::move(running_app)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const timespec second{1, 0};
      const int sig = sigtimedwait(&signals, nullptr, &second);
      if (sig < 0) continue;  // a second passed, or an interruption
      const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "SIGINT";
      log::info(log::target::main, "Received {}: stopping the app and exiting", name);
      running_app->stop(std::chrono::seconds(10));
      std::_Exit(0);
    }
  });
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
  // The display is chosen once; the tools and helpers started from here on
  // reach a Wayland compositor by its socket's path.
  const auto display = choose_display(config.display_server, config.wayland_display, config.runtime_dir,
                                      [](const std::string& path) {
                                        std::error_code ec;
                                        return std::filesystem::is_socket(path, ec);
                                      });
  if (display.kind == DisplayKind::wayland) {
    use_display(make_wayland_display(display.wayland_socket));
    ::setenv("WAYLAND_DISPLAY", display.wayland_socket.c_str(), 1);
  }
  log::info(log::target::main, "{}", startup_line(config, display));
  for (const auto& warning : config.warnings) log::warn(log::target::main, "{}", warning);
  for (const auto& error : config.errors) log::error(log::target::main, "{}", error);
  set_default_script_limit(config.script_limit);
  set_x_display_name(config.display);
  set_capture_way(config.capture);
  inject_task_fault(config.test_fault);

  auto running_app = std::make_shared<RunningApp>(config.app_supervision);
  // Owned here, so that they end with the daemon (the run-time's threads
  // first, then the jobs', then the signals').
  const std::jthread signals = stop_on_signals(running_app);
  const auto jobs = std::make_shared<cron::Jobs>();
  auto link = std::make_shared<ws::LinkSettings>();
  link->tls = config.tls;
  link->proxy = config.proxy;
  link->identity = ws::usable_client_identity(config.tls);  // an unusable pair is said at start
  link->fixed_reconnect = config.test_fixed_reconnect;
  // The device's own token once the server gave one, else the enrollment token.
  auto device_token = std::make_shared<SharedSecret>();
  device_token->set(load_device_token());
  link->device_token = device_token;
  link->enroll_token = config.enroll_token;
  link->silence = config.link_silence;
  if (config.update.key_file) {
    if (::access(config.update.key_file->c_str(), R_OK) != 0) {
      log::error(log::target::main, "ZENDRIK_UPDATE_KEY: cannot read {}: {}; updates are refused until it can be read",
                 *config.update.key_file, os_error_text(errno));
    }
  }
  // An update that a kill or a power cut interrupted goes on (under the
  // service, its start did that before the daemon's: ExecStartPre).
  resume_update(config.update, config.service.notify_socket.has_value());

  // The link has the first worker to itself; the Ping loop, the state
  // reports, the watchdog and the screen watch run on the second.
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(2);
  } catch (const std::exception& e) {
    log::error(log::target::main, "Cannot set up the event loops: {}; exiting", e.what());
    return 1;
  }
  try {
    const task::LinkExecutors executors{runtime->executor(0), runtime->executor(1), runtime->blocking_executor()};
    if (config.update.key_file) {
      // The helper of an update that installed this daemon waits to hear
      // that it connected.
      link->on_connected = [blocking = executors.blocking, version = config.update.version] {
        boost::asio::post(blocking, [version] { confirm_update(version); });
      };
    }
    // What a restart puts back goes on while the link connects.
    auto restore = startup_restore(std::make_shared<const Config>(config), link, running_app, jobs);
    const auto health = init_connections(config, link, running_app, executors, std::move(restore));
    if (const auto period = watchdog_period(config.service, ::getpid())) {
      // Fed while requests can be served and the link's loop turns.
      std::function<bool()> alive = [health, progress = link->progress] {
        const auto now = std::chrono::steady_clock::now();
        return health->can_serve(now) && progress->recent(now);
      };
      spawn_for_life(executors.tasks, "watchdog", watchdog_loop(config.service, *period, std::move(alive)));
    }
  } catch (const std::exception& e) {
    log::error(log::target::main, "Cannot start the daemon's tasks: {}; exiting", e.what());
    return 1;
  }
  notify_service_manager(config.service, "READY=1");
  try {
    runtime->run();
  } catch (const std::exception& e) {
    log::error(log::target::main, "The daemon stopped: {}; exiting", e.what());
    return 1;
  }
  return 0;
}

}  // namespace zd
