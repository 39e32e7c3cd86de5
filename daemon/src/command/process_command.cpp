/*
 * Dispatches a server command to its handler and computes how long that handler may take before it
 * counts as stuck.
 */
#include "command/process_command.hpp"

#include "base/log.hpp"
#include "command/app.hpp"
#include "command/device_token.hpp"
#include "command/display.hpp"
#include "command/display_power.hpp"
#include "command/gamma.hpp"
#include "command/log_lines.hpp"
#include "command/restart.hpp"
#include "command/screenshot.hpp"
#include "command/touch.hpp"
#include "command/update.hpp"

namespace zd {

// A command that lasts a download gets max_download as its transfer allowance, any other the
// default network limit. With a 10 s script limit and a 20 s network limit, that would be 30 + 20
// + 30 = 80 s.
std::chrono::milliseconds handler_time_bound(const data::CommandType& command) {
  const auto transfer = data::lasts(command) == data::Lasts::a_download
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(max_download)
                            : std::chrono::milliseconds(default_network_limit);
  return 3 * default_script_limit() + transfer + std::chrono::seconds(30);
}

// std::visit picks the handle overload by the variant's active alternative, so every command type
// needs one.
HandlerResult process_command(const data::CommandType& command, const CommandContext& context) {
  // The `handle` overload of each command, declared beside its handler.
  return std::visit([&](const auto& c) { return handle(c, context); }, command);
}

}  // namespace zd
