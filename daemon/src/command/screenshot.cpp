#include "command/screenshot.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "base/log.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "command/context.hpp"
#include "command/display_server.hpp"
#include "command/transfer.hpp"

namespace zd {
namespace {

// screen.png and screen.jpg serve one run at a time, whoever runs it.
std::mutex working_files;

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

// The most of the server's reply to an upload that is kept (and answered).
constexpr std::size_t max_reply_bytes = std::size_t{1} << 20;

// curl is told to append the reply's status after the body, on a line of
// its own.
constexpr std::string_view status_marker = "\nzendrix-http-status:";

// The reply body, or the error for a status of 400 or more.
HandlerResult reply_of(std::string output) {
  const auto at = output.rfind(status_marker);
  if (at == std::string::npos) return output;
  const std::string status = output.substr(at + status_marker.size());
  output.resize(at);
  if (status.size() == 3 && status >= "400") {
    return fail("The server answered the upload with HTTP status " + status + ": " + output);
  }
  return output;
}

std::atomic<CaptureWay> capture_way{CaptureWay::scripts};

// screen.jpg from the desktop, the way set; a visual the helper cannot read
// turns the scripts on for good, with one warning. Says which way took it.
// Under working_files.
Result<CaptureWay> capture_desktop() {
  if (capture_way.load() == CaptureWay::native) {
    std::error_code ec;
    const auto directory = std::filesystem::current_path(ec);
    ZD_TRY(answer, capture_natively((ec ? std::filesystem::path(".") : directory) / "screen.jpg",
                                    default_script_limit()));
    if (answer.written) return CaptureWay::native;
    log::warn(log::target::command, "The screen cannot be read by the capture ({}); screenshots are taken by the "
              "scripts", answer.unreadable.value_or(""));
    capture_way.store(CaptureWay::scripts);
  }
  ZD_CHECK(display_server().capture());
  return CaptureWay::scripts;
}

}  // namespace

void set_capture_way(CaptureWay way) { capture_way.store(way); }

HandlerResult take_screenshot() {
  std::lock_guard lock(working_files);
  ZD_TRY(way, capture_desktop());
  if (way == CaptureWay::native) {
    const auto jpeg = read_file("screen.jpg");
    if (!jpeg) return fail("cannot read screen.jpg");
    return text::base64(*jpeg);
  }
  return run_strict(encode, default_script_limit());
}

HandlerResult take_screenshot_and_post(const std::string& server, const UploadOptions& options) {
  const auto id = options.machine_id ? options.machine_id() : machine_id();
  if (!id) return fail("Cannot get machine id");
  // One POST of the form to the one URL (-F makes it a POST); the verbose
  // trace on standard error is the error text when curl fails. The reply is
  // the answer's text: at most a mebibyte of it (curl stops a larger one
  // whose length it is told; a longer stream is cut here).
  CurlSetup curl;
  ZD_CHECK(prepare_curl(curl, options, server + "/api/online/app_host/" + *id + "/screenshot", true));
  const std::string upload =
      "curl -v -H \"Content-Type: multipart/form-data\" -F screenshot=@screen.jpg --max-filesize " +
      std::to_string(max_reply_bytes) + " -w '\\nzendrix-http-status:%{http_code}'" + curl.args;
  std::lock_guard lock(working_files);
  ZD_CHECK(capture_desktop());
  // Roots matter only to https; they are built once the picture is there.
  curl.take_roots(options);
  ShellRun& how = curl.run;
  how.max_output = max_reply_bytes + status_marker.size() + 3;
  auto run = run_shell(upload, how);
  // curl's exit status 63: the length the server announced is too large.
  if ((!run && run.error().kind == ErrorKind::output_too_large) || (run && run->exit_code == 63)) {
    return fail("The server's reply to the upload is larger than " + std::to_string(max_reply_bytes) +
                " bytes; it was not read");
  }
  if (run && run->exit_code != 0) return fail(without_credentials(std::move(run->stderr_text)));
  ZD_TRY(reply, strict(std::move(run)));
  return reply_of(std::move(reply));
}

HandlerResult take_rtsp_screenshot(const std::string& rtsp, TimeLimit limit) {
  ZD_TRY(source, shell_quote(rtsp));
  // ffmpeg reads protocols of its own in an input name (file:, pipe:,
  // concat:, ...): only those a camera stream needs are allowed.
  const std::string grab = "ffmpeg -y -protocol_whitelist rtp,udp,tcp,tls -i " + source + " -vframes 1 screen.jpg";
  std::lock_guard lock(working_files);
  return run_chain({{grab, limit}, {encode, default_script_limit()}});
}

namespace {

// xdotool reads these among its arguments as commands of its own, in any
// letter case, even after `key` (`xdotool help` lists them).
constexpr std::array<std::string_view, 44> xdotool_commands = {
    "getactivewindow", "getwindowfocus", "getwindowname", "getwindowpid", "getwindowgeometry",
    "getdisplaygeometry", "search", "selectwindow", "help", "version", "behave", "behave_screen_edge", "click",
    "getmouselocation", "key", "keydown", "keyup", "mousedown", "mousemove", "mousemove_relative", "mouseup",
    "set_window", "type", "windowactivate", "windowfocus", "windowkill", "windowclose", "windowmap",
    "windowminimize", "windowmove", "windowraise", "windowreparent", "windowsize", "windowunmap",
    "set_num_desktops", "get_num_desktops", "set_desktop", "get_desktop", "set_desktop_for_window",
    "get_desktop_for_window", "get_desktop_viewport", "set_desktop_viewport", "exec", "sleep"};

}  // namespace

Result<void> check_key_words(std::string_view key) {
  for (std::string_view word = text::next_word(key); !word.empty(); word = text::next_word(key)) {
    if (word.front() == '-') return fail("Refused the key text: xdotool reads '" + std::string(word) + "' as an option");
    for (auto command : xdotool_commands) {
      if (text::same_ignoring_case(word, command)) {
        return fail("Refused the key text: xdotool reads '" + std::string(word) + "' as a command of its own");
      }
    }
  }
  return {};
}

HandlerResult xdotool_key(const std::string& key) {
  ZD_CHECK(check_key_words(key));
  ZD_CHECK(display_server().press_keys(key));
  return nlohmann::json{{"pressed_key", key}};
}

HandlerResult handle(const data::command<"keyboard">& c, const CommandContext&) { return xdotool_key(c.params); }
HandlerResult handle(const data::command<"update_screenshot">&, const CommandContext& context) {
  return take_screenshot_and_post(context.server_url, context.upload);
}
HandlerResult handle(const data::command<"take_screenshot">&, const CommandContext&) { return take_screenshot(); }
HandlerResult handle(const data::command<"take_rtsp_screenshot">& c, const CommandContext&) {
  return take_rtsp_screenshot(c.params.rtsp);
}

}  // namespace zd
