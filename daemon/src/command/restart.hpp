#pragma once
// The forced reboot through the kernel's SysRq interface.

#include "command/context.hpp"
#include "command/handler.hpp"

namespace zd {

// Enables SysRq, announces the restart through `early_answer` and reboots at
// once. Null when the reboot request returned (it normally does not).
HandlerResult force_restart(const EarlyAnswer& early_answer);

// Answered before its work (see the catalogue): the notice is the answer.
HandlerResult handle(const data::command<"force_restart">&, const CommandContext& context);

}  // namespace zd
