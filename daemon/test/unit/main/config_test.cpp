/*
 * Tests configuration_from, which turns an Environment map into a Config. It checks the defaults
 * when nothing is set and that each setting lands in its typed field. It also checks the list of
 * given settings, the warnings for unknown names and bad values, and the errors for unusable
 * server URLs. A last test checks that every known setting appears in the packaging env file and
 * the manual page. Each test passes its own map, so the process environment plays no part.
 */
#include "main/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zd {
namespace {

using namespace std::chrono_literals;

TEST(Config, NothingSetGivesTheDefaults) {
  // An empty environment gives no warnings and an empty given list; display then holds the
  // placeholder "(not set)".
  const Config c = configuration_from({});
  EXPECT_EQ(c.server_url, "https://manage.zendrix.io");
  EXPECT_EQ(c.script_limit, 30s);
  EXPECT_EQ(c.app_supervision.policy, AppSupervision::Policy::never);
  EXPECT_FALSE(c.display_heal);
  EXPECT_FALSE(c.screen_watch);
  EXPECT_FALSE(c.tls.ca_file);
  EXPECT_EQ(c.display, "(not set)");
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_TRUE(c.given.empty());
}

TEST(Config, ValuesAreReadOnce) {
  // DISPLAY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR are read into fields but do not appear in given,
  // which lists only the ZENDRIK_ settings.
  const Config c = configuration_from({{"ZENDRIK_SERVER", "http://10.0.0.1:8080"},
                                       {"ZENDRIK_SCRIPT_TIMEOUT", "7"},
                                       {"ZENDRIK_CA_FILE", "/etc/ca.pem"},
                                       {"ZENDRIK_APP_RESTART", "on-failure"},
                                       {"ZENDRIK_DISPLAY_HEAL", "on"},
                                       {"ZENDRIK_SCREEN_WATCH", "5"},
                                       {"ZENDRIK_SCREEN_BLACK_RESTART", "60"},
                                       {"ZENDRIK_LOG", "debug"},
                                       {"ZENDRIK_DISPLAY_SERVER", "wayland"},
                                       {"WAYLAND_DISPLAY", "wayland-1"},
                                       {"XDG_RUNTIME_DIR", "/run/user/1000"},
                                       {"DISPLAY", ":3"}});
  EXPECT_EQ(c.server_url, "http://10.0.0.1:8080");
  EXPECT_EQ(c.script_limit, 7s);
  EXPECT_EQ(c.tls.ca_file, "/etc/ca.pem");
  EXPECT_EQ(c.app_supervision.policy, AppSupervision::Policy::on_failure);
  EXPECT_TRUE(c.display_heal);
  ASSERT_TRUE(c.screen_watch);
  EXPECT_EQ(c.screen_watch->period, 5s);
  // black_restart is held inside screen_watch, so it exists only while watching is on.
  EXPECT_EQ(c.screen_watch->black_restart, 60s);
  EXPECT_EQ(c.log.filter, "debug");
  EXPECT_EQ(c.display, ":3");
  EXPECT_EQ(c.display_server, DisplaySetting::wayland);
  EXPECT_EQ(c.wayland_display, "wayland-1");
  EXPECT_EQ(c.runtime_dir, "/run/user/1000");
  // The streamed text is evaluated only when the check fails, so front() is called only on a
  // non-empty list.
  EXPECT_TRUE(c.warnings.empty()) << c.warnings.front();
  // In the order --help lists them.
  EXPECT_EQ(c.given, (std::vector<std::string>{"ZENDRIK_SERVER=http://10.0.0.1:8080", "ZENDRIK_CA_FILE=/etc/ca.pem",
                                               "ZENDRIK_LOG=debug", "ZENDRIK_SCRIPT_TIMEOUT=7",
                                               "ZENDRIK_APP_RESTART=on-failure", "ZENDRIK_DISPLAY_HEAL=on",
                                               "ZENDRIK_DISPLAY_SERVER=wayland", "ZENDRIK_SCREEN_WATCH=5",
                                               "ZENDRIK_SCREEN_BLACK_RESTART=60"}));
}

TEST(Config, WhatIsWorthAWarning) {
  const struct {
    Environment env;
    const char* warning;
  } cases[] = {
      {{{"ZENDRIK_SCREEN_WACH", "5"}},
       "ZENDRIK_SCREEN_WACH is not a setting of zendrix_daemon and is ignored; did you mean ZENDRIK_SCREEN_WATCH?"},
      {{{"ZENDRIK_SERVR", "x"}},
       "ZENDRIK_SERVR is not a setting of zendrix_daemon and is ignored; did you mean ZENDRIK_SERVER?"},
      {{{"ZENDRIK_APP_RESTART", "sometimes"}},
       "ZENDRIK_APP_RESTART: 'sometimes' is not one of never, on-failure, always; apps are not restarted"},
      {{{"ZENDRIK_DISPLAY_HEAL", "yes"}},
       "ZENDRIK_DISPLAY_HEAL: 'yes' is not one of off, on; the display is not healed"},
      {{{"ZENDRIK_DISPLAY_SERVER", "X11"}},
       "ZENDRIK_DISPLAY_SERVER: 'X11' is not one of auto, x11, wayland; the display server is chosen as with auto"},
      {{{"ZENDRIK_SCREEN_WATCH", "often"}},
       "ZENDRIK_SCREEN_WATCH: 'often' is neither off nor a number of seconds; the screen is not watched"},
      {{{"ZENDRIK_SCREEN_WATCH", "5"}, {"ZENDRIK_SCREEN_BLACK_RESTART", "-1"}},
       "ZENDRIK_SCREEN_BLACK_RESTART: '-1' is not a number of seconds; a black screen does not restart the app"},
      {{{"ZENDRIK_SCRIPT_TIMEOUT", "0"}},
       "ZENDRIK_SCRIPT_TIMEOUT: '0' is not a number of seconds; display tools may take 30 s"},
      // A typo names the setting that shares its words, in any letter case.
      {{{"ZENDRIK_SCHEDULE", "Mon 07:00-19:00"}},
       "ZENDRIK_SCHEDULE is not a setting of zendrix_daemon and is ignored; did you mean ZENDRIK_DISPLAY_SCHEDULE?"},
      {{{"zendrik_server", "http://x"}},
       "zendrik_server is not a setting of zendrix_daemon and is ignored; did you mean ZENDRIK_SERVER?"},
      // Bytes that are not text are shown escaped: one line, all of it text.
      {{{"ZENDRIK_HEALTH", "o\xffn\nFAKE LINE"}},
       "ZENDRIK_HEALTH: 'o\\xffn\\x0aFAKE LINE' is not one of off, on; the state report has no health"},
  };
  // Each case must give exactly one warning, matched word for word. The text names the fallback,
  // for example that a SCRIPT_TIMEOUT of 0 is refused and the 30 s default applies.
  for (const auto& c : cases) {
    const Config config = configuration_from(c.env);
    ASSERT_EQ(config.warnings.size(), 1u) << c.warning;
    EXPECT_EQ(config.warnings[0], c.warning);
  }
  // Off, or empty, is no reason for a line.
  EXPECT_TRUE(configuration_from({{"ZENDRIK_SCREEN_WATCH", "off"}, {"ZENDRIK_DISPLAY_HEAL", ""}}).warnings.empty());
  // A server URL that is empty, blank or not UTF-8 falls back to the
  // default, with an error that names the setting.
  const std::pair<const char*, const char*> servers[] = {
      {"", "ZENDRIK_SERVER is empty; connecting to https://manage.zendrix.io instead"},
      {"  \t", "ZENDRIK_SERVER is blank; connecting to https://manage.zendrix.io instead"},
      {"http://\xff", "ZENDRIK_SERVER: 'http://\\xff' is not valid UTF-8; connecting to https://manage.zendrix.io instead"},
  };
  // A server problem is reported under errors, not warnings, and the default URL is used.
  for (const auto& [value, error] : servers) {
    const Config config = configuration_from({{"ZENDRIK_SERVER", value}});
    EXPECT_EQ(config.server_url, "https://manage.zendrix.io") << value;
    EXPECT_EQ(config.errors, std::vector<std::string>{error}) << value;
  }
}

// Every setting is offered to the operator in the package's configuration
// file and described in the manual page (--help is made from the same list).
TEST(Config, EverySettingIsDocumented) {
  // A file that cannot be opened reads as empty text, which the ASSERTs below catch.
  auto read = [](const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string env = read(ZD_SOURCE_DIR "/packaging/env");
  const std::string manual = read(ZD_SOURCE_DIR "/packaging/zendrix_daemon.8");
  ASSERT_FALSE(env.empty());
  ASSERT_FALSE(manual.empty());
  for (const auto& s : known_settings()) {
    // The env file must hold each setting as a commented-out "#NAME=" line, while the manual only
    // needs the name somewhere in its text.
    EXPECT_NE(env.find("#" + std::string(s.name) + "="), std::string::npos) << s.name << " in packaging/env";
    EXPECT_NE(manual.find(s.name), std::string::npos) << s.name << " in the manual page";
  }
}

}  // namespace
}  // namespace zd
