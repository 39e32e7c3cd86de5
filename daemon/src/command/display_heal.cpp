#include "command/display_heal.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "command/display.hpp"
#include "command/reapply.hpp"
#include "command/settings.hpp"
#include "command/x_display.hpp"

namespace zd {

std::optional<OutputState> output_state(std::string_view listing, std::string_view name) {
  for (const auto& line : parse_output_lines(listing)) {
    if (line.name == name) return OutputState{line.connected, line.active, line.rotation};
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
