#include "command/screen_capture.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/system.hpp"
#include "base/text.hpp"

namespace zd {
namespace {

// The helper while it runs: its pid and the two ends of its pipes.
struct Helper {
  pid_t pid = -1;
  UniqueFd requests, answers;
  std::string unread;  // what it said beyond the last answer line (nothing, normally)
};

std::mutex helper_mutex;
Helper helper;

void forget(Helper& h, bool kill) {
  if (h.pid > 0) {
    if (kill) {
      ::kill(h.pid, SIGKILL);
      reap_killed(h.pid);
    } else {
      (void)wait_process(h.pid);
    }
  }
  h = Helper{};
}

Result<void> start(Helper& h) {
  ZD_TRY(to, make_pipe());
  ZD_TRY(from, make_pipe());
  SpawnOptions options;
  options.program = companion_program("zendrix_screen_capture");
  options.args = {"--serve", std::to_string(capture_helper_idle.count())};
  options.search_path = true;
  options.stdin_fd = to.read.get();
  options.stdout_fd = from.write.get();
  ZD_TRY(pid, spawn_process(options));
  h.pid = pid;
  h.requests = std::move(to.write);
  h.answers = std::move(from.read);
  return {};
}

// The helper's next line, within `deadline`. Nothing when it ended first.
Result<std::optional<std::string>> read_line(Helper& h, std::chrono::steady_clock::time_point deadline,
                                             TimeLimit limit) {
  while (true) {
    if (const auto at = h.unread.find('\n'); at != std::string::npos) {
      std::string line = h.unread.substr(0, at);
      h.unread.erase(0, at + 1);
      return std::optional<std::string>(std::move(line));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return fail("The screen capture timed out after " + text::duration_text(limit));
    }
    pollfd p{h.answers.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return fail("cannot wait for the screen capture: " + os_error_text(errno));
    if (ready <= 0) continue;
    char buffer[1024];
    const ssize_t got = ::read(h.answers.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::optional<std::string>();
    h.unread.append(buffer, static_cast<std::size_t>(got));
    if (h.unread.size() > 64 * 1024) return fail("the screen capture answered with too long a line");
  }
}

}  // namespace

Result<CaptureAnswer> parse_capture_answer(std::string_view line) {
  if (line == "ok") return CaptureAnswer{true, std::nullopt};
  if (line.starts_with("unreadable ")) return CaptureAnswer{false, std::string(line.substr(11))};
  if (line.starts_with("error ")) return fail(std::string(line.substr(6)));
  return fail("the screen capture answered '" + std::string(line) + "'");
}

Result<CaptureAnswer> capture_natively(const std::filesystem::path& jpeg, TimeLimit limit) {
  std::lock_guard lock(helper_mutex);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string request = jpeg.string() + "\n";
  if (request.find('\n') != request.size() - 1) return fail("the picture's path holds a line break");
  // A helper that ended by itself (a minute without a picture, or a display
  // that went away) is started again, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (helper.pid > 0) {
      auto ended = try_wait_process(helper.pid);
      if (!ended || *ended) {
        helper.pid = -1;  // reaped (or not ours to wait for any more)
        forget(helper, false);
      }
    }
    if (helper.pid <= 0) ZD_CHECK(start(helper));
    if (!write_all(helper.requests.get(), request)) {
      forget(helper, true);
      continue;
    }
    auto line = read_line(helper, deadline, limit);
    if (!line) {
      forget(helper, true);
      return fail(std::move(line).error());
    }
    if (!*line) {
      // It ended without an answer: as it went idle, or as its display went.
      forget(helper, false);
      if (attempt == 0) continue;
      return fail("the screen capture ended without a picture");
    }
    return parse_capture_answer(**line);
  }
  return fail("the screen capture could not be started");
}

}  // namespace zd
