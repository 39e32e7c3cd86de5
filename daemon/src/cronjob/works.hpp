#pragma once
// The works of the two scheduled jobs. Their failures are logged (under the
// daemon's own target) and never reach the server.

#include <functional>
#include <string>

namespace zd::cron {

// The default touch calibration, then the saved one.
void calibration_work();

// A screenshot uploaded to the server; `trust_roots` as for
// take_screenshot_and_post.
void screenshot_work(const std::string& server_url, const std::function<std::string()>& trust_roots = {});

}  // namespace zd::cron
