#pragma once
// The daemon's configuration: every setting read from the environment once,
// at start (after .env), into one value whose parts are handed down to the
// layers that use them. Nothing below main reads the environment.

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "command/app.hpp"
#include "command/display_server.hpp"
#include "command/screen_capture.hpp"
#include "command/screen_watch.hpp"
#include "command/update.hpp"
#include "cronjob/display_schedule.hpp"
#include "main/notify.hpp"
#include "ws/proxy.hpp"
#include "ws/tls.hpp"

namespace zd {

// Used when ZENDRIK_SERVER is not set.
inline constexpr const char* default_server_url = "https://manage.zendrix.io";

struct Config {
  std::string server_url = default_server_url;
  log::Settings log;
  std::chrono::milliseconds script_limit{30000};
  ws::TlsSettings tls;
  ws::ProxySettings proxy;
  AppSupervision app_supervision;
  bool display_heal = false;
  CaptureWay capture = CaptureWay::scripts;
  std::optional<ScreenWatchSettings> screen_watch;
  std::optional<cron::DisplaySchedule> display_schedule;
  std::optional<std::string> time_zone;  // TZ: the device's local time, for the display schedule
  bool health = false;
  UpdateSettings update;  // its version is filled in at start
  std::optional<std::string> enroll_token;  // ZENDRIK_ENROLL_TOKEN
  std::string display;  // DISPLAY, for the log: "(not set)" when unset
  DisplaySetting display_server = DisplaySetting::automatic;  // ZENDRIK_DISPLAY_SERVER
  std::optional<std::string> wayland_display;                 // WAYLAND_DISPLAY
  std::optional<std::string> runtime_dir;                     // XDG_RUNTIME_DIR
  ServiceManager service;  // NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID

  // For the end-to-end tests only: a task that throws at start
  // (ZD_TEST_FAULT), the old fixed one-second reconnect (ZD_TEST_FIXED_RECONNECT).
  std::string test_fault;
  bool test_fixed_reconnect = false;
  // How long the server may say nothing before the link is given up (30 s;
  // ZD_TEST_LINK_SILENCE shortens it for the tests).
  std::chrono::seconds link_silence{30};

  // What is worth a warning once the log is up: values that do not parse,
  // ZENDRIK_ variables that name no setting.
  std::vector<std::string> warnings;
  // What is worth an error line: a setting the daemon cannot follow (a proxy
  // URL it cannot use).
  std::vector<std::string> errors;
  // The settings given, as the start-up line shows them: NAME=value, in the
  // order of known_settings(), secrets as ***.
  std::vector<std::string> given;
};

using Environment = std::map<std::string, std::string, std::less<>>;

// The process's environment as it is now.
Environment current_environment();

// The configuration an environment gives. Pure.
Config configuration_from(const Environment& env);

struct SettingInfo {
  std::string_view name;
  std::string_view help;           // for --help, lines of at most 52 characters
  std::string_view default_value;  // for --help; empty when there is none
  bool secret = false;             // never shown in the log
};

// Every setting the daemon reads, in the order --help lists them.
std::span<const SettingInfo> known_settings();

// The known setting closest to `name` (by edit distance), for a typo.
std::string_view nearest_setting(std::string_view name);

}  // namespace zd
