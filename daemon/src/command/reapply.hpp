#pragma once

#include <string_view>

namespace zd {

// Applies the saved gamma, the default touch calibration, the saved
// calibration and the saved rotation, in this order; each failure is logged
// ("Failed to set brightness {record} {occasion}: {error}", ...) and the
// next step runs.
void reapply_saved_settings(std::string_view log_target, std::string_view occasion);

}  // namespace zd
