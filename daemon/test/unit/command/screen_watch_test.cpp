/*
 * Tests the screen watch. parse_screen_sample reads a sampler's size line and hex pixels, and
 * is_black judges one sample. A ScreenWatch collects timed samples to report blackness and
 * unchanged time, and logs each change between black and picture once. It also decides when a
 * black screen should restart the app. Every call takes the time explicitly, so the tests step a
 * clock by hand from a one-hour base.
 */
#include "command/screen_watch.hpp"

#include <gtest/gtest.h>

#include "support/capture_stderr.hpp"

namespace zd {
namespace {

using namespace std::chrono_literals;

TEST(ScreenWatch, TheSamplersOutput) {
  const auto sample = parse_screen_sample("1280 800\n000000 ff0000 0a0b0c\n");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->pixels, (std::vector<std::uint32_t>{0x000000, 0xff0000, 0x0a0b0c}));
  // Each pixel must be exactly six hex digits. A size line with no pixels is rejected, as is empty
  // text.
  for (const char* bad : {"1280 800\n", "1280 800\n00000g\n", "1280 800\n0000 ffffff\n", ""}) {
    EXPECT_FALSE(parse_screen_sample(bad)) << bad;
  }
}

TEST(ScreenWatch, BlackMeansEverySampledPixelIsDark) {
  const std::pair<std::vector<std::uint32_t>, bool> cases[] = {
      {{0x000000, 0x000000}, true},
      {{0x101010, 0x0f0a00}, true},   // 16 of 255 is still dark
      {{0x000000, 0x110000}, false},  // one pixel of light
      {{0x000000, 0x000011}, false},
      {{0xff0000}, false},
  };
  // A pixel is dark only if every channel is dark. Red or blue at 0x11 already counts as light,
  // while 0x10 does not.
  for (const auto& [pixels, black] : cases) EXPECT_EQ(is_black({pixels}), black) << pixels.size();
}

TEST(ScreenWatch, ReportsBlackAndUnchangedAndSaysEachTurnOnce) {
  test::CaptureStderr log;
  ScreenWatch watch({});
  const auto t0 = ScreenWatch::Clock::time_point(1h);
  // Before any sample the report is null.
  EXPECT_EQ(watch.report(t0), nullptr);
  const ScreenSample black{{0, 0, 0}}, red{{0xff0000, 0xff0000, 0}}, blue{{0xff, 0, 0}};
  watch.add(black, t0);
  watch.add(black, t0 + 60s);
  // unchanged_s runs from the first of the identical samples (t0) to the report time: 180 s, not
  // 120 s from the second sample.
  EXPECT_EQ(watch.report(t0 + 180s), (nlohmann::json{{"black", true}, {"unchanged_s", 180}}));
  watch.add(red, t0 + 200s);
  watch.add(red, t0 + 260s);
  // Red first seen at 200 s and reported at 270 s gives 70. Blue differs from red though neither
  // is black, so at 300 s the count restarts at 0.
  EXPECT_EQ(watch.report(t0 + 270s), (nlohmann::json{{"black", false}, {"unchanged_s", 70}}));
  watch.add(blue, t0 + 300s);
  EXPECT_EQ(watch.report(t0 + 300s), (nlohmann::json{{"black", false}, {"unchanged_s", 0}}));
  const std::string text = log.text();
  const std::string warn = "WARN  zendrix_daemon::command] The screen is black\n";
  const std::string info = "INFO  zendrix_daemon::command] The screen shows a picture again\n";
  EXPECT_NE(text.find(warn), std::string::npos) << text;
  // find equal to rfind means the warning was logged once, even though two black samples came in.
  // The same holds for the info line across red and blue.
  EXPECT_EQ(text.find(warn), text.rfind(warn));
  EXPECT_NE(text.find(info), std::string::npos) << text;
  EXPECT_EQ(text.find(info), text.rfind(info));
}

TEST(ScreenWatch, ABlackScreenRestartsTheAppAtMostOnceAnHour) {
  test::CaptureStderr log;
  ScreenWatchSettings settings;
  settings.black_restart = 300s;
  ScreenWatch watch(settings);
  const auto t0 = ScreenWatch::Clock::time_point(1h);
  const ScreenSample black{{0}}, picture{{0xffffff}};
  const std::optional<ScreenWatch::Clock::time_point> since_start = t0 - 1h, none;
  watch.add(black, t0);
  // A restart needs black for the whole black_restart span, a running app, and no restart in the
  // hour before. 299 s is too early. 900 s falls within the hour after the restart granted at 300
  // s, and 3900 s is exactly an hour later.
  EXPECT_FALSE(watch.black_restart_due(t0 + 299s, since_start));
  EXPECT_FALSE(watch.black_restart_due(t0 + 300s, none)) << "no app runs";
  EXPECT_TRUE(watch.black_restart_due(t0 + 300s, since_start));
  EXPECT_FALSE(watch.black_restart_due(t0 + 900s, since_start)) << "within the hour";
  EXPECT_TRUE(watch.black_restart_due(t0 + 300s + 3600s, since_start));
  // A picture, then black again: the black time counts from then.
  watch.add(picture, t0 + 4000s);
  watch.add(black, t0 + 5000s);
  // The picture at 4000 s ends the black run, so black from 5000 s is not due until 5300 s.
  EXPECT_FALSE(watch.black_restart_due(t0 + 5299s, since_start));
  // Default settings ask for no black restart, so none is ever due.
  EXPECT_FALSE(ScreenWatch({}).black_restart_due(t0 + 9000s, since_start)) << "not asked for";
}

// Black before the app started does not count: only black time while it runs.
TEST(ScreenWatch, BlackTimeCountsFromTheAppsStart) {
  test::CaptureStderr log;
  ScreenWatchSettings settings;
  settings.black_restart = 10s;
  ScreenWatch watch(settings);
  const auto t0 = ScreenWatch::Clock::time_point(1h);
  watch.add(ScreenSample{{0}}, t0);  // black, no app yet
  const auto started = t0 + 15s;
  // The screen was black from t0, but the app started at 15 s, so the 10 s span is due at 25 s,
  // not at 10 s.
  EXPECT_FALSE(watch.black_restart_due(t0 + 16s, started));
  EXPECT_FALSE(watch.black_restart_due(started + 9s, started));
  EXPECT_TRUE(watch.black_restart_due(started + 10s, started));
}

// A sampler that fails is reported with its text until a sample succeeds;
// the judging then starts afresh.
TEST(ScreenWatch, AFailingSamplerIsReported) {
  test::CaptureStderr log;
  ScreenWatch watch({});
  const auto t0 = ScreenWatch::Clock::time_point(1h);
  watch.add(ScreenSample{{0}}, t0);
  // failed replaces the report with the error text. The next sample clears it, and unchanged time
  // counts from that sample (70 s to 80 s), not from the earlier black one.
  watch.failed("zendrix_screen_sample: Can't open display :9");
  EXPECT_EQ(watch.report(t0 + 60s), (nlohmann::json{{"error", "zendrix_screen_sample: Can't open display :9"}}));
  watch.add(ScreenSample{{0xffffff}}, t0 + 70s);
  EXPECT_EQ(watch.report(t0 + 80s), (nlohmann::json{{"black", false}, {"unchanged_s", 10}}));
}

}  // namespace
}  // namespace zd
