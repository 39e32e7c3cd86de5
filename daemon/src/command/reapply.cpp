#include "command/reapply.hpp"

#include "base/log.hpp"
#include "command/display.hpp"
#include "command/gamma.hpp"
#include "command/settings.hpp"
#include "command/touch.hpp"

namespace zd {
namespace {

// The saved record goes back to its file, as the handler would save it; a
// failure there is not the tool's and is said so.
template <class R>
void save_again(const char* file, const R& record, std::string_view log_target, std::string_view occasion) {
  if (auto saved = write_config(file, record); !saved) {
    log::warn(log_target, "Applied {} {}, but could not save {}: {}", data::diag(record), occasion, file,
              saved.error().message);
  }
}

}  // namespace

void reapply_saved_settings(std::string_view log_target, std::string_view occasion) {
  if (auto gamma = read_config<data::SetGamma>(settings_file::gamma_config)) {
    if (auto r = apply_gamma(*gamma); !r) {
      log::error(log_target, "Failed to set brightness {} {}: {}", data::diag(*gamma), occasion, r.error().message);
    } else {
      save_again(settings_file::gamma_config, *gamma, log_target, occasion);
    }
  }
  if (auto r = set_default_xinputs(); !r) {
    log::error(log_target, "Failed to set default xinputs {}: {}", occasion, r.error().message);
  }
  if (auto touch = read_config<data::XinputTransform>(settings_file::xinput_config)) {
    if (auto r = apply_xinput(*touch); !r) {
      log::error(log_target, "Failed to set xinput transform {} {}: {}", data::diag(*touch), occasion,
                 r.error().message);
    } else {
      save_again(settings_file::xinput_config, *touch, log_target, occasion);
    }
  }
  if (auto rotation = read_config<data::XrandrRotation>(settings_file::rotation_config)) {
    if (auto r = apply_rotation(*rotation); !r) {
      log::error(log_target, "Failed to set xrandr {} {}: {}", data::diag(*rotation), occasion, r.error().message);
    } else {
      save_again(settings_file::rotation_config, *rotation, log_target, occasion);
    }
  }
}

}  // namespace zd
