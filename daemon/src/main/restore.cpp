/*
 * Puts back the saved device settings and the saved app at start; a failure to start the app is
 * logged, not returned.
 */
#include "main/restore.hpp"

#include "base/log.hpp"
#include "command/app.hpp"
#include "command/reapply.hpp"
#include "command/settings.hpp"

namespace zd {
namespace {
constexpr auto& target = log::target::main;
}  // namespace

void restore_device_settings() { reapply_saved_settings(target, "on start"); }

void restore_app(std::shared_ptr<RunningApp> running_app) {
  const auto app = read_config<data::App>(settings_file::app_config);
  // When read_config gives nothing, no app is started.
  if (!app) return;
  if (auto r = set_app(*app, std::move(running_app)); !r) {
    log::error(target, "Failed to run app {} on start: {}", data::diag(*app), r.error().message);
  }
}

}  // namespace zd
