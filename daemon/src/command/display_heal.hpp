#pragma once
// Display self-heal: a TV or monitor that was power-cycled comes back
// unrotated, with the wrong gamma and misaligned touch. Once a minute (with
// the calibration job) the saved output is compared with what the display lists,
// and the saved settings are applied again when it shows another rotation or
// has come back.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "command/display_server.hpp"
#include "data/commands.hpp"

namespace zd {

// The state of output `name` in an xrandr listing; nothing when it is not
// listed. Pure.
std::optional<OutputState> output_state(std::string_view listing, std::string_view name);

// Remembers the output's state from one look to the next.
class DisplayHeal {
 public:
  using Clock = std::chrono::steady_clock;
  // A screen that never takes the saved settings (a TV that cannot show the
  // rotation, say) is tried this many times in a row, then once an hour.
  static constexpr unsigned tries_in_a_row = 5;
  static constexpr std::chrono::hours retry_after{1};

  // Why the saved settings must be applied again, or nothing: the output is
  // active with another rotation than `saved`, or active again after it was
  // disconnected, off or not listed; nothing too while tries are spaced out.
  // Pure but for the state it keeps.
  std::optional<std::string> look(const data::XrandrRotation& saved, const std::optional<OutputState>& now,
                                  Clock::time_point at = Clock::now());

  // Once, when the tries in a row are used up: the line that says so.
  std::optional<std::string> take_notice() { return std::exchange(notice_, std::nullopt); }

 private:
  std::optional<std::optional<OutputState>> last_;  // nothing before the first look
  unsigned tries_ = 0;                              // in a row, each followed by a look that found the same
  std::optional<Clock::time_point> last_try_;
  std::optional<std::string> notice_;
};

// One look at the display, and the saved settings applied again (in the order
// of the restore at start, failures logged "{occasion}") when it finds
// something, with one info line saying what. False when there was nothing to
// do or no rotation is saved.
bool heal_display(DisplayHeal& heal, std::string_view occasion);

}  // namespace zd
