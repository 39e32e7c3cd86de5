/*
 * Reads xrandr's text listing into output records and carries out the display commands.
 * parse_output_lines walks the listing line by line. parse_xrandr_listing narrows those records to
 * the catalogue's Screen. A rotation goes through the display server first and is then saved to
 * the rotation config. list_display asks the display server for its outputs instead of parsing a
 * listing here.
 */
#include "command/display.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/shell.hpp"
#include "base/text.hpp"
#include "command/context.hpp"
#include "command/settings.hpp"
#include "command/display_server.hpp"

namespace zd {
namespace {

// A geometry word looks like "1920x1080+0+0": it starts with a digit and holds both an x and a
// plus sign. Words such as "connected" or "(normal" fail the digit test.
bool is_geometry(std::string_view word) {
  return !word.empty() && word.find('x') != std::string_view::npos && word.find('+') != std::string_view::npos &&
         word.front() >= '0' && word.front() <= '9';
}

// Compares the word with xrandr_text of each of the four orientations. Any other word, "(normal"
// for one, gives nothing.
std::optional<data::Orientation> orientation_named(std::string_view word) {
  for (auto o : {data::Orientation::Normal, data::Orientation::Inverted, data::Orientation::Left,
                 data::Orientation::Right}) {
    if (data::xrandr_text(o) == word) return o;
  }
  return std::nullopt;
}

}  // namespace

std::vector<OutputLine> parse_output_lines(std::string_view listing) {
  std::vector<OutputLine> outputs;
  (void)text::next_line(listing);  // the summary line of the X screen
  while (!listing.empty()) {
    std::string_view line = text::next_line(listing);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && line.front() == ' ') continue;  // a mode under an output
    // Name, state, the rest, split at single spaces (two in a row give an
    // empty field). A line without a space is no output line.
    const auto first_space = line.find(' ');
    if (first_space == std::string_view::npos) continue;
    const auto second_space = line.find(' ', first_space + 1);
    OutputLine output;
    output.name = std::string(line.substr(0, first_space));
    // With no second space, second_space is npos and the length wraps to a huge value, so substr
    // takes the rest of the line: "DP-2 disconnected" still gives its state.
    output.connected = line.substr(first_space + 1, second_space - first_space - 1) == "connected";
    std::string_view rest = second_space == std::string_view::npos ? std::string_view{} : line.substr(second_space + 1);
    output.primary = rest.starts_with("primary");
    std::string_view word = text::next_word(rest);
    // After "primary" the geometry is the next word, so the word read first is passed over:
    // "HDMI-1 connected primary 1920x1080+0+0 left" gives geometry 1920x1080+0+0 and rotation
    // left.
    if (output.primary) word = text::next_word(rest);
    output.active = is_geometry(word);
    if (output.active) {
      // Only an active output carries a rotation word. "1920x1080+0+0 (normal left ...)" is
      // followed by "(normal", which names no rotation and leaves Normal.
      if (auto rotation = orientation_named(text::next_word(rest))) output.rotation = *rotation;
    }
    outputs.push_back(std::move(output));
  }
  return outputs;
}

data::Screen parse_xrandr_listing(std::string_view listing) {
  data::Screen screen;
  for (auto& line : parse_output_lines(listing)) {
    screen.outputs.push_back({std::move(line.name), line.connected, line.primary});
  }
  return screen;
}

Result<void> apply_rotation(const data::XrandrRotation& rotation) { return display_server().rotate(rotation); }

HandlerResult set_screen_orientation(const data::XrandrRotation& rotation) {
  ZD_CHECK(apply_rotation(rotation));
  // Saved only after the rotation took effect, so a rotation the display server refused is never
  // written to the rotation config.
  ZD_CHECK(write_config(settings_file::rotation_config, rotation));
  return fmt::format("Screen {} orientation set to {}", rotation.screen, data::xrandr_text(rotation.orientation));
}

HandlerResult handle(const data::command<"list_display">&, const CommandContext&) {
  ZD_TRY(screen, display_server().outputs());
  return data::to_json(screen);
}

HandlerResult handle(const data::command<"set_xrandr_rotation">& c, const CommandContext&) {
  return set_screen_orientation(c.params);
}

}  // namespace zd
