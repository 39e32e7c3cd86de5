#pragma once
// Touch calibration: the "Coordinate Transformation Matrix" of the touch
// controller, through xinput (or the compositor's own way on Wayland).

#include <array>
#include <string>
#include <string_view>

#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

// The matrix of the three common controllers, set by set_default_xinputs.
inline constexpr std::string_view default_touch_matrix = "0 -1 1 1 0 0 0 0 1";
const std::array<std::string_view, 3>& default_touch_devices();

// The kind's device name as the device calls itself; empty for the device
// xinput knows by its id 9 (on Wayland: the first touch device).
std::string_view device_name(const data::XInput& xinput);

// How the kind's device is named on an xinput command line: a named
// controller in double quotes, the device id 9, or a custom name quoted for
// the shell. A custom name that xinput would read as an option (it starts
// with '-') or that holds a NUL byte is refused.
Result<std::string> device_argument(const data::XInput& xinput);

// The kind's matrix, nine numbers; a custom transform whose pieces are not
// all numbers is refused.
Result<std::string> matrix_words(const data::XInput& xinput);

// The kind's matrix as xinput arguments; a custom transform is split at white
// space and each piece quoted; a piece that is not a number is refused.
Result<std::string> matrix_argument(const data::XInput& xinput);

// {"current_input": ..., "input_list": ...}
HandlerResult list_xinput();

// The default matrix on the three common controllers; never fails on xinput's
// exit code.
HandlerResult set_default_xinputs();

// One kind's matrix on its device; nothing is saved.
Result<void> apply_xinput(const data::XinputTransform& transform);

// What `xinput list-props` prints (on Wayland, what the compositor says) for the kind's device, whatever its exit
// code; the runner's error when it could not run.
Result<std::string> current_input_of(const data::XInput& xinput);

// One kind's matrix on its device; saves the kind.
HandlerResult set_xinput(const data::XinputTransform& transform);

HandlerResult handle(const data::command<"list_xinput">&, const CommandContext&);
HandlerResult handle(const data::command<"set_default_xinputs">&, const CommandContext&);
HandlerResult handle(const data::command<"set_xinput_transform">& c, const CommandContext&);

}  // namespace zd
