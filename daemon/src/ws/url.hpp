#pragma once
// The connection URL, built from the WebSocket base URL and the device's
// identity. Pure: no I/O.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "ws/envelope.hpp"

namespace zd::ws {

// The server base URL with its first "http" replaced by "ws"; a scheme
// written in capitals (HTTP://, Https://) counts as the same scheme.
std::string websocket_base(std::string_view server_url);

// The URL with the password of its user information shown as ***
// ("http://user:***@host/"), for every line that shows it. Pure.
std::string redact_password(std::string_view url);

// application/x-www-form-urlencoded: letters, digits and *-._ kept, a space
// as '+', every other byte as %XX.
std::string form_encode(std::string_view text);

// base + "api/online" (resolved as a relative reference), with the query
// machine_id, app_type and, when known, hostname.
Result<std::string> connection_url(std::string_view ws_base, std::string_view machine_id, AppType app_type,
                                   const std::optional<std::string>& host_name);

struct Endpoint {
  bool tls = false;
  std::string host;    // for name resolution and the TLS server name
  std::string port;
  std::string host_header;
  std::string target;  // path and query of the opening request
};

// Where to connect for a connection URL; only ws and wss are supported.
Result<Endpoint> endpoint_of(std::string_view url);

}  // namespace zd::ws
