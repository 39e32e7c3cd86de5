#pragma once
// Display outputs and their rotation, through xrandr.

#include <string_view>

#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

// The outputs of an xrandr listing, in listing order. Pure.
data::Screen parse_xrandr_listing(std::string_view listing);

// Runs `xrandr` and parses its listing.
Result<data::Screen> xrandr();

// Rotates a listed output; nothing is saved.
Result<void> apply_rotation(const data::XrandrRotation& rotation);

// Rotates a listed output and saves the rotation.
HandlerResult set_screen_orientation(const data::XrandrRotation& rotation);

HandlerResult handle(const data::command<"list_display">&, const CommandContext&);
HandlerResult handle(const data::command<"set_xrandr_rotation">& c, const CommandContext&);

}  // namespace zd
