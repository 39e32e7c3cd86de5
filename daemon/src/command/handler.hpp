#pragma once
// What every command handler gives back: one JSON value, or an error with
// one message. Each command of the catalogue has a `handle` overload beside
// its handler, declared in the handler's header:
//   HandlerResult handle(const data::command<"set_gamma">& c, const CommandContext& context);
// process_command calls it; a command without one does not compile.

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "data/commands.hpp"

namespace zd {

using HandlerResult = Result<nlohmann::json>;

struct CommandContext;  // command/context.hpp

}  // namespace zd
