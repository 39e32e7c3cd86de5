#pragma once
// The works of the two scheduled jobs. Their failures are logged (under the
// daemon's own target) and never reach the server.

#include <string>

#include "command/display_heal.hpp"
#include "command/screenshot.hpp"

namespace zd::cron {

// The default touch calibration, then the saved one. With `heal`, first a
// look at the display: when it needs healing, the saved settings are applied
// again (which includes the calibration) instead.
void calibration_work(DisplayHeal* heal = nullptr);

// A screenshot uploaded to the server.
void screenshot_work(const std::string& server_url, const UploadOptions& upload = {});

}  // namespace zd::cron
