#pragma once
// Display outputs and their rotation (xrandr's listing read here; the
// display server lists and turns them).

#include <string>
#include <string_view>
#include <vector>

#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

// One output of an xrandr listing:
// "HDMI-1 connected primary 1920x1080+0+0 left (normal left inverted right x axis y axis) 527mm x 296mm":
// name, state, "primary" maybe, the geometry when it shows a picture, then
// the rotation when it is not normal.
struct OutputLine {
  std::string name;
  bool connected = false;
  bool primary = false;
  bool active = false;  // it shows a picture (it has a mode and a position)
  data::Orientation rotation = data::Orientation::Normal;
};

// The outputs of an xrandr listing, in listing order: each line but the
// first that is not indented, split at single spaces into its name, its
// state and the rest. Some drivers list a disconnected output as its name and
// state alone: that is an output too. Pure.
std::vector<OutputLine> parse_output_lines(std::string_view listing);

// The same as the catalogue's record. Pure.
data::Screen parse_xrandr_listing(std::string_view listing);

// Rotates a listed output; nothing is saved.
Result<void> apply_rotation(const data::XrandrRotation& rotation);

// Rotates a listed output and saves the rotation.
HandlerResult set_screen_orientation(const data::XrandrRotation& rotation);

HandlerResult handle(const data::command<"list_display">&, const CommandContext&);
HandlerResult handle(const data::command<"set_xrandr_rotation">& c, const CommandContext&);

}  // namespace zd
