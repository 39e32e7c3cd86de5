#pragma once
// Runs the handler of one command from the server.

#include <chrono>

#include "command/context.hpp"
#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

// Blocks while the command's scripts run.
HandlerResult process_command(const data::CommandType& command, const CommandContext& context);

// The longest the command's handler can take, with every script bounded: a
// chain of three display tools and one network transfer, with room to spare
// (an update's download may take longer). A handler that runs longer is
// stuck.
std::chrono::milliseconds handler_time_bound(const data::CommandType& command);

}  // namespace zd
