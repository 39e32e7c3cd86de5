/*
 * Tests display power control against fake cec-client and xset tools that record their arguments.
 * monitor_state reads the monitor line of xset q output. set_display_power switches the display
 * through CEC and DPMS. The fixture clears the off_on_purpose flag after each test, because
 * display_power_state() outlives single calls. The last test varies which tools exist and what
 * xset reports, to pin down which combinations succeed and the exact error text otherwise.
 */
#include "command/display_power.hpp"

#include <gtest/gtest.h>

#include "support/capture_stderr.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

using Call = test::FakeTools::Call;

TEST(DisplayPower, MonitorStateFromXsetQ) {
  const std::pair<const char*, const char*> cases[] = {
      {"DPMS (Energy Star):\n  Standby: 600    Suspend: 600    Off: 600\n  DPMS is Enabled\n  Monitor is On\n", "on"},
      {"  DPMS is Enabled\n  Monitor is Off\n", "off"},
      {"  DPMS is Enabled\n  Monitor is in Standby\n", "off"},
      {"Server does not have the DPMS Extension\n", "unknown"},
      {"", "unknown"},
  };
  // Standby counts as off. A missing extension, or empty text, gives unknown rather than a
  // failure.
  for (const auto& [text, state] : cases) EXPECT_EQ(monitor_state(text), state) << text;
}

class DisplayPowerSwitch : public ::testing::Test {
 protected:
  // Without this reset, a test that turns the display off would leave off_on_purpose set for the
  // next test.
  void TearDown() override { display_power_state().off_on_purpose = false; }
  test::TempWorkDir dir;
  test::FakeTools tools;
  test::CaptureStderr log;
};

// CEC first (its command on standard input), then DPMS, enabled first.
TEST_F(DisplayPowerSwitch, CecThenDpms) {
  // The fake cec-client appends its standard input to a file in the fake tools' directory ($d).
  // That file is how the CEC command text is checked below.
  tools.add("cec-client", "", "", 0, "cat >> \"$d/cec.stdin\"");
  tools.add("xset", "  DPMS is Enabled\n  Monitor is On\n");
  auto off = set_display_power({data::Power::Off});
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ(*off, "Display power set to off");
  EXPECT_TRUE(display_power_state().off_on_purpose);
  EXPECT_TRUE(display_power_state().in_use);
  ASSERT_TRUE(set_display_power({data::Power::On}));
  EXPECT_FALSE(display_power_state().off_on_purpose);
  // Each switch runs cec-client first, then xset q to look for DPMS, then +dpms to enable it
  // before forcing the new state. The order is the same for off and on.
  EXPECT_EQ(tools.calls(), (std::vector<Call>{{"cec-client", "-s", "-d", "1"},
                                              {"xset", "q"},
                                              {"xset", "+dpms"},
                                              {"xset", "dpms", "force", "off"},
                                              {"cec-client", "-s", "-d", "1"},
                                              {"xset", "q"},
                                              {"xset", "+dpms"},
                                              {"xset", "dpms", "force", "on"}}));
  // Both runs append to one file with no separator, so 'standby 0' from off and 'on 0' from on
  // appear joined.
  EXPECT_EQ(dir.read_file(tools.dir() / "cec.stdin"), "standby 0on 0");
}

// xset's exit status cannot tell whether DPMS exists, so its text decides. Switching succeeds if
// either DPMS or a CEC adapter works. Otherwise the error says which CEC part is missing: the
// program or an answering adapter.
TEST_F(DisplayPowerSwitch, WhatIsEnough) {
  // What xset prints, and its exit status (0 even without the extension).
  const std::string with_dpms = "  DPMS is Enabled\n  Monitor is On\n";
  const std::string without = "DPMS (Energy Star):\n  Server does not have the DPMS Extension\n";
  const struct {
    const char* name;
    int cec;  // cec-client's exit status; -1: not installed
    std::string xset_out, xset_err;
    int xset_code;
    const char* error;  // nullptr: switched
  } cases[] = {
      {"DPMS alone", -1, with_dpms, "", 0, nullptr},
      {"CEC alone", 0, without, "server does not have extension for dpms option\n", 0, nullptr},
      {"neither, no cec-client", -1, without, "", 0,
       "The display's power cannot be set: the X server has no DPMS extension and cec-client is not installed"},
      {"neither, no adapter", 1, without, "", 0,
       "The display's power cannot be set: the X server has no DPMS extension and no CEC adapter answers"},
      {"no display", -1, "", "xset:  unable to open display \":9\"\n", 1, "xset:  unable to open display \":9\"\n"},
  };
  for (const auto& c : cases) {
    test::FakeTools own;
    if (c.cec >= 0) own.add("cec-client", "", "", c.cec);
    own.add("xset", c.xset_out, c.xset_err, c.xset_code);
    // Without its own cec-client, none is found on the search path.
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    // PATH is narrowed to the fake directory and the system bin directories for this case only. It
    // is restored right after the call, so later cases and tests see the old search path.
    if (c.cec < 0) ::setenv("PATH", (own.dir().string() + ":/usr/bin:/bin").c_str(), 1);
    auto got = set_display_power({data::Power::Off});
    ::setenv("PATH", saved.c_str(), 1);
    // In the no display case xset exits 1, and its stderr becomes the error unchanged.
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    }
  }
}

}  // namespace
}  // namespace zd
