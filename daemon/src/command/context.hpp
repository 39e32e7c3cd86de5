#pragma once
// What a handler may need beyond its command's parameters.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "command/running_app.hpp"
#include "command/screenshot.hpp"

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

}  // namespace zd
