/*
 * Turns a snapshot of the process environment into a Config. current_environment copies environ
 * into a sorted map; configuration_from reads each setting from that map, keeps a default when a
 * value is absent or does not parse, and records a warning or an error line for what it could not
 * use. The settings table serves three purposes: it gives the --help listing, the given list of
 * start-up lines in table order, and the check that flags prefixed variables naming no setting.
 * For such variables, nearest_setting suggests the setting most likely meant.
 */
#include "main/config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/device_token.hpp"
#include "main/version.hpp"
#include "ws/url.hpp"

// POSIX defines environ but no standard header declares it, so it is declared here.
extern char** environ;

namespace zd {
namespace {

constexpr std::string_view prefix = "ZENDRIK_";

// The order of this table is the order of --help and of Config::given. Only the last entry passes
// true as its fourth field, which makes the start-up line show its value as ***.
constexpr std::array settings = {
    SettingInfo{"ZENDRIK_SERVER", "server base URL (https gives a wss link)", default_server_url},
    SettingInfo{"ZENDRIK_CA_FILE", "PEM file of extra roots to trust, for the link and\nthe screenshot upload", ""},
    SettingInfo{"ZENDRIK_CLIENT_CERT", "PEM certificate (chain) the device presents", ""},
    SettingInfo{"ZENDRIK_CLIENT_KEY", "PEM key of that certificate", ""},
    SettingInfo{"ZENDRIK_PROXY",
                "http://[user:password@]host:port: the proxy for the link\nand the upload, in place of https_proxy and\n"
                "http_proxy; off: none (no_proxy still applies)",
                ""},
    SettingInfo{"ZENDRIK_LOG", "log filter: a level (error, warn, info, debug,\ntrace, off) and/or target=level pairs", "info"},
    SettingInfo{"ZENDRIK_LOG_STYLE", "auto, always or never: colour on a terminal", "auto"},
    SettingInfo{"ZENDRIK_SCRIPT_TIMEOUT", "seconds a display tool may take", "30"},
    SettingInfo{"ZENDRIK_APP_RESTART", "never, on-failure or always: start the app again\nwhen it ends by itself",
                "never"},
    SettingInfo{"ZENDRIK_DISPLAY_HEAL",
                "off or on: apply the saved rotation, gamma and touch\ncalibration again when the screen comes back", "off"},
    SettingInfo{"ZENDRIK_DISPLAY_SERVER",
                "auto, x11 or wayland: the display the device\ncommands act on (auto: Wayland when\n"
                "WAYLAND_DISPLAY names a socket, else X11)",
                "auto"},
    SettingInfo{"ZENDRIK_CAPTURE",
                "scripts or native: how screenshots of the desktop\nare taken (native: read and encoded by the\n"
                "daemon's own helper, at a fraction of the cost)",
                "scripts"},
    SettingInfo{"ZENDRIK_SCREEN_WATCH", "off, or seconds between samples of the screen for\nthe state report's \"screen\" member",
                "off"},
    SettingInfo{"ZENDRIK_SCREEN_BLACK_RESTART",
                "seconds of a black screen after which the app is\nstarted again (with ZENDRIK_SCREEN_WATCH)", "unset"},
    SettingInfo{"ZENDRIK_DISPLAY_SCHEDULE",
                "hours the display is on, in local time (TZ), e.g.\n\"Mon-Fri 07:00-19:00; Sat 09:00-13:00\"; off\n"
                "outside them",
                "unset"},
    SettingInfo{"ZENDRIK_HEALTH", "off or on: disk, memory, load, temperature and\nuptime in the state report", "off"},
    SettingInfo{"ZENDRIK_UPDATE_KEY",
                "PEM public keys (Ed25519 or ECDSA P-256, one or\nmore) that sign the packages update_daemon may\n"
                "install; unset: updates are refused",
                "unset"},
    SettingInfo{"ZENDRIK_UPDATE_CONFIRM", "seconds an updated daemon has to connect before\nthe update is taken back",
                "180"},
    SettingInfo{"ZENDRIK_ENROLL_TOKEN",
                "the fleet's enrollment token: presented until the\nserver gives the device a token of its own", "unset",
                true},
};

// Levenshtein distance, for naming the setting a typo meant.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the usual distance table is kept and rewritten in place, with diagonal holding the
  // previous row's left neighbour. Traced for AB against AC: the row starts as [0,1,2], becomes
  // [1,0,1] after A, then [2,1,1] after B, giving 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A value as a warning line may show it: valid UTF-8 as it is, every other
// byte, and control characters, as \xNN (a line stays one line, and stays
// text).
std::string shown(std::string_view value) {
  std::string out;
  while (!value.empty()) {
    // After each valid run, exactly one undecodable byte is escaped and dropped. This keeps the
    // loop moving even when the valid prefix is empty; an input of 0xff, for example, becomes
    // \xff.
    const std::size_t valid = valid_utf8_prefix(value);
    for (const char c : value.substr(0, valid)) {
      const auto byte = static_cast<unsigned char>(c);
      // Newline, tab and DEL are escaped too, so "a", newline, "b" shows as a\x0ab on one line.
      if (byte < 0x20 || byte == 0x7f) {
        out += fmt::format("\\x{:02x}", byte);
      } else {
        out += c;
      }
    }
    value.remove_prefix(valid);
    if (!value.empty()) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value.front()));
      value.remove_prefix(1);
    }
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The words of a setting's name after the prefix: SCREEN, BLACK, RESTART.
std::vector<std::string_view> words_of(std::string_view name) {
  std::vector<std::string_view> words;
  // The prefix is stripped only in the exact upper case, which is why nearest_setting uppercases
  // the name first.
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  while (!name.empty()) {
    const auto end = name.find('_');
    // A zero-length word, from a doubled or leading underscore, is skipped. At the last word end
    // is npos, and substr takes the rest of the name.
    if (end != 0) words.push_back(name.substr(0, end));
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return words;
}

// A variable that is set to something: an empty value counts as unset.
std::optional<std::string> value_of(const Environment& env, std::string_view name) {
  const auto it = env.find(name);
  // Only settings read through this helper treat an empty value as unset. The server, log, log
  // style and JOURNAL_STREAM lookups below use find directly, so an empty value there still
  // counts.
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::span<const SettingInfo> known_settings() { return settings; }

std::string_view nearest_setting(std::string_view name) {
  // The setting that shares most whole words with the name, in any letter
  // case (ZENDRIK_SCHEDULE: ZENDRIK_DISPLAY_SCHEDULE); among equals, the
  // nearest by edit distance (a typo within a word).
  const std::string wanted = upper(name);
  const auto wanted_words = words_of(wanted);
  std::string_view best;
  // best_distance starts at SIZE_MAX, so the first table entry always wins the first comparison;
  // the result therefore always names some setting.
  std::size_t best_shared = 0, best_distance = SIZE_MAX;
  for (const auto& s : settings) {
    std::size_t shared = 0;
    for (const auto word : words_of(s.name)) {
      // Each word of the setting counts once if it appears anywhere in the name. A name that
      // repeats a word therefore scores no higher than one that does not.
      shared += std::count(wanted_words.begin(), wanted_words.end(), word) > 0 ? 1 : 0;
    }
    // The distance is taken over the whole names, prefix included, after uppercasing. For
    // zendrik_server this means a distance of 0 to the server setting.
    const std::size_t d = edit_distance(wanted, s.name);
    // Strict comparisons keep the earlier table entry on a full tie.
    if (shared > best_shared || (shared == best_shared && d < best_distance)) {
      best = s.name;
      best_shared = shared;
      best_distance = d;
    }
  }
  return best;
}

Environment current_environment() {
  Environment env;
  // environ itself may be null, which the first test covers.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // An entry without '=' is skipped, and emplace keeps the first of two entries with the same
    // name.
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Config configuration_from(const Environment& env) {
  Config c;
  auto& warn = c.warnings;

  // ZENDRIK_SERVER holds any text that is valid UTF-8; an empty, blank or
  // undecodable one falls back to the default, and says so.
  if (const auto it = env.find("ZENDRIK_SERVER"); it != env.end()) {
    // Each of these failures is an error rather than a warning, and server_url keeps its default.
    if (!is_valid_utf8(it->second)) {
      c.errors.push_back(fmt::format("ZENDRIK_SERVER: '{}' is not valid UTF-8; connecting to {} instead",
                                     shown(it->second), default_server_url));
    } else if (text::trim(it->second).empty()) {
      c.errors.push_back(fmt::format("ZENDRIK_SERVER is {}; connecting to {} instead",
                                     it->second.empty() ? "empty" : "blank", default_server_url));
    } else {
      c.server_url = it->second;
    }
  }

  if (const auto it = env.find("ZENDRIK_LOG"); it != env.end()) c.log.filter = it->second;
  if (const auto it = env.find("ZENDRIK_LOG_STYLE"); it != env.end()) c.log.style = it->second;
  if (const auto it = env.find("JOURNAL_STREAM"); it != env.end()) c.log.journal_stream = it->second;
  c.service.notify_socket = value_of(env, "NOTIFY_SOCKET");
  c.service.watchdog_usec = value_of(env, "WATCHDOG_USEC");
  c.service.watchdog_pid = value_of(env, "WATCHDOG_PID");

  if (const auto text = value_of(env, "ZENDRIK_SCRIPT_TIMEOUT")) {
    // Anything text::positive_whole rejects leaves script_limit at its default of 30000 ms, and
    // the warning says so.
    if (const auto seconds = text::positive_whole(*text)) {
      c.script_limit = std::chrono::seconds(*seconds);
    } else {
      warn.push_back(fmt::format("ZENDRIK_SCRIPT_TIMEOUT: '{}' is not a number of seconds; display tools may take 30 s",
                                 shown(*text)));
    }
  }

  c.tls.ca_file = value_of(env, "ZENDRIK_CA_FILE");
  // ws::proxy_settings reads the proxy variables itself and appends to errors whatever it cannot
  // use.
  c.proxy = ws::proxy_settings(env, c.errors);
  c.tls.client_cert = value_of(env, "ZENDRIK_CLIENT_CERT");
  c.tls.client_key = value_of(env, "ZENDRIK_CLIENT_KEY");

  if (const auto policy = value_of(env, "ZENDRIK_APP_RESTART")) {
    if (auto parsed = parse_restart_policy(*policy)) {
      c.app_supervision.policy = *parsed;
    } else {
      // The parser's own message is passed through shown, because it may quote the raw value.
      warn.push_back(fmt::format("ZENDRIK_APP_RESTART: {}; apps are not restarted", shown(parsed.error().message)));
    }
  }

  // "off" is handled the same as unset, and only "on" turns healing on. The display server,
  // capture, screen watch and health settings below follow this same pattern, each with its own
  // default word.
  if (const auto heal = value_of(env, "ZENDRIK_DISPLAY_HEAL"); heal && *heal != "off") {
    if (*heal == "on") {
      c.display_heal = true;
    } else {
      warn.push_back(
          fmt::format("ZENDRIK_DISPLAY_HEAL: '{}' is not one of off, on; the display is not healed", shown(*heal)));
    }
  }

  if (const auto server = value_of(env, "ZENDRIK_DISPLAY_SERVER"); server && *server != "auto") {
    if (*server == "x11") {
      c.display_server = DisplaySetting::x11;
    } else if (*server == "wayland") {
      c.display_server = DisplaySetting::wayland;
    } else {
      warn.push_back(fmt::format("ZENDRIK_DISPLAY_SERVER: '{}' is not one of auto, x11, wayland; the display server "
                                 "is chosen as with auto",
                                 shown(*server)));
    }
  }

  if (const auto way = value_of(env, "ZENDRIK_CAPTURE"); way && *way != "scripts") {
    if (*way == "native") {
      c.capture = CaptureWay::native;
    } else {
      warn.push_back(fmt::format("ZENDRIK_CAPTURE: '{}' is not one of scripts, native; screenshots are taken by the "
                                 "scripts",
                                 shown(*way)));
    }
  }

  if (const auto watch = value_of(env, "ZENDRIK_SCREEN_WATCH"); watch && *watch != "off") {
    if (const auto period = text::positive_whole(*watch)) {
      ScreenWatchSettings screen;
      screen.period = std::chrono::seconds(*period);
      // The black-screen restart is read only while the screen is watched; set without a watch, it
      // is ignored, although the given list still shows it.
      if (const auto restart = value_of(env, "ZENDRIK_SCREEN_BLACK_RESTART")) {
        if (const auto seconds = text::positive_whole(*restart)) {
          screen.black_restart = std::chrono::seconds(*seconds);
        } else {
          warn.push_back(fmt::format("ZENDRIK_SCREEN_BLACK_RESTART: '{}' is not a number of seconds; a black screen "
                                     "does not restart the app",
                                     shown(*restart)));
        }
      }
      c.screen_watch = screen;
    } else {
      warn.push_back(fmt::format("ZENDRIK_SCREEN_WATCH: '{}' is neither off nor a number of seconds; the screen is "
                                 "not watched",
                                 shown(*watch)));
    }
  }

  if (const auto schedule = value_of(env, "ZENDRIK_DISPLAY_SCHEDULE")) {
    if (auto parsed = cron::DisplaySchedule::parse(*schedule)) {
      c.display_schedule = std::move(*parsed);
    } else {
      // An unparsable schedule is an error rather than a warning, and display_schedule stays
      // empty.
      c.errors.push_back(fmt::format("ZENDRIK_DISPLAY_SCHEDULE: {}; the display is not switched by a schedule",
                                     shown(parsed.error().message)));
    }
  }
  // A leading ':' is dropped, so TZ=:UTC yields UTC.
  if (const auto tz = value_of(env, "TZ")) c.time_zone = tz->starts_with(':') ? tz->substr(1) : *tz;

  if (const auto health = value_of(env, "ZENDRIK_HEALTH"); health && *health != "off") {
    if (*health == "on") {
      c.health = true;
    } else {
      warn.push_back(
          fmt::format("ZENDRIK_HEALTH: '{}' is not one of off, on; the state report has no health", shown(*health)));
    }
  }

  c.update.version = daemon_version;
  c.update.key_file = value_of(env, "ZENDRIK_UPDATE_KEY");
  if (const auto confirm = value_of(env, "ZENDRIK_UPDATE_CONFIRM")) {
    if (const auto seconds = text::positive_whole(*confirm)) {
      c.update.confirm = std::chrono::seconds(*seconds);
    } else {
      warn.push_back(fmt::format("ZENDRIK_UPDATE_CONFIRM: '{}' is not a number of seconds; an update has 180 s",
                                 shown(*confirm)));
    }
  }
  // Unlike the settings above, a value that does not parse here is ignored without a warning; the
  // same holds for the link silence below.
  if (const auto stall = value_of(env, "ZD_TEST_UPDATE_STALL")) {
    if (const auto seconds = text::positive_whole(*stall)) c.update.stall = std::chrono::seconds(*seconds);
  }

  // Sent in a header: only a token that can go there as it is.
  if (const auto token = value_of(env, "ZENDRIK_ENROLL_TOKEN")) {
    // Surrounding blanks are trimmed before the check, and it is the trimmed text that is kept.
    const std::string trimmed(text::trim(*token));
    if (usable_token(trimmed)) {
      c.enroll_token = trimmed;
    } else {
      c.errors.push_back("ZENDRIK_ENROLL_TOKEN is not a token (16 to 512 letters, digits or - _ + / = . ~); "
                         "it is not presented");
    }
  }

  const auto display = value_of(env, "DISPLAY");
  c.display = display ? *display : "(not set)";
  c.wayland_display = value_of(env, "WAYLAND_DISPLAY");
  c.runtime_dir = value_of(env, "XDG_RUNTIME_DIR");

  if (const auto fault = value_of(env, "ZD_TEST_FAULT")) c.test_fault = *fault;
  // The presence of the variable is enough, so even an empty value sets the flag.
  c.test_fixed_reconnect = env.contains("ZD_TEST_FIXED_RECONNECT");
  if (const auto silence = value_of(env, "ZD_TEST_LINK_SILENCE")) {
    if (const auto seconds = text::positive_whole(*silence)) c.link_silence = std::chrono::seconds(*seconds);
  }

  // Every table setting present in the environment is listed, even when empty. Secret values
  // become ***, and every other value goes through ws::redact_password.
  for (const auto& s : settings) {
    const auto it = env.find(s.name);
    if (it == env.end()) continue;
    c.given.push_back(fmt::format("{}={}", s.name, s.secret ? "***" : ws::redact_password(it->second)));
  }
  for (const auto& [name, value] : env) {
    // Any letter case: zendrik_server is not the setting, but meant it.
    if (!upper(name).starts_with(prefix)) continue;
    const bool known = std::any_of(settings.begin(), settings.end(), [&](const auto& s) { return s.name == name; });
    if (!known) {
      warn.push_back(fmt::format("{} is not a setting of zendrix_daemon and is ignored; did you mean {}?", shown(name),
                                 nearest_setting(name)));
    }
  }
  return c;
}

}  // namespace zd
