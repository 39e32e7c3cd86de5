/*
 * Tests the cron calibration and screenshot jobs against fake external tools in a temporary
 * working directory. FakeTools records every invocation as an argument list and can be told what
 * each tool prints and returns. TempWorkDir lets a test write and read the settings file the job
 * consults, and CaptureStderr collects the log lines. Each test builds these before calling the
 * job, so the job runs against the fakes.
 */
#include "cronjob/works.hpp"

#include <gtest/gtest.h>

#include "command/settings.hpp"
#include "support/capture_stderr.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace zd::cron {
namespace {

using Call = test::FakeTools::Call;

// The full argument list expected when a saved record of kind other is applied; it is compared
// whole against the fourth recorded call.
const Call set_prop_9 = {"xinput", "set-prop", "9", "--type=float", "Coordinate Transformation Matrix",
                         "0", "1", "0", "1", "0", "0", "0", "0", "1"};

TEST(CalibrationWork, TheDefaultsThenTheSavedCalibration) {
  test::TempWorkDir dir;
  test::FakeTools tools;
  tools.add("xinput");
  calibration_work();
  // Without a saved device only the three defaults run.
  EXPECT_EQ(tools.calls().size(), 3u);
  // Index 2 of the first call is its third argument, the device name the first default targets.
  EXPECT_EQ(tools.calls()[0][2], "Zytronic Displays Limited Zytronic Touchscreen Controller");

  dir.write(settings_file::xinput_config, R"({"xinput":"other"})");
  // Clearing the recorded calls isolates the second run, so a count of four means the three
  // defaults plus one call for the saved record.
  tools.clear_calls();
  calibration_work();
  const auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], set_prop_9);
  // The job only reads the saved record: the file text is the same afterwards.
  EXPECT_EQ(dir.read(settings_file::xinput_config), R"({"xinput":"other"})");
}

TEST(CalibrationWork, FailuresAreLoggedWithTheSavedRecord) {
  test::TempWorkDir dir;
  test::FakeTools tools;
  // Every xinput call now writes this text to stderr and exits with 1, including the three default
  // calls.
  tools.add("xinput", "", "unable to find device 9\n", 1);
  dir.write(settings_file::xinput_config, R"({"xinput":"other"})");
  test::CaptureStderr log;
  calibration_work();
  EXPECT_NE(log.text().find("ERROR zendrix_daemon] Failed to set xinput transform XinputTransform { xinput: Other } "
                            "from cron: unable to find device 9\n"),
            std::string::npos)
      << log.text();
  // The defaults ignore xinput's exit code: no line for them.
  EXPECT_EQ(log.text().find("Failed to set default xinputs"), std::string::npos);
}

TEST(ScreenshotWork, AFailedUploadIsLogged) {
  test::TempWorkDir dir;
  test::FakeTools tools;
  // import and convert succeed here and only curl fails with exit code 7, so the logged line must
  // come from the upload step.
  tools.add("import", "", "", 0, "touch screen.png");
  tools.add("convert", "", "", 0, "touch screen.jpg");
  tools.add("curl", "", "curl: (7) Failed to connect\n", 7);
  test::CaptureStderr log;
  screenshot_work("http://127.0.0.1:1");
  EXPECT_NE(log.text().find("ERROR zendrix_daemon] Failed to take screenshot: curl: (7) Failed to connect\n"),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace zd::cron
