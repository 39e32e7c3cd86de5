#include "cronjob/works.hpp"

#include "base/log.hpp"
#include "command/screenshot.hpp"
#include "command/settings.hpp"
#include "command/touch.hpp"

namespace zd::cron {

void calibration_work(DisplayHeal* heal) {
  if (heal && heal_display(*heal, "from cron")) return;
  if (auto r = set_default_xinputs(); !r) {
    log::error(log::target::main, "Failed to set default xinputs from cron: {}", r.error().message);
  }
  const auto saved = read_config<data::XinputTransform>(settings_file::xinput_config);
  if (!saved) return;
  if (auto r = set_xinput(*saved); !r) {
    log::error(log::target::main, "Failed to set xinput transform {} from cron: {}", data::diag(*saved),
               r.error().message);
  }
}

void screenshot_work(const std::string& server_url, const UploadOptions& upload) {
  if (auto r = take_screenshot_and_post(server_url, upload); !r) {
    log::error(log::target::main, "Failed to take screenshot: {}", r.error().message);
  }
}

}  // namespace zd::cron
