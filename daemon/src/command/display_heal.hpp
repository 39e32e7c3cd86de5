#pragma once
// Display self-heal: a TV or monitor that was power-cycled comes back
// unrotated, with the wrong gamma and misaligned touch. Once a minute (with
// the calibration job) the saved output is compared with what xrandr lists,
// and the saved settings are applied again when it shows another rotation or
// has come back.

#include <optional>
#include <string>
#include <string_view>

#include "data/commands.hpp"

namespace zd {

// What xrandr lists for one output.
struct OutputState {
  bool connected = false;
  bool active = false;  // it shows a picture (it has a mode and a position)
  data::Orientation rotation = data::Orientation::Normal;
  friend bool operator==(const OutputState&, const OutputState&) = default;
};

// The state of output `name` in an xrandr listing; nothing when it is not
// listed. Pure.
std::optional<OutputState> output_state(std::string_view listing, std::string_view name);

// Remembers the output's state from one look to the next.
class DisplayHeal {
 public:
  // Why the saved settings must be applied again, or nothing: the output is
  // active with another rotation than `saved`, or active again after it was
  // disconnected, off or not listed. Pure but for the state it keeps.
  std::optional<std::string> look(const data::XrandrRotation& saved, const std::optional<OutputState>& now);

 private:
  std::optional<std::optional<OutputState>> last_;  // nothing before the first look
};

// One look with xrandr, and the saved settings applied again (in the order
// of the restore at start, failures logged "{occasion}") when it finds
// something, with one info line saying what. False when there was nothing to
// do or no rotation is saved.
bool heal_display(DisplayHeal& heal, std::string_view occasion);

}  // namespace zd
