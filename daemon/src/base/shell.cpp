#include "base/shell.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/utf8.hpp"

namespace zd {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads both pipes until both are closed or the deadline passes. False when
// the deadline passed first.
bool drain(Fd& out, Fd& err, std::string& out_bytes, std::string& err_bytes, std::optional<Clock::time_point> deadline) {
  std::array<char, 65536> buf;
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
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
    Fd* ends[2] = {&out, &err};
    std::string* sinks[2] = {&out_bytes, &err_bytes};
    for (int i = 0; i < 2; ++i) {
      if (ends[i]->fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(ends[i]->fd, buf.data(), buf.size());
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
  auto out_pipe = make_pipe();
  if (!out_pipe) return tl::unexpected(out_pipe.error());
  Fd out_r(out_pipe->first), out_w(out_pipe->second);
  auto err_pipe = make_pipe();
  if (!err_pipe) return tl::unexpected(err_pipe.error());
  Fd err_r(err_pipe->first), err_w(err_pipe->second);

  SpawnSpec spec;
  spec.program = "sh";
  spec.search_path = true;
  spec.args = {"-c", std::string(script)};
  spec.stdout_fd = out_w.fd;
  spec.stderr_fd = err_w.fd;
  spec.new_process_group = limit.has_value();
  auto pid = spawn_process(spec);
  out_w.reset();
  err_w.reset();
  if (!pid) return tl::unexpected(pid.error());

  std::string out_bytes, err_bytes;
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  const bool in_time = drain(out_r, err_r, out_bytes, err_bytes, deadline);
  if (!in_time) {
    // The shell and everything it started.
    ::kill(-*pid, SIGKILL);
    out_r.reset();
    err_r.reset();
    wait_process(*pid);
    return fail("Timed out after " + seconds_text(*limit));
  }
  const int status = wait_process(*pid);
  ShellOutput result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.stdout_text = utf8_lossy(out_bytes);
  result.stderr_text = utf8_lossy(err_bytes);
  return result;
}

Result<std::string> run_strict(std::string_view script, TimeLimit limit) {
  auto run = run_shell(script, limit);
  if (!run) return tl::unexpected(run.error());
  if (run->exit_code != 0) return fail(std::move(run->stderr_text));
  return std::move(run->stdout_text);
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
