#pragma once
// A small logger: one line per record on standard error,
//   [2024-05-01T08:00:00Z INFO  zendrix_daemon::ws] message
// filtered by ZENDRIK_LOG and coloured according to ZENDRIK_LOG_STYLE.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zd::log {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

namespace target {
inline constexpr std::string_view main = "zendrix_daemon";
inline constexpr std::string_view ws = "zendrix_daemon::ws";
inline constexpr std::string_view task = "zendrix_daemon::task";
inline constexpr std::string_view command = "zendrix_daemon::command";
inline constexpr std::string_view cronjob = "zendrix_daemon::cronjob";
}  // namespace target

// The directive list: a bare level sets the default, `target=level` sets the
// level of a target and of its `::` children; the longest matching target
// wins. Directives that do not parse are ignored. Without any valid
// directive the filter is "info".
class Filter {
 public:
  Filter() = default;
  static Filter parse(std::string_view text);
  Level level_for(std::string_view target) const;
  // Whether a directive names a level or a target of this daemon: a filter
  // without one ("warning", "inf") would silence everything.
  bool usable() const;
  bool enabled(Level level, std::string_view target) const {
    return level != Level::off && level <= level_for(target);
  }

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level default_level_ = Level::info;
  bool has_default_ = true;
  std::vector<Directive> directives_;
};

enum class Style { auto_, always, never };
Style parse_style(std::string_view text);

// The whole line, line feed included; further lines of a message indented by
// four spaces.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message, bool colour);

// The line as the journal reads it from standard error: each line starts with
// the syslog priority (<3> error, <4> warn, <6> info, <7> debug and trace),
// and there is no time stamp (the journal adds its own).
std::string format_journal_line(Level level, std::string_view target, std::string_view message);

// Whether standard error is the journal's stream: JOURNAL_STREAM names its
// device and inode.
bool stderr_is_journal(std::optional<std::string_view> journal_stream);

// A message longer than this is cut in its line (a request's diagnostic text
// can be megabytes), ending with left_out_mark.
inline constexpr std::size_t message_limit = 4096;

// " [... N more bytes]"
std::string left_out_mark(std::size_t bytes);

// `text` cut to at most `limit` bytes at a character boundary, with the mark
// when anything was left out.
std::string clip(std::string_view text, std::size_t limit = message_limit);

struct Settings {
  std::optional<std::string> filter;          // ZENDRIK_LOG
  std::optional<std::string> style;           // ZENDRIK_LOG_STYLE
  std::optional<std::string> journal_stream;  // JOURNAL_STREAM, set by systemd
};

// Called once at start, before anything else logs; until then the filter is
// "info" without colour. A filter that names no level and no target of this
// daemon is replaced by the default filter, with one warning.
void init(const Settings& settings);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The log's newest lines are kept in memory, up to this many bytes in all,
// whether or not standard error took them: the server may ask for them.
inline constexpr std::size_t kept_bytes = 256 * 1024;

// The last `count` lines the log wrote (each with its time, without colour,
// ending in a line feed), oldest first.
std::string recent_lines(std::size_t count);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::debug, target, f, std::forward<Args>(args)...);
}

}  // namespace zd::log
