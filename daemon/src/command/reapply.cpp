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

// One saved setting: applied when its file holds a record, then saved
// again; a failure is logged with `failed` ("Failed to set brightness").
template <class R>
void reapply(const char* file, Result<void> (*apply)(const R&), std::string_view failed, std::string_view log_target,
             std::string_view occasion) {
  const auto record = read_config<R>(file);
  if (!record) return;
  if (auto r = apply(*record); !r) {
    log::error(log_target, "{} {} {}: {}", failed, data::diag(*record), occasion, r.error().message);
  } else {
    save_again(file, *record, log_target, occasion);
  }
}

}  // namespace

void reapply_saved_settings(std::string_view log_target, std::string_view occasion) {
  reapply(settings_file::gamma_config, &apply_gamma, "Failed to set brightness", log_target, occasion);
  if (auto r = set_default_xinputs(); !r) {
    log::error(log_target, "Failed to set default xinputs {}: {}", occasion, r.error().message);
  }
  reapply(settings_file::xinput_config, &apply_xinput, "Failed to set xinput transform", log_target, occasion);
  reapply(settings_file::rotation_config, &apply_rotation, "Failed to set xrandr", log_target, occasion);
}

}  // namespace zd
