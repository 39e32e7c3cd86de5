#include "command/display.hpp"

#include <fmt/format.h>

#include "base/shell.hpp"
#include "base/text.hpp"
#include "command/context.hpp"
#include "command/settings.hpp"
#include "command/x_display.hpp"

namespace zd {
namespace {

// Output names as X servers give them need no quoting; anything else is
// quoted so that no name can change what the script does.
Result<std::string> output_word(std::string_view name) {
  const bool plain = !name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789._-:+@/") == std::string_view::npos;
  if (plain) return std::string(name);
  return shell_quote(name);
}

}  // namespace

data::Screen parse_xrandr_listing(std::string_view listing) {
  data::Screen screen;
  bool first = true;
  while (!listing.empty()) {
    std::string_view line = text::next_line(listing);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {  // the summary line of the X screen
      first = false;
      continue;
    }
    if (!line.empty() && line.front() == ' ') continue;  // a mode under an output
    // Name, state, the rest. Some drivers list a disconnected output as its
    // name and state alone: that is an output too, just not a primary one.
    const auto first_space = line.find(' ');
    if (first_space == std::string_view::npos) continue;  // a lone word is no output line
    const auto second_space = line.find(' ', first_space + 1);
    data::Output output;
    output.name = std::string(line.substr(0, first_space));
    output.connected = line.substr(first_space + 1, second_space - first_space - 1) == "connected";
    output.primary = second_space != std::string_view::npos && line.substr(second_space + 1).starts_with("primary");
    screen.outputs.push_back(std::move(output));
  }
  return screen;
}

Result<data::Screen> xrandr() {
  ZD_TRY(listing, run_x_strict("xrandr", "xrandr"));
  return parse_xrandr_listing(listing);
}

Result<void> apply_rotation(const data::XrandrRotation& rotation) {
  ZD_TRY(screen, xrandr());
  const bool listed = std::any_of(screen.outputs.begin(), screen.outputs.end(),
                                  [&](const data::Output& o) { return o.name == rotation.screen; });
  if (!listed) return fail("Screen does not exist");

  ZD_TRY(output, output_word(rotation.screen));
  const auto orientation = data::xrandr_text(rotation.orientation);
  ZD_CHECK(run_x_strict("xrandr", fmt::format("xrandr --output {} --rotate {}", output, orientation)));
  return {};
}

HandlerResult set_screen_orientation(const data::XrandrRotation& rotation) {
  ZD_CHECK(apply_rotation(rotation));
  ZD_CHECK(write_config(settings_file::rotation_config, rotation));
  return fmt::format("Screen {} orientation set to {}", rotation.screen, data::xrandr_text(rotation.orientation));
}

HandlerResult handle(const data::command<"list_display">&, const CommandContext&) {
  ZD_TRY(screen, xrandr());
  return data::to_json(screen);
}

HandlerResult handle(const data::command<"set_xrandr_rotation">& c, const CommandContext&) {
  return set_screen_orientation(c.params);
}

}  // namespace zd
