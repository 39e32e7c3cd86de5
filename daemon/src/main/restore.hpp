#pragma once
// Applies the saved settings again when the daemon starts.

#include <memory>

#include "command/running_app.hpp"

namespace zd {

// Gamma, the default touch calibration, the saved calibration, the rotation.
void restore_device_settings();

// The saved app.
void restore_app(std::shared_ptr<RunningApp> running_app);

}  // namespace zd
