#include "base/shell.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace zd {
namespace {

using Clock = std::chrono::steady_clock;

// Reads both pipes until both are closed or the deadline passes. False when
// the deadline passed first.
bool drain(UniqueFd& out, UniqueFd& err, std::string& out_bytes, std::string& err_bytes, std::optional<Clock::time_point> deadline) {
  std::array<char, 65536> buf;
  while (out || err) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // cannot wait any more; what was read stays
    }
    if (n == 0) continue;  // the deadline is checked at the top
    UniqueFd* ends[2] = {&out, &err};
    std::string* sinks[2] = {&out_bytes, &err_bytes};
    for (int i = 0; i < 2; ++i) {
      if (!*ends[i] || fds[i].revents == 0) continue;
      const ssize_t got = ::read(ends[i]->get(), buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ends[i]->reset();
      }
    }
  }
  return true;
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

Result<ShellOutput> run_shell(std::string_view script, TimeLimit limit) {
  if (script.find('\0') != std::string_view::npos) return fail("the script holds a NUL byte");
  ZD_TRY(out_pipe, make_pipe());
  ZD_TRY(err_pipe, make_pipe());

  SpawnOptions options;
  options.program = "sh";
  options.search_path = true;
  options.args = {"-c", std::string(script)};
  options.stdout_fd = out_pipe.write.get();
  options.stderr_fd = err_pipe.write.get();
  options.new_process_group = limit.has_value();
  auto pid = spawn_process(options);
  out_pipe.write.reset();
  err_pipe.write.reset();
  if (!pid) return fail(pid.error());
  UniqueFd& out_r = out_pipe.read;
  UniqueFd& err_r = err_pipe.read;

  std::string out_bytes, err_bytes;
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  const bool in_time = drain(out_r, err_r, out_bytes, err_bytes, deadline);
  if (!in_time) {
    // The shell and everything it started.
    ::kill(-*pid, SIGKILL);
    out_r.reset();
    err_r.reset();
    (void)wait_process(*pid);  // after SIGKILL it only reaps
    return fail("Timed out after " + seconds_text(*limit));
  }
  ZD_TRY(status, wait_process(*pid));
  ShellOutput result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.stdout_text = utf8_lossy(out_bytes);
  result.stderr_text = utf8_lossy(err_bytes);
  return result;
}

Result<std::string> run_strict(std::string_view script, TimeLimit limit) {
  ZD_TRY(run, run_shell(script, limit));
  if (run.exit_code != 0) return fail(std::move(run.stderr_text));
  return std::move(run.stdout_text);
}

Result<std::string> shell_quote(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return fail("the text holds a NUL byte, which cannot be passed to a program");
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Result<std::string> shell_quote_words(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  std::string out;
  while (true) {
    const auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = text.find_first_of(blanks);
    auto word = shell_quote(text.substr(0, end));
    if (!word) return word;
    if (!out.empty()) out += ' ';
    out += *word;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return out;
}

}  // namespace zd
