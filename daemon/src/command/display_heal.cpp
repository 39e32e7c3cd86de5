#include "command/display_heal.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "command/reapply.hpp"
#include "command/settings.hpp"
#include "command/x_display.hpp"

namespace zd {
namespace {

std::optional<data::Orientation> orientation_named(std::string_view word) {
  for (auto o : {data::Orientation::Normal, data::Orientation::Inverted, data::Orientation::Left,
                 data::Orientation::Right}) {
    if (data::xrandr_text(o) == word) return o;
  }
  return std::nullopt;
}

using text::next_word;

bool is_geometry(std::string_view word) {
  return !word.empty() && word.find('x') != std::string_view::npos && word.find('+') != std::string_view::npos &&
         word.front() >= '0' && word.front() <= '9';
}

}  // namespace

// "HDMI-1 connected primary 1920x1080+0+0 left (normal left inverted right x axis y axis) 527mm x 296mm":
// name, state, "primary" maybe, the geometry when it shows a picture, then
// the rotation when it is not normal.
std::optional<OutputState> output_state(std::string_view listing, std::string_view name) {
  bool first = true;
  while (!listing.empty()) {
    std::string_view line = text::next_line(listing);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty() || line.front() == ' ') continue;
    std::string_view rest = line;
    if (next_word(rest) != name) continue;
    OutputState state;
    state.connected = next_word(rest) == "connected";
    std::string_view word = next_word(rest);
    if (word == "primary") word = next_word(rest);
    state.active = is_geometry(word);
    if (state.active) {
      if (auto rotation = orientation_named(next_word(rest))) state.rotation = *rotation;
    }
    return state;
  }
  return std::nullopt;
}

std::optional<std::string> DisplayHeal::look(const data::XrandrRotation& saved, const std::optional<OutputState>& now) {
  const auto before = last_;
  last_ = now;
  if (!now || !now->connected || !now->active) return std::nullopt;
  if (now->rotation != saved.orientation) {
    return fmt::format("{} shows the rotation {}, saved is {}", saved.screen, data::xrandr_text(now->rotation),
                       data::xrandr_text(saved.orientation));
  }
  if (before && (!*before || !(*before)->connected || !(*before)->active)) {
    return fmt::format("{} is back after it was {}", saved.screen,
                       !*before ? "not listed" : !(*before)->connected ? "disconnected" : "off");
  }
  return std::nullopt;
}

bool heal_display(DisplayHeal& heal, std::string_view occasion) {
  const auto saved = read_config<data::XrandrRotation>(settings_file::rotation_config);
  if (!saved) return false;
  auto listing = run_x_strict("xrandr", "xrandr");
  if (!listing) return false;  // nothing known: the next look decides
  const auto found = heal.look(*saved, output_state(*listing, saved->screen));
  if (!found) return false;
  log::info(log::target::main, "Display self-heal: {}; applying the saved rotation, gamma and touch calibration again",
            *found);
  reapply_saved_settings(log::target::main, occasion);
  return true;
}

}  // namespace zd
