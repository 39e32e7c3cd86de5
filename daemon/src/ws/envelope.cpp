/*
 * Turns WsCommand envelopes into JSON text and back, with the kind beside its content. The object
 * form is {"kind":..,"payload":..}, and the array form is [kind, content]; both are accepted when
 * reading. Encoding always writes the object form, kind first, and Ping has no payload. Decoding
 * goes through json::Reader within a memory budget. A payload that comes before its kind is
 * skipped and then read again from its saved offset once the kind is known. The error texts name
 * fields and lengths the same way in every reader. memory_of and diag size and render envelopes
 * for the budget and for the logs.
 */
#include "ws/envelope.hpp"

#include <array>
#include <optional>

#include "base/log.hpp"
#include "data/diag.hpp"
#include "data/json_read.hpp"
#include "data/json_write.hpp"

namespace zd::ws {
namespace {

// The order must match kind_names, because read_kind casts a name's index to Kind.
enum class Kind { ping, state, request, response };
constexpr std::array<std::string_view, 4> kind_names = {"Ping", "State", "Request", "Response"};
constexpr std::string_view expected_kinds = "one of `Ping`, `State`, `Request`, `Response`";
constexpr std::string_view adjacently_tagged = "adjacently tagged enum WsCommand";

std::string_view name_of(Kind k) { return kind_names[static_cast<std::size_t>(k)]; }

std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

// The "invalid type" error for the value at the reader's position. Scalars
// are read first so that the message can show them.
Error invalid_type(json::Reader& r, std::string_view expected) {
  // A bracket is entered so that the error points just past it, and a sequence or map is named
  // rather than shown. A scalar is read so that it can be described. If peeking or reading fails,
  // that error is returned instead.
  auto found = [&]() -> Result<std::string> {
    ZD_TRY(c, r.peek());
    if (c == '[' || c == '{') {
      // Point just past the opening bracket.
      if (c == '[') {
        ZD_CHECK(r.begin_array());
      } else {
        ZD_CHECK(r.begin_object());
      }
      return std::string(c == '[' ? "sequence" : "map");
    }
    ZD_TRY(v, r.value());
    return json::describe(v);
  }();
  if (!found) return std::move(found).error();
  return r.error_here("invalid type: " + *found + ", expected " + std::string(expected));
}

// The kind must be a string equal to one of the names, case included. For example, "ping" fails
// with unknown variant.
Result<Kind> read_kind(json::Reader& r) {
  ZD_TRY(c, r.peek());
  if (c != '"') return fail(invalid_type(r, "variant identifier"));
  ZD_TRY(name, r.string());
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    if (name == kind_names[i]) return static_cast<Kind>(i);
  }
  return fail(r.error_here("unknown variant `" + name + "`, expected " + std::string(expected_kinds)));
}

// A non-string fails as an invalid type before any parse. A string that Uuid::parse rejects
// carries the parser's message.
Result<Uuid> read_request_id(json::Reader& r) {
  ZD_TRY(c, r.peek());
  if (c != '"') return fail(invalid_type(r, "a UUID string"));
  ZD_TRY(text, r.string());
  auto id = Uuid::parse(text);
  if (!id) return fail(r.error_here("UUID parsing failed: " + id.error().message));
  return *id;
}

struct Exchange {
  Uuid id;
  nlohmann::json payload;
};

// The content of Request or Response: {"request_id":..,"payload":..} in any
// order, or [request_id, payload].
Result<Exchange> read_exchange(json::Reader& r, Kind kind) {
  const std::string expected = "struct variant WsCommand::" + std::string(name_of(kind));
  ZD_TRY(c, r.peek());
  Exchange out;
  if (c == '{') {
    ZD_CHECK(r.begin_object());
    bool first = true, have_id = false, have_payload = false;
    while (true) {
      ZD_TRY(key, r.next_key(first));
      if (!key) break;
      if (*key == "request_id") {
        if (have_id) return fail(r.error_here(duplicate(*key)));
        ZD_TRY(id, read_request_id(r));
        out.id = id;
        have_id = true;
      } else if (*key == "payload") {
        if (have_payload) return fail(r.error_here(duplicate(*key)));
        ZD_TRY(payload, r.value());
        out.payload = std::move(payload);
        have_payload = true;
      } else {
        ZD_CHECK(r.skip_value());
      }
    }
    if (!have_id) return fail(r.error_here(missing("request_id")));
    if (!have_payload) return fail(r.error_here(missing("payload")));
    return out;
  }
  if (c == '[') {
    ZD_CHECK(r.begin_array());
    bool first = true;
    const std::string expected_len = expected + " with 2 elements";
    ZD_TRY(has_id, r.next_element(first));
    if (!has_id) return fail(r.error_here("invalid length 0, expected " + expected_len));
    ZD_TRY(id, read_request_id(r));
    out.id = id;
    ZD_TRY(has_payload, r.next_element(first));
    if (!has_payload) return fail(r.error_here("invalid length 1, expected " + expected_len));
    ZD_TRY(payload, r.value());
    out.payload = std::move(payload);
    ZD_TRY(more, r.next_element(first));
    if (more) return fail(r.error_here("invalid length 3, expected " + expected_len));
    return out;
  }
  return fail(invalid_type(r, expected));
}

// The content of an envelope whose kind is known.
Result<WsCommand> read_content(json::Reader& r, Kind kind) {
  // Ping's content must be exactly null. State takes any JSON value, and Request and Response
  // share read_exchange.
  switch (kind) {
    case Kind::ping: {
      ZD_TRY(c, r.peek());
      if (c == 'n') {
        ZD_TRY(v, r.value());
        if (v.is_null()) return WsCommand{Ping{}};
      }
      return fail(invalid_type(r, "unit variant WsCommand::Ping"));
    }
    case Kind::state: {
      ZD_TRY(payload, r.value());
      return WsCommand{State{std::move(payload)}};
    }
    case Kind::request:
    case Kind::response: {
      ZD_TRY(exchange, read_exchange(r, kind));
      if (kind == Kind::request) return WsCommand{Request{exchange.id, std::move(exchange.payload)}};
      return WsCommand{Response{exchange.id, std::move(exchange.payload)}};
    }
  }
  // Reached only for a value outside Kind's enumerators.
  return fail(r.error_here("unknown envelope kind"));
}

Result<WsCommand> read_object_form(json::Reader& r) {
  ZD_CHECK(r.begin_object());
  bool first = true;
  std::optional<Kind> kind;
  std::optional<WsCommand> content;
  // held_depth goes with the offset so that a reader restarted there sees the same nesting.
  std::optional<std::size_t> held;  // offset of a payload that came before "kind"
  int held_depth = 0;
  while (true) {
    ZD_TRY(key, r.next_key(first));
    if (!key) break;
    if (*key == "kind") {
      if (kind) return fail(r.error_here(duplicate(*key)));
      ZD_TRY(k, read_kind(r));
      kind = k;
    } else if (*key == "payload") {
      // One payload is allowed, whether it was already read or is only held.
      if (content || held) return fail(r.error_here(duplicate(*key)));
      if (kind) {
        ZD_TRY(read, read_content(r, *kind));
        content = std::move(read);
      } else {
        // Keep its place and read it by the kind's rules once the kind is known.
        held = r.offset();
        held_depth = r.depth();
        ZD_CHECK(r.skip_value());
      }
    } else {
      ZD_CHECK(r.skip_value());
    }
  }
  if (!kind) return fail(r.error_here(missing("kind")));
  if (held) {
    // For example, {"payload":null,"kind":"Ping"} saves the offset of null. This reader then reads
    // it again as Ping's content.
    json::Reader again(r.text(), *held, held_depth);
    return read_content(again, *kind);
  }
  if (content) return std::move(*content);
  // Only Ping may leave out its payload, which is how encode writes it.
  if (*kind != Kind::ping) return fail(r.error_here(missing("payload")));
  return WsCommand{Ping{}};
}

// Exactly [kind, content], and the same kind rules apply as in the object form.
Result<WsCommand> read_array_form(json::Reader& r) {
  ZD_CHECK(r.begin_array());
  bool first = true;
  ZD_TRY(has_kind, r.next_element(first));
  if (!has_kind) return fail(r.error_here("invalid length 0, expected " + std::string(adjacently_tagged)));
  ZD_TRY(kind, read_kind(r));
  ZD_TRY(has_content, r.next_element(first));
  if (!has_content) return fail(r.error_here("invalid length 1, expected " + std::string(adjacently_tagged)));
  ZD_TRY(content, read_content(r, kind));
  ZD_TRY(more, r.next_element(first));
  if (more) return fail(r.error_here("invalid length 3, expected " + std::string(adjacently_tagged)));
  return std::move(content);
}

// The kind is written as it is, with no escaping. It is only ever "Request" or "Response".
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

// The object form always puts kind first, followed by the payload; Ping is written without one.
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

// The reader gets the budget at the start. The envelope counts only if finish() succeeds
// afterwards. memory_used is written only on success: the reader's count plus the WsCommand
// itself.
Result<WsCommand> decode(std::string_view text, std::size_t memory_budget, std::size_t* memory_used) {
  json::Reader r(text, 0, 0, json::Duplicates::mark, memory_budget);
  ZD_TRY(c, r.peek());
  auto envelope = c == '{'   ? read_object_form(r)
                  : c == '[' ? read_array_form(r)
                             : Result<WsCommand>(fail(invalid_type(r, adjacently_tagged)));
  if (!envelope) return envelope;
  ZD_CHECK(r.finish());
  if (memory_used) *memory_used = r.memory_used() + sizeof(WsCommand);
  return envelope;
}

std::size_t memory_of(const WsCommand& envelope) {
  return sizeof(WsCommand) + std::visit(
                                 [](const auto& e) -> std::size_t {
                                   // Chosen at compile time: only the alternatives with a payload
                                   // add its size, and Ping adds nothing.
                                   if constexpr (requires { e.payload; }) return json::memory_of(e.payload);
                                   return 0;
                                 },
                                 envelope);
}

namespace {

// The rendering of diag(), `limit` bytes at most for the value; the bytes
// left out.
std::size_t diag_to(std::string& out, const WsCommand& envelope, std::size_t limit) {
  // Returns the number of bytes of the payload left out by diag::value. Ping renders as "Ping" and
  // leaves nothing out.
  return std::visit(
      [&](const auto& e) -> std::size_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Ping>) {
          out = "Ping";
          return 0;
        } else if constexpr (std::is_same_v<E, State>) {
          out = "State(";
          const std::size_t left_out = diag::value(out, e.payload, limit);
          out += ')';
          return left_out;
        } else {
          out = std::is_same_v<E, Request> ? "Request { request_id: " : "Response { request_id: ";
          out += e.request_id.to_string();
          out += ", payload: ";
          const std::size_t left_out = diag::value(out, e.payload, limit);
          out += " }";
          return left_out;
        }
      },
      envelope);
}

}  // namespace

std::string diag(const WsCommand& envelope) {
  std::string out;
  // SIZE_MAX means nothing is left out, so no mark is ever added here.
  diag_to(out, envelope, SIZE_MAX);
  return out;
}

std::string diag(const WsCommand& envelope, std::size_t limit) {
  std::string out;
  // The mark is appended only when some bytes were cut, and it carries their count.
  if (const std::size_t left_out = diag_to(out, envelope, limit)) out += log::left_out_mark(left_out);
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
  // A value outside the enumerators is sent as "daemon".
  return "daemon";
}

}  // namespace zd::ws
