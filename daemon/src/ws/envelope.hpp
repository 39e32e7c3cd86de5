#pragma once
// The envelope of every message on the server link, its JSON form and its
// diagnostic text.

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "ws/uuid.hpp"

namespace zd::ws {

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct State {
  nlohmann::json payload;
  friend bool operator==(const State&, const State&) = default;
};
struct Request {
  Uuid request_id;
  nlohmann::json payload;
  friend bool operator==(const Request&, const Request&) = default;
};
struct Response {
  Uuid request_id;
  nlohmann::json payload;
  friend bool operator==(const Response&, const Response&) = default;
};

using WsCommand = std::variant<Ping, State, Request, Response>;

// {"kind":"Ping"}, {"kind":"State","payload":V},
// {"kind":"Request","payload":{"request_id":"I","payload":V}}, ...
std::string encode(const WsCommand& envelope);

// One JSON text, object or two-element array form; the error text ends with
// " at line L column C".
Result<WsCommand> decode(std::string_view text);

// Ping, State(Null), Request { request_id: 67e5..., payload: Object {...} }
std::string diag(const WsCommand& envelope);

enum class AppType { Kiosk, Web, Daemon, Zendrix, Unity };
std::string_view text(AppType type);

}  // namespace zd::ws
