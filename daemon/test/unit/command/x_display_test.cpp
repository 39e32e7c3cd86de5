/*
 * Tests for recognising an X display that cannot be opened and for logging its loss and return.
 * One table feeds stderr texts from several X tools to cannot_open_display. The other test runs
 * run_x_strict against fake tools whose output and exit status change mid-test, then checks the
 * captured log.
 */
#include "command/x_display.hpp"

#include <gtest/gtest.h>

#include "support/capture_stderr.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

// Each tool words the failure differently. Rows marked false are other errors from the same tools
// and must not count as a lost display.
TEST(XDisplay, EachToolsWayOfSayingTheDisplayCannotBeOpened) {
  const struct {
    const char* tool;
    const char* stderr_text;
    bool unreachable;
  } cases[] = {
      {"xrandr", "Can't open display \n", true},
      {"xinput", "Unable to connect to X server\n", true},
      {"xgamma", "xgamma:  unable to open display ''\n", true},
      {"import", "import-im6.q16: unable to open X server `' @ error/import.c/ImportImageCommand/346.\n", true},
      {"xdotool", "Error: Can't open display: (null)\nFailed creating new xdo instance\n", true},
      {"xinput", "unable to find device 9\n", false},
      {"xrandr", "xrandr: output screen cannot use rotation \"left\" reflection \"none\"\n", false},
      {"xgamma", "Gamma values must be between  0.100 and 10.000\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cannot_open_display(c.stderr_text), c.unreachable) << c.tool;
}

// One warn line when the display goes away, one info line when it is back;
// nothing per run in between.
TEST(XDisplay, UnreachableAndBackAreEachSaidOnce) {
  test::TempWorkDir dir;
  test::FakeTools tools;
  // This name is the one quoted in both expected log lines below.
  set_x_display_name(":42");
  test::CaptureStderr log;
  // Exit status 1 with the open-display text: three failing runs must give a single warning.
  tools.add("xrandr", "", "Can't open display :42\n", 1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_x_strict("xrandr", "xrandr"));
  // A different xrandr fault still fails the run, but it leaves the unreachable state as it was,
  // so neither line is logged again.
  tools.add("xrandr", "", "xrandr: output screen cannot use rotation \"left\" reflection \"none\"\n", 1);
  EXPECT_FALSE(run_x_strict("xrandr", "xrandr"));  // another fault: the display is no better or worse
  tools.add("xinput", "listing\n");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run_x_strict("xinput", "xinput"));
  const std::string text = log.text();
  const std::string warn = "WARN  zendrix_daemon::command] Cannot open the X display :42 (xrandr: Can't open display :42)\n";
  const std::string info = "INFO  zendrix_daemon::command] The X display :42 can be opened again\n";
  EXPECT_NE(text.find(warn), std::string::npos) << text;
  // find equal to rfind means the line appears exactly once; the last check requires the warning
  // to come before the info line.
  EXPECT_EQ(text.find(warn), text.rfind(warn)) << text;
  EXPECT_NE(text.find(info), std::string::npos) << text;
  EXPECT_EQ(text.find(info), text.rfind(info)) << text;
  EXPECT_LT(text.find(warn), text.find(info));
}

}  // namespace
}  // namespace zd
