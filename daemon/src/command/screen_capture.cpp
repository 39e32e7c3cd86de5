#include "command/screen_capture.hpp"

#include <mutex>

#include "base/line_helper.hpp"
#include "command/display_server.hpp"

namespace zd {
namespace {

std::mutex helper_mutex;
// Never destroyed: it must outlive whatever else ends with the process. The
// helper ends by itself when the daemon does (its input closes).
LineHelper& helper = *new LineHelper;

Result<void> start(LineHelper& h) {
  const auto command = display_server().capture_helper(capture_helper_idle.count());
  SpawnOptions options;
  options.program = command.front();
  options.args.assign(command.begin() + 1, command.end());
  options.search_path = true;
  return h.start(std::move(options), "the screen capture");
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
    if (!helper.running() || helper.ended_by_itself()) ZD_CHECK(start(helper));
    if (!helper.send(request)) {
      helper.end();
      continue;
    }
    auto line = helper.read_line(deadline, limit);
    if (!line) {
      helper.end();
      return fail(std::move(line).error());
    }
    if (!*line) {
      // It ended without an answer: as it went idle, or as its display went.
      helper.end(std::chrono::seconds(1));
      if (attempt == 0) continue;
      return fail("the screen capture ended without a picture");
    }
    return parse_capture_answer(**line);
  }
  return fail("the screen capture could not be started");
}

}  // namespace zd
