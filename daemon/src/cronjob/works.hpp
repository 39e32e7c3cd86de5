#pragma once
// The works of the two scheduled jobs. Their failures are logged (under the
// daemon's own target) and never reach the server.

#include <string>

#include "command/screenshot.hpp"

namespace zd::cron {

// The default touch calibration, then the saved one.
void calibration_work();

// A screenshot uploaded to the server.
void screenshot_work(const std::string& server_url, const UploadOptions& upload = {});

}  // namespace zd::cron
