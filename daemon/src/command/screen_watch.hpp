#pragma once
// Screen health: a small sample of the screen every period (a few dozen
// pixels, read by the sampler tool, never the whole screen), judged black
// (every sampled pixel dark) and unchanged (the same sample as before). The
// state report shows it; one warn line when the screen turns black, one info
// line when it shows a picture again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "command/running_app.hpp"

namespace zd {

struct ScreenSample {
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB
  friend bool operator==(const ScreenSample&, const ScreenSample&) = default;
};

// The sampler's output: "W H" on the first line, RRGGBB words on the second.
// Pure.
Result<ScreenSample> parse_screen_sample(std::string_view output);

// Runs the sampler on the display.
Result<ScreenSample> sample_screen();

struct ScreenWatchSettings {
  std::chrono::seconds period{60};
  // Restart the app after the screen was black this long (while an app runs),
  // at most once per `restart_spacing`.
  std::optional<std::chrono::seconds> black_restart;
  std::chrono::seconds restart_spacing{3600};
};

class ScreenWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned dark = 16;  // of 255, per channel

  explicit ScreenWatch(ScreenWatchSettings settings) : settings_(settings) {}

  // Judges a new sample taken at `now`; logs when the screen turns black or
  // shows a picture again.
  void add(const ScreenSample& sample, Clock::time_point now);

  // The sampler failed (the X server gone, say): the report says why until a
  // sample succeeds again, which starts the judging afresh.
  void failed(std::string why);

  // The display is off on purpose: it is not judged (a dark screen is what
  // was asked for), and the report says so until a sample is taken again.
  void display_off();

  // The state report's member: {"black":true,"unchanged_s":180}, or
  // {"error":"<the sampler's text>"}, or {"display_off":true}; null before
  // the first sample.
  nlohmann::json report(Clock::time_point now) const;

  // Whether the app should be started again now because the screen has been
  // black long enough while it ran: black time counts from the later of the
  // screen turning black and the app's start (`app_since`; nothing when no
  // app runs). Notes the restart when it says yes.
  bool black_restart_due(Clock::time_point now, std::optional<Clock::time_point> app_since);

  // Takes a sample, judges it, and restarts the saved app when the black
  // restart is due. Blocks while the sampler runs.
  void check(const std::shared_ptr<RunningApp>& running_app);

  const ScreenWatchSettings& settings() const { return settings_; }

 private:
  ScreenWatchSettings settings_;
  mutable std::mutex mutex_;
  std::optional<ScreenSample> last_;
  std::optional<std::string> error_;
  bool display_off_ = false;
  bool black_ = false;
  Clock::time_point changed_{};
  Clock::time_point black_since_{};
  std::optional<Clock::time_point> last_restart_;
};

// Whether every pixel of the sample is dark. Pure.
bool is_black(const ScreenSample& sample);

}  // namespace zd
