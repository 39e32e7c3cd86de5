#pragma once
// What the Wayland display tells its tools and reads from them: output
// transforms as sway and wlr-randr name them, the helper's listing of
// outputs, keys as wtype takes them, sway's input devices and calibration.
// Pure.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "data/commands.hpp"

namespace zd {

// An xrandr rotation as an output transform: turned the same way as xrandr
// turns it ("left" is a quarter turn counter-clockwise, the transform wl
// calls 90). sway counts its degrees the other way round.
std::string_view wlr_randr_transform(data::Orientation orientation);
std::string_view sway_transform(data::Orientation orientation);
// A wl_output transform (0-7) as the rotation xrandr would show.
data::Orientation orientation_of_transform(int transform);

// One line of the helper's `outputs`: "NAME TRANSFORM WIDTH HEIGHT".
struct WaylandOutput {
  std::string name;
  int transform = 0;
  int width = 0, height = 0;
};
Result<std::vector<WaylandOutput>> parse_wayland_outputs(std::string_view listing);

// Whether a name may be handed to a compositor's command parser as it is
// (sway splits commands at ';' and ',' and reads quotes): letters, digits
// and "._-:+@/" only.
bool plain_word(std::string_view name);

// A checked key text ("ctrl+r F5") as wtype's arguments: each word a chord,
// its modifiers held (-M) around its key (-k), then released (-m).
// xdotool's modifier names are understood (ctrl, control, shift, alt, meta,
// super, Super_L, ...). A chord without a key is refused.
Result<std::vector<std::string>> wtype_arguments(std::string_view keys);

// A touch device in sway's `get_inputs` listing (JSON): the one named
// `name`, or with no name the first touch device. Its identifier and what
// sway says of it.
struct SwayInput {
  std::string identifier;
  std::string description;  // the listing's entry, as JSON
};
Result<SwayInput> find_sway_input(std::string_view listing, std::string_view name);

// A 3x3 matrix ("a b c d e f 0 0 1") as the six numbers sway takes; another
// last row cannot be given to a compositor.
Result<std::string> sway_calibration(std::string_view matrix);

}  // namespace zd
