#pragma once
// The envelope of every message on the server link, its JSON form and its
// diagnostic text.

#include <cstddef>
#include <cstdint>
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
// " at line L column C". The decoded envelope may take at most
// `memory_budget` bytes of memory (see json::memory_of); a text that would
// take more is refused. `memory_used`, when given, receives what it takes.
Result<WsCommand> decode(std::string_view text, std::size_t memory_budget = SIZE_MAX,
                         std::size_t* memory_used = nullptr);

// What an envelope takes in memory, roughly (see json::memory_of).
std::size_t memory_of(const WsCommand& envelope);

// Ping, State(Null), Request { request_id: 67e5..., payload: Object {...} }
std::string diag(const WsCommand& envelope);

// The same cut to about `limit` bytes, ending with " [... N more bytes]"
// when anything was left out; a huge envelope is not rendered whole.
std::string diag(const WsCommand& envelope, std::size_t limit);

enum class AppType { Kiosk, Web, Daemon, Zendrix, Unity };
std::string_view text(AppType type);

}  // namespace zd::ws
