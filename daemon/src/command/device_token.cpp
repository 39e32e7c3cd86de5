/*
 * Checks, loads and saves the device's token. load_device_token reads the file in the working
 * directory. set_device_token checks a new token, replaces the file, narrows its mode to 0600 and
 * only then hands the token to the shared secret, which later connections present. Both paths pass
 * through usable_token, so a token is kept or sent only when it passes the same length and
 * character test.
 */
#include "command/device_token.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/log.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "command/context.hpp"
#include "command/settings.hpp"

namespace zd {

bool usable_token(std::string_view token) {
  // Length is checked first: 15 characters fail at once, and 16 to 512 go on to the character
  // test.
  if (token.size() < 16 || token.size() > 512) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '+' || c == '/' || c == '=' || c == '.' || c == '~';
  });
}

std::optional<std::string> load_device_token() {
  const auto text = read_file(device_token_file);
  if (!text) return std::nullopt;
  // Trimmed so that the newline set_device_token writes after the token, or spaces around it, do
  // not make a saved token unusable.
  const std::string token(text::trim(*text));
  if (!usable_token(token)) {
    log::warn(log::target::command, "{} does not hold a usable token; it is not presented", device_token_file);
    return std::nullopt;
  }
  return token;
}

HandlerResult set_device_token(const data::DeviceToken& request, const CommandContext& context) {
  const std::string& token = request.token.value;
  if (!usable_token(token)) return fail("the token must be 16 to 512 letters, digits or - _ + / = . ~");
  // The file is written before anything else changes, so a failed write ends the handler with the
  // presented token as it was.
  ZD_CHECK(replace_settings_file(device_token_file, token + "\n"));
  // Readable by the daemon's user alone, whatever the file was before.
  if (::chmod(device_token_file, 0600) != 0) {
    return fail(std::string("cannot make ") + device_token_file + " private: " + os_error_text(errno));
  }
  // With no shared secret in the context, the token is only saved to the file.
  if (context.device_token) context.device_token->set(token);
  log::info(log::target::command, "A device token was saved; it is presented from the next connection on");
  return "Device token saved";
}

HandlerResult handle(const data::command<"set_device_token">& c, const CommandContext& context) {
  return set_device_token(c.params, context);
}

}  // namespace zd
