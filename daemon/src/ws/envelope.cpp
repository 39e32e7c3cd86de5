#include "ws/envelope.hpp"

#include <array>
#include <optional>

#include "data/diag.hpp"
#include "data/json_read.hpp"
#include "data/json_write.hpp"

namespace zd::ws {
namespace {

enum class Kind { ping, state, request, response };
constexpr std::array<std::string_view, 4> kind_names = {"Ping", "State", "Request", "Response"};
constexpr std::string_view expected_kinds = "one of `Ping`, `State`, `Request`, `Response`";
constexpr std::string_view adjacently_tagged = "adjacently tagged enum WsCommand";

std::string_view name_of(Kind k) { return kind_names[static_cast<std::size_t>(k)]; }

std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

// The "invalid type" error for the value at the reader's position. Scalars
// are read first so that the message can show them.
bool invalid_type(json::Reader& r, std::string_view expected) {
  char c = 0;
  if (!r.peek(c)) return false;
  std::string found;
  if (c == '[' || c == '{') {
    found = c == '[' ? "sequence" : "map";
    // Point just past the opening bracket.
    if (c == '[' ? !r.begin_array() : !r.begin_object()) return false;
  } else {
    nlohmann::json v;
    if (!r.value(v)) return false;
    found = json::describe(v);
  }
  return r.fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool read_kind(json::Reader& r, Kind& out) {
  char c = 0;
  if (!r.peek(c)) return false;
  if (c != '"') return invalid_type(r, "variant identifier");
  std::string name;
  if (!r.string(name)) return false;
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    if (name == kind_names[i]) {
      out = static_cast<Kind>(i);
      return true;
    }
  }
  return r.fail_here("unknown variant `" + name + "`, expected " + std::string(expected_kinds));
}

bool read_request_id(json::Reader& r, Uuid& out) {
  char c = 0;
  if (!r.peek(c)) return false;
  if (c != '"') return invalid_type(r, "a UUID string");
  std::string text;
  if (!r.string(text)) return false;
  auto id = Uuid::parse(text);
  if (!id) return r.fail_here("UUID parsing failed: " + id.error().message);
  out = *id;
  return true;
}

// The content of Request or Response: {"request_id":..,"payload":..} in any
// order, or [request_id, payload].
bool read_exchange(json::Reader& r, Kind kind, Uuid& id, nlohmann::json& payload) {
  const std::string expected = "struct variant WsCommand::" + std::string(name_of(kind));
  char c = 0;
  if (!r.peek(c)) return false;
  if (c == '{') {
    if (!r.begin_object()) return false;
    bool first = true, done = false, have_id = false, have_payload = false;
    std::string key;
    while (true) {
      if (!r.next_key(first, key, done)) return false;
      if (done) break;
      if (key == "request_id") {
        if (have_id) return r.fail_here(duplicate(key));
        if (!read_request_id(r, id)) return false;
        have_id = true;
      } else if (key == "payload") {
        if (have_payload) return r.fail_here(duplicate(key));
        if (!r.value(payload)) return false;
        have_payload = true;
      } else if (!r.skip_value()) {
        return false;
      }
    }
    if (!have_id) return r.fail_here(missing("request_id"));
    if (!have_payload) return r.fail_here(missing("payload"));
    return true;
  }
  if (c == '[') {
    if (!r.begin_array()) return false;
    bool first = true, done = false;
    std::size_t count = 0;
    const std::string expected_len = expected + " with 2 elements";
    if (!r.next_element(first, done)) return false;
    if (done) return r.fail_here("invalid length 0, expected " + expected_len);
    if (!read_request_id(r, id)) return false;
    if (!r.next_element(first, done)) return false;
    if (done) return r.fail_here("invalid length 1, expected " + expected_len);
    if (!r.value(payload)) return false;
    count = 2;
    if (!r.next_element(first, done)) return false;
    if (!done) return r.fail_here("invalid length " + std::to_string(count + 1) + ", expected " + expected_len);
    return true;
  }
  return invalid_type(r, expected);
}

// The content of an envelope whose kind is known.
bool read_content(json::Reader& r, Kind kind, WsCommand& out) {
  switch (kind) {
    case Kind::ping: {
      char c = 0;
      if (!r.peek(c)) return false;
      if (c == 'n') {
        nlohmann::json v;
        if (!r.value(v)) return false;
        if (v.is_null()) {
          out = Ping{};
          return true;
        }
      }
      return invalid_type(r, "unit variant WsCommand::Ping");
    }
    case Kind::state: {
      State s;
      if (!r.value(s.payload)) return false;
      out = std::move(s);
      return true;
    }
    case Kind::request:
    case Kind::response: {
      Uuid id;
      nlohmann::json payload;
      if (!read_exchange(r, kind, id, payload)) return false;
      if (kind == Kind::request) {
        out = Request{id, std::move(payload)};
      } else {
        out = Response{id, std::move(payload)};
      }
      return true;
    }
  }
  return false;
}

bool read_object_form(json::Reader& r, WsCommand& out) {
  if (!r.begin_object()) return false;
  bool first = true, done = false;
  std::string key;
  std::optional<Kind> kind;
  bool have_content = false;
  std::optional<std::size_t> held;  // offset of a payload that came before "kind"
  int held_depth = 0;
  while (true) {
    if (!r.next_key(first, key, done)) return false;
    if (done) break;
    if (key == "kind") {
      if (kind) return r.fail_here(duplicate(key));
      Kind k{};
      if (!read_kind(r, k)) return false;
      kind = k;
    } else if (key == "payload") {
      if (have_content || held) return r.fail_here(duplicate(key));
      if (kind) {
        if (!read_content(r, *kind, out)) return false;
        have_content = true;
      } else {
        // Keep its place and read it by the kind's rules once the kind is known.
        held = r.offset();
        held_depth = r.depth();
        if (!r.skip_value()) return false;
      }
    } else if (!r.skip_value()) {
      return false;
    }
  }
  if (!kind) return r.fail_here(missing("kind"));
  if (held) {
    json::Reader again(r.text(), *held, held_depth);
    if (!read_content(again, *kind, out)) return r.fail_with(again.take_error());
    have_content = true;
  }
  if (!have_content) {
    if (*kind != Kind::ping) return r.fail_here(missing("payload"));
    out = Ping{};
  }
  return true;
}

bool read_array_form(json::Reader& r, WsCommand& out) {
  if (!r.begin_array()) return false;
  bool first = true, done = false;
  if (!r.next_element(first, done)) return false;
  if (done) return r.fail_here("invalid length 0, expected " + std::string(adjacently_tagged));
  Kind kind{};
  if (!read_kind(r, kind)) return false;
  if (!r.next_element(first, done)) return false;
  if (done) return r.fail_here("invalid length 1, expected " + std::string(adjacently_tagged));
  if (!read_content(r, kind, out)) return false;
  if (!r.next_element(first, done)) return false;
  if (!done) return r.fail_here("invalid length 3, expected " + std::string(adjacently_tagged));
  return true;
}

void write_exchange(std::string& out, std::string_view kind, const Uuid& id, const nlohmann::json& payload) {
  out += R"({"kind":")";
  out += kind;
  out += R"(","payload":{"request_id":")";
  out += id.to_string();
  out += R"(","payload":)";
  json::write(out, payload);
  out += "}}";
}

}  // namespace

std::string encode(const WsCommand& envelope) {
  std::string out;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Ping>) {
          out = R"({"kind":"Ping"})";
        } else if constexpr (std::is_same_v<E, State>) {
          out = R"({"kind":"State","payload":)";
          json::write(out, e.payload);
          out += '}';
        } else if constexpr (std::is_same_v<E, Request>) {
          write_exchange(out, "Request", e.request_id, e.payload);
        } else {
          write_exchange(out, "Response", e.request_id, e.payload);
        }
      },
      envelope);
  return out;
}

Result<WsCommand> decode(std::string_view text) {
  json::Reader r(text);
  WsCommand out;
  char c = 0;
  bool ok = r.peek(c);
  if (ok) {
    if (c == '{') {
      ok = read_object_form(r, out);
    } else if (c == '[') {
      ok = read_array_form(r, out);
    } else {
      ok = invalid_type(r, adjacently_tagged);
    }
  }
  if (ok) ok = r.finish();
  if (!ok) return tl::unexpected(r.take_error());
  return out;
}

std::string diag(const WsCommand& envelope) {
  std::string out;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Ping>) {
          out = "Ping";
        } else if constexpr (std::is_same_v<E, State>) {
          out = "State(";
          diag::value(out, e.payload);
          out += ')';
        } else {
          out = std::is_same_v<E, Request> ? "Request { request_id: " : "Response { request_id: ";
          out += e.request_id.to_string();
          out += ", payload: ";
          diag::value(out, e.payload);
          out += " }";
        }
      },
      envelope);
  return out;
}

std::string_view text(AppType type) {
  switch (type) {
    case AppType::Kiosk: return "kiosk";
    case AppType::Web: return "web";
    case AppType::Daemon: return "daemon";
    case AppType::Zendrix: return "zendrix";
    case AppType::Unity: return "unity";
  }
  return "daemon";
}

}  // namespace zd::ws
