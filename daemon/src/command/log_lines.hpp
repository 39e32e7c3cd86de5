#pragma once
// get_log: the log's newest lines, as the log wrote them, for a device
// nobody can visit. The log keeps them in memory (see log::kept_bytes);
// nothing is read from disk.

#include <cstdint>

#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

inline constexpr std::uint32_t most_log_lines = 1000;

// The last `lines` lines (1 to most_log_lines), the newest last, as one text.
HandlerResult log_lines(const data::LogLines& request);

HandlerResult handle(const data::command<"get_log">& c, const CommandContext&);

}  // namespace zd
