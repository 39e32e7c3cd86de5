#pragma once
// Runs the handler of one command from the server.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "command/handler.hpp"
#include "command/running_app.hpp"
#include "command/screenshot.hpp"
#include "data/commands.hpp"

namespace zd {

// Queues an answer for the request being handled, before its handler has
// finished, and waits until it is queued.
using EarlyAnswer = std::function<void(nlohmann::json)>;

struct CommandContext {
  std::string server_url;  // as configured: for the screenshot upload
  std::shared_ptr<RunningApp> running_app;
  EarlyAnswer early_answer;
  UploadOptions upload;  // trust and identity of the screenshot upload
};

// Blocks while the command's scripts run.
HandlerResult process_command(const data::CommandType& command, const CommandContext& context);

// The longest a handler can take, with every script bounded: a chain of three
// display tools and one network transfer, with room to spare. A handler that
// runs longer is stuck.
std::chrono::milliseconds handler_time_bound();

}  // namespace zd
