#pragma once
// What a handler may need beyond its command's parameters.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/shared_secret.hpp"
#include "command/running_app.hpp"
#include "command/transfer.hpp"

namespace zd {

// Queues an answer for the request being handled, before its handler has
// finished, and waits until it is queued.
using EarlyAnswer = std::function<void(nlohmann::json)>;

struct UpdateSettings;  // command/update.hpp

struct CommandContext {
  std::string server_url;  // as configured: for the screenshot upload
  std::shared_ptr<RunningApp> running_app;
  EarlyAnswer early_answer;  // set per request
  UploadOptions upload;      // trust, identity and proxy of the upload and the update's download
  std::shared_ptr<const UpdateSettings> update;
  // The device's credential, replaced by set_device_token (device_token.hpp).
  std::shared_ptr<SharedSecret> device_token;
};

}  // namespace zd
