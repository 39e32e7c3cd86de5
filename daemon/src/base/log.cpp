#include "base/log.hpp"

#include "base/fd.hpp"
#include "base/line_ring.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

namespace zd::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN ";
    case Level::info: return "INFO ";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "     ";
}

constexpr std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
    case Level::off: break;
  }
  return "";
}

constexpr std::string_view priority(Level level) {
  switch (level) {
    case Level::error: return "<3>";
    case Level::warn: return "<4>";
    case Level::info: return "<6>";
    case Level::debug:
    case Level::trace: return "<7>";
    case Level::off: break;
  }
  return "<6>";
}

constexpr std::string_view daemon_target = "zendrix_daemon";

struct State {
  std::mutex mutex;  // serialises whole lines
  Filter filter;
  bool colour = false;
  bool journal = false;
  // Where lines go. Once init() ran, writing never waits: a line that
  // cannot be written at once is dropped and counted (a log nobody reads must
  // not stop the link), and the count said once writing works again.
  int fd = STDERR_FILENO;
  UniqueFd own;          // a description of standard error of our own, set not to wait
  bool socket = false;   // the journal's stream
  std::string unwritten;  // the rest of a line written in part
  std::uint64_t dropped = 0;
  LineRing recent{kept_bytes};
};

State& state() {
  static State s;
  return s;
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter f;
  f.has_default_ = false;
  bool any = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text::trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        f.default_level_ = *level;
        f.has_default_ = true;
        any = true;
      } else if (valid_target(item)) {
        f.directives_.push_back({std::string(item), Level::trace});
        any = true;
      }
      continue;
    }
    const std::string_view name = text::trim(item.substr(0, eq));
    const auto level = parse_level(text::trim(item.substr(eq + 1)));
    if (!level || !valid_target(name)) continue;
    f.directives_.push_back({std::string(name), *level});
    any = true;
  }
  if (!any) return Filter{};
  return f;
}

bool Filter::usable() const {
  if (has_default_) return true;
  for (const auto& d : directives_) {
    if (target_matches(d.target, daemon_target) || target_matches(daemon_target, d.target)) return true;
  }
  return false;
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // A later directive for the same target replaces an earlier one.
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  if (best) return best->level;
  return has_default_ ? default_level_ : Level::off;
}

Style parse_style(std::string_view text) {
  if (text == "always") return Style::always;
  if (text == "never") return Style::never;
  return Style::auto_;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line;
  line.reserve(48 + target.size() + message.size());
  const std::string_view open = colour ? "\x1b[2m[\x1b[0m" : "[";
  const std::string_view close = colour ? "\x1b[2m]\x1b[0m " : "] ";
  line += open;
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (colour) {
    line += level_colour(level);
    line += level_name(level);
    line += "\x1b[0m";
  } else {
    line += level_name(level);
  }
  line += ' ';
  line += target;
  line += close;
  for (char c : message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  line += '\n';
  return line;
}

std::string format_journal_line(Level level, std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(16 + target.size() + message.size());
  line += priority(level);
  line += '[';
  line += level_name(level);
  line += ' ';
  line += target;
  line += "] ";
  for (char c : message) {
    line += c;
    if (c == '\n') {
      line += priority(level);
      line += "    ";
    }
  }
  line += '\n';
  return line;
}

bool stderr_is_journal(std::optional<std::string_view> journal_stream) {
  if (!journal_stream) return false;
  const std::string stream(*journal_stream);
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream.c_str(), "%llu:%llu", &device, &inode) != 2) return false;
  return device == st.st_dev && inode == st.st_ino;
}

void init(const Settings& settings) {
  State& s = state();
  const auto& filter = settings.filter;
  Filter parsed = filter ? Filter::parse(*filter) : Filter{};
  const bool unusable = filter && !parsed.usable();
  if (unusable) parsed = Filter{};
  bool colour = false;
  switch (parse_style(settings.style.value_or("auto"))) {
    case Style::always: colour = true; break;
    case Style::never: colour = false; break;
    case Style::auto_: colour = ::isatty(STDERR_FILENO) == 1; break;
  }
  const bool journal = stderr_is_journal(settings.journal_stream);
  {
    std::lock_guard lock(s.mutex);
    s.filter = std::move(parsed);
    s.colour = colour && !journal;
    s.journal = journal;
    // Never waiting on standard error: a socket is sent to without waiting;
    // a pipe or terminal is opened anew, so that its own description can be
    // set not to wait without changing the one the daemon shares with
    // whoever started it; a file or anything else is written as it is.
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) == 0) {
      if (S_ISSOCK(st.st_mode)) {
        s.socket = true;
      } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        s.own.reset(::open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (s.own) s.fd = s.own.get();
        // Room for a burst of lines while the reader is slow.
        if (S_ISFIFO(st.st_mode)) ::fcntl(STDERR_FILENO, F_SETPIPE_SZ, 1 << 20);
      }
    }
  }
  if (unusable) {
    warn(target::main, "ZENDRIK_LOG={} names no level and no target of this daemon; logging at the default level, info",
         *filter);
  }
}

bool enabled(Level level, std::string_view target) {
  // The filter is written once at start, before any other thread exists.
  return state().filter.enabled(level, target);
}

std::string left_out_mark(std::size_t bytes) { return fmt::format(" [... {} more bytes]", bytes); }

std::string clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Not inside a character: back off over UTF-8 continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + left_out_mark(text.size() - cut);
}

namespace {

std::string make_line(const State& s, Level level, std::string_view target, std::string_view message) {
  return s.journal ? format_journal_line(level, target, message)
                   : format_line(std::chrono::system_clock::now(), level, target, message, s.colour);
}

// Writes what it can of `bytes` without waiting; the number written.
std::size_t write_some(const State& s, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = s.socket ? ::send(s.fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : ::write(s.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // full (or gone): nowhere left to report it
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// A line goes out whole or not at all, in order, and after the rest of one
// written in part.
bool put(State& s, const std::string& line) {
  if (!s.unwritten.empty()) {
    s.unwritten.erase(0, write_some(s, s.unwritten));
    if (!s.unwritten.empty()) return false;
  }
  const std::size_t done = write_some(s, line);
  if (done == 0) return false;
  if (done < line.size()) s.unwritten = line.substr(done);
  return true;
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  State& s = state();
  const std::string clipped = message.size() > message_limit ? clip(message) : std::string();
  if (!clipped.empty()) message = clipped;
  const std::string line = make_line(s, level, target, message);
  // What is kept has its time whatever standard error is (the journal adds
  // its own) and no colour.
  std::string kept = s.journal || s.colour
                         ? format_line(std::chrono::system_clock::now(), level, target, message, false)
                         : line;
  std::lock_guard lock(s.mutex);
  s.recent.add(std::move(kept));
  if (s.dropped > 0) {
    const std::string notice = make_line(
        s, Level::warn, target::main,
        fmt::format("{} log lines could not be written (the log was not being read) and are lost", s.dropped));
    if (!put(s, notice)) {
      ++s.dropped;
      return;
    }
    s.dropped = 0;
  }
  if (!put(s, line)) ++s.dropped;
}

std::string recent_lines(std::size_t count) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.recent.last(count);
}

}  // namespace zd::log
