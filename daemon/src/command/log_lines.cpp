/*
 * Checks the requested line count, then answers with the log's newest lines kept in memory.
 */
#include "command/log_lines.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace zd {

HandlerResult log_lines(const data::LogLines& request) {
  // Zero fails, as does 1001, which gives "lines must be from 1 to 1000, not 1001".
  if (request.lines < 1 || request.lines > most_log_lines) {
    return fail(fmt::format("lines must be from 1 to {}, not {}", most_log_lines, request.lines));
  }
  return log::recent_lines(request.lines);
}

HandlerResult handle(const data::command<"get_log">& c, const CommandContext&) { return log_lines(c.params); }

}  // namespace zd
