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
    ZD_TRY(run, run_strict(script, limit));
    output = std::move(run);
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
  ZD_TRY(quoted_server, shell_quote(server));
  ZD_TRY(quoted_id, shell_quote(*id));
  // One POST of the form to the one URL (-F makes it a POST); the verbose
  // trace on standard error is the error text when curl fails.
  const std::string upload = "curl -v -H \"Content-Type: multipart/form-data\" -F screenshot=@screen.jpg " +
                             quoted_server + "/api/online/app_host/" + quoted_id + "/screenshot";
  std::lock_guard lock(working_files);
  return run_chain({{capture, std::nullopt}, {shrink, std::nullopt}, {upload, limit}});
}

HandlerResult take_rtsp_screenshot(const std::string& rtsp, TimeLimit limit) {
  ZD_TRY(source, shell_quote(rtsp));
  const std::string grab = "ffmpeg -y -i " + source + " -vframes 1 screen.jpg";
  std::lock_guard lock(working_files);
  return run_chain({{grab, limit}, {encode, std::nullopt}});
}

HandlerResult xdotool_key(const std::string& key) {
  ZD_TRY(words, shell_quote_words(key));
  ZD_CHECK(run_strict("xdotool key " + words));
  return nlohmann::json{{"pressed_key", key}};
}

}  // namespace zd
