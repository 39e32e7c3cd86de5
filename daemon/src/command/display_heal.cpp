/*
 * Decides when the saved display settings must be applied again, and applies them. heal_display
 * reads the saved rotation and the output's state now, then passes both to DisplayHeal::look. It
 * calls reapply_saved_settings when look gives a reason. look keeps the previous state to notice
 * an output that came back. It also counts tries, so that a display that never takes the settings
 * is tried at most once per retry_after.
 */
#include "command/display_heal.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "command/display.hpp"
#include "command/display_power.hpp"
#include "command/reapply.hpp"
#include "command/settings.hpp"

namespace zd {

std::optional<OutputState> output_state(std::string_view listing, std::string_view name) {
  for (const auto& line : parse_output_lines(listing)) {
    if (line.name == name) return OutputState{line.connected, line.active, line.rotation};
  }
  return std::nullopt;
}

std::optional<std::string> DisplayHeal::look(const data::XrandrRotation& saved, const std::optional<OutputState>& now,
                                             Clock::time_point at) {
  // last_ holds nothing before the first look, so an output that is active at the first look is
  // not taken as having come back; only a different rotation counts then.
  const auto before = last_;
  last_ = now;
  std::optional<std::string> found;
  if (!now || !now->connected || !now->active) {
    found = std::nullopt;
  } else if (now->rotation != saved.orientation) {
    found = fmt::format("{} shows the rotation {}, saved is {}", saved.screen, data::xrandr_text(now->rotation),
                        data::xrandr_text(saved.orientation));
  } else if (before && (!*before || !(*before)->connected || !(*before)->active)) {
    found = fmt::format("{} is back after it was {}", saved.screen,
                        !*before ? "not listed" : !(*before)->connected ? "disconnected" : "off");
  }
  if (!found) {
    tries_ = 0;
    last_try_.reset();
    return std::nullopt;
  }
  // Worked count: looks 1 to 5 with the same finding each return it. The sixth sets the notice and
  // raises tries_ to 6 so the notice is set only once. From then on the finding is returned only
  // when an hour has passed since the last try.
  if (tries_ >= tries_in_a_row) {
    if (tries_ == tries_in_a_row) {
      notice_ = fmt::format("Display self-heal: {} after {} tries in a row; trying again once an hour", *found,
                            tries_in_a_row);
      ++tries_;  // said once
    }
    if (last_try_ && at - *last_try_ < retry_after) return std::nullopt;
  } else {
    ++tries_;
  }
  last_try_ = at;
  return found;
}

bool heal_display(DisplayHeal& heal, std::string_view occasion) {
  // A display switched off on purpose is not to be brought back.
  if (display_power_state().off_on_purpose) return false;
  const auto saved = read_config<data::XrandrRotation>(settings_file::rotation_config);
  if (!saved) return false;
  auto now = display_server().output_state(saved->screen);
  if (!now) return false;  // nothing known: the next look decides
  const auto found = heal.look(*saved, *now);
  if (auto notice = heal.take_notice()) log::error(log::target::main, "{}", *notice);
  if (!found) return false;
  log::info(log::target::main, "Display self-heal: {}; applying the saved rotation, gamma and touch calibration again",
            *found);
  reapply_saved_settings(log::target::main, occasion);
  return true;
}

}  // namespace zd
