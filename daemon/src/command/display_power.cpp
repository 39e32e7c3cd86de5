#include "command/display_power.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"
#include "command/context.hpp"
#include "command/display_server.hpp"

namespace zd {
namespace {

// A CEC adapter may take a few seconds to answer; one that does not is no
// reason to wait long.
constexpr auto cec_limit = std::chrono::seconds(15);

// `cec-client -s` reads one command on its standard input and ends; its
// exit status says whether an adapter took it.
Result<void> cec(data::Power power) {
  const std::string words = power == data::Power::On ? "on 0" : "standby 0";
  ShellRun how;
  how.limit = cec_limit;
  how.input = words;
  ZD_TRY(run, run_shell("command -v cec-client >/dev/null || exit 127\ncec-client -s -d 1", how));
  if (run.exit_code == 127) return fail(ErrorKind::tool_missing, "cec-client is not installed");
  if (run.exit_code != 0) return fail("no CEC adapter answers");
  return {};
}

}  // namespace

DisplayPowerState& display_power_state() {
  static DisplayPowerState state;
  return state;
}

std::string_view monitor_state(std::string_view xset_q) {
  if (xset_q.find("Server does not have the DPMS Extension") != std::string_view::npos) return "unknown";
  std::string_view rest = xset_q;
  while (!rest.empty()) {
    const std::string_view line = text::trim(text::next_line(rest));
    if (!line.starts_with("Monitor is ")) continue;
    const std::string_view state = line.substr(11);
    if (state == "On") return "on";
    // Standby and suspend are DPMS's lighter ways of being off.
    if (state == "Off" || state == "in Standby" || state == "in Suspend") return "off";
  }
  return "unknown";
}

std::string read_display_power() { return display_server().power_state(); }

HandlerResult set_display_power(const data::DisplayPower& request) {
  const auto by_cec = cec(request.power);
  if (!by_cec) log::debug(log::target::command, "No display power through CEC: {}", by_cec.error().message);
  const auto by_display = display_server().set_power(request.power);
  if (!by_display && !by_cec) {
    if (by_display.error().kind != ErrorKind::unsupported) return fail(by_display.error());
    return fail(ErrorKind::unsupported,
                "The display's power cannot be set: " + by_display.error().message + " and " +
                    std::string(by_cec.error().kind == ErrorKind::tool_missing ? "cec-client is not installed"
                                                                               : "no CEC adapter answers"));
  }
  auto& state = display_power_state();
  state.in_use = true;
  state.off_on_purpose = request.power == data::Power::Off;
  return fmt::format("Display power set to {}", data::wire_name(request.power));
}

HandlerResult handle(const data::command<"set_display_power">& c, const CommandContext&) {
  return set_display_power(c.params);
}

}  // namespace zd
