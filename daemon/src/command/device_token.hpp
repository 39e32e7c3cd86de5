#pragma once
// The device's own credential: a token the server gives once it admitted
// the device (set_device_token), kept in the working directory (mode 0600)
// and presented as "Authorization: Bearer <token>" at every connection and
// upload from then on. Until there is one, the fleet's enrollment token
// (ZENDRIK_ENROLL_TOKEN), when given, is presented instead. Never logged.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/shared_secret.hpp"
#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

inline constexpr const char* device_token_file = "device-token";

// Whether a token can be sent in a header as it is: 16 to 512 of the
// characters of Base64 and Base64url.
bool usable_token(std::string_view token);

// The token kept in the working directory; nothing when there is none (or
// it is unusable, which is said once).
std::optional<std::string> load_device_token();

// Keeps the token (flushed to disk, readable by the daemon's user alone),
// then presents it from the next connection on: "Device token saved".
HandlerResult set_device_token(const data::DeviceToken& request, const CommandContext& context);

HandlerResult handle(const data::command<"set_device_token">& c, const CommandContext& context);

}  // namespace zd
