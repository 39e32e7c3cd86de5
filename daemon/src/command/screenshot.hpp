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

namespace zd {

inline constexpr std::chrono::seconds default_network_limit{60};

// The desktop, at 25 % and JPEG quality 30, as Base64.
HandlerResult take_screenshot();

struct UploadOptions {
  // The machine id; the system's (machine_id()) when empty.
  std::function<std::optional<std::string>()> machine_id;
  // The roots an https server must chain to, as PEM: the link's, so that the
  // upload accepts exactly the servers the link accepts. curl's own store
  // when empty.
  std::function<std::string()> trust_roots;
  // The certificate and key (PEM files) the device proves itself with.
  std::optional<std::string> client_cert, client_key;
  // The proxy the upload tunnels through (http://user:password@host:port),
  // as the link's does; nothing to go directly.
  std::optional<std::string> proxy;
  TimeLimit limit = default_network_limit;
};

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
