#pragma once
// Screenshots of the desktop and of an RTSP camera, and key presses.
// The screenshot handlers share the working files screen.png and screen.jpg
// and never run at the same time.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/shell.hpp"
#include "command/handler.hpp"
#include "command/screen_capture.hpp"
#include "command/transfer.hpp"

namespace zd {

// How the desktop is captured (ZENDRIK_CAPTURE), set once at start: by the
// scripts (import, convert, base64), or natively.
void set_capture_way(CaptureWay way);

// The desktop, at 25 % and JPEG quality 30, as Base64.
HandlerResult take_screenshot();


// The same image uploaded to {server}/api/online/app_host/{machine id}/screenshot;
// the server's reply body. A reply with an HTTP status of 400 or more is an
// error naming the status, with the body.
HandlerResult take_screenshot_and_post(const std::string& server, const UploadOptions& options = {});

// The first frame of an RTSP stream, as Base64.
HandlerResult take_rtsp_screenshot(const std::string& rtsp, TimeLimit limit = default_network_limit);

// Presses the keys of `key` (split at white space) with xdotool. A word that
// xdotool would read as anything but a key sequence (an option, or one of its
// own commands such as `exec`) is refused, naming the word.
HandlerResult xdotool_key(const std::string& key);

// The check of the key text alone. Pure.
Result<void> check_key_words(std::string_view key);

HandlerResult handle(const data::command<"keyboard">& c, const CommandContext&);
HandlerResult handle(const data::command<"update_screenshot">&, const CommandContext& context);
HandlerResult handle(const data::command<"take_screenshot">&, const CommandContext&);
HandlerResult handle(const data::command<"take_rtsp_screenshot">& c, const CommandContext&);

}  // namespace zd
