#pragma once
// Runs the handler of one command from the server.

#include <functional>
#include <memory>
#include <string>

#include "command/handler.hpp"
#include "command/running_app.hpp"
#include "data/commands.hpp"

namespace zd {

// Queues an answer for the request being handled, before its handler has
// finished, and waits until it is queued.
using EarlyAnswer = std::function<void(nlohmann::json)>;

struct CommandContext {
  std::string server_url;  // as configured: for the screenshot upload
  std::shared_ptr<RunningApp> running_app;
  EarlyAnswer early_answer;
  std::function<std::string()> upload_roots;  // see UploadOptions::trust_roots
};

// Blocks while the command's scripts run.
HandlerResult process_command(const data::CommandType& command, const CommandContext& context);

}  // namespace zd
