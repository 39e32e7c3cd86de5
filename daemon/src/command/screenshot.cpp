#include "command/screenshot.hpp"

#include <mutex>

#include "base/system.hpp"

namespace zd {
namespace {

// screen.png and screen.jpg serve one run at a time, whoever runs it.
std::mutex working_files;

constexpr std::string_view capture = "import -window root screen.png";
constexpr std::string_view shrink = "convert screen.png -resize 25% -quality 30 screen.jpg";
constexpr std::string_view encode = "base64 -w0 screen.jpg";

// Runs the scripts in order; the output of the last, or the first error.
HandlerResult run_chain(std::initializer_list<std::pair<std::string_view, TimeLimit>> scripts) {
  std::string output;
  for (const auto& [script, limit] : scripts) {
    auto run = run_strict(script, limit);
    if (!run) return tl::unexpected(run.error());
    output = std::move(*run);
  }
  return output;
}

}  // namespace

HandlerResult take_screenshot() {
  std::lock_guard lock(working_files);
  return run_chain({{capture, std::nullopt}, {shrink, std::nullopt}, {encode, std::nullopt}});
}

HandlerResult take_screenshot_and_post(const std::string& server, std::function<std::optional<std::string>()> read_machine_id,
                                       TimeLimit limit) {
  const auto id = read_machine_id ? read_machine_id() : machine_id();
  if (!id) return fail("Cannot get machine id");
  auto quoted_server = shell_quote(server);
  if (!quoted_server) return tl::unexpected(quoted_server.error());
  auto quoted_id = shell_quote(*id);
  if (!quoted_id) return tl::unexpected(quoted_id.error());
  // One POST of the form to the one URL (-F makes it a POST); the verbose
  // trace on standard error is the error text when curl fails.
  const std::string upload = "curl -v -H \"Content-Type: multipart/form-data\" -F screenshot=@screen.jpg " +
                             *quoted_server + "/api/online/app_host/" + *quoted_id + "/screenshot";
  std::lock_guard lock(working_files);
  return run_chain({{capture, std::nullopt}, {shrink, std::nullopt}, {upload, limit}});
}

HandlerResult take_rtsp_screenshot(const std::string& rtsp, TimeLimit limit) {
  auto source = shell_quote(rtsp);
  if (!source) return tl::unexpected(source.error());
  const std::string grab = "ffmpeg -y -i " + *source + " -vframes 1 screen.jpg";
  std::lock_guard lock(working_files);
  return run_chain({{grab, limit}, {encode, std::nullopt}});
}

HandlerResult xdotool_key(const std::string& key) {
  auto words = shell_quote_words(key);
  if (!words) return tl::unexpected(words.error());
  const std::string script = "xdotool key " + *words;
  if (auto pressed = run_strict(script); !pressed) return tl::unexpected(pressed.error());
  return nlohmann::json{{"pressed_key", key}};
}

}  // namespace zd
