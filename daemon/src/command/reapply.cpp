#include "command/reapply.hpp"

#include "base/log.hpp"
#include "command/display.hpp"
#include "command/gamma.hpp"
#include "command/settings.hpp"
#include "command/touch.hpp"

namespace zd {

void reapply_saved_settings(std::string_view log_target, std::string_view occasion) {
  if (auto gamma = read_config<data::SetGamma>(settings_file::gamma_config)) {
    if (auto r = set_gamma(*gamma); !r) {
      log::error(log_target, "Failed to set brightness {} {}: {}", data::diag(*gamma), occasion, r.error().message);
    }
  }
  if (auto r = set_default_xinputs(); !r) {
    log::error(log_target, "Failed to set default xinputs {}: {}", occasion, r.error().message);
  }
  if (auto touch = read_config<data::XinputTransform>(settings_file::xinput_config)) {
    if (auto r = set_xinput(*touch); !r) {
      log::error(log_target, "Failed to set xinput transform {} {}: {}", data::diag(*touch), occasion,
                 r.error().message);
    }
  }
  if (auto rotation = read_config<data::XrandrRotation>(settings_file::rotation_config)) {
    if (auto r = set_screen_orientation(*rotation); !r) {
      log::error(log_target, "Failed to set xrandr {} {}: {}", data::diag(*rotation), occasion, r.error().message);
    }
  }
}

}  // namespace zd
