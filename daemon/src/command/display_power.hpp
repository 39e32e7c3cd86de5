#pragma once
// The display's power: on and off by the display's own way (DPMS on an X
// display, output power management on a Wayland compositor) and, where
// cec-client is installed and a CEC adapter answers, by CEC as well (most
// TVs of signage follow CEC; plain monitors know only DPMS). Signage is
// switched off at night: while the display is off on purpose, the screen
// watch does not call it black and the self-heal leaves it alone.

#include <atomic>
#include <string>
#include <string_view>

#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

// What the daemon knows of the display's power, shared by the command, the
// schedule, the screen watch, the self-heal and the state report.
struct DisplayPowerState {
  // The schedule is set, or the command was used since start: the state
  // report then says the display's power.
  std::atomic<bool> in_use{false};
  // Switched off by the command or the schedule, and not on again since.
  std::atomic<bool> off_on_purpose{false};
};
DisplayPowerState& display_power_state();

// Switches the display; "Display power set to on". CEC first, then the
// display's own way; an
// error when neither could do it, naming why.
HandlerResult set_display_power(const data::DisplayPower& request);

// "on", "off" or "unknown", as `xset q` says the monitor is ("unknown" when X
// or DPMS cannot tell). Pure.
std::string_view monitor_state(std::string_view xset_q);

// "on", "off" or "unknown", as the display says (on X: `xset q` read by
// monitor_state).
std::string read_display_power();

HandlerResult handle(const data::command<"set_display_power">& c, const CommandContext&);

}  // namespace zd
