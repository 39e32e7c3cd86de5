#pragma once
// The forced reboot through the kernel's SysRq interface.

#include "command/handler.hpp"
#include "command/process_command.hpp"

namespace zd {

// Enables SysRq, announces the restart through `early_answer` and reboots at
// once. Null when the reboot request returned (it normally does not).
HandlerResult force_restart(const EarlyAnswer& early_answer);

}  // namespace zd
