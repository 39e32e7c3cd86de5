#include "ws/uuid.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace zd::ws {
namespace {

std::string printable(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string(1, c);
  return fmt::format("\\x{:02x}", u);
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;  // position of `body` inside `text`, for messages
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
  } else if (body.starts_with('{')) {
    if (!body.ends_with('}') || body.size() < 2) {
      return fail(fmt::format("invalid length: expected a closing `}}` after {} characters, found {}",
                              body.size(), body.size()));
    }
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }

  // Every character must be a hex digit or a hyphen.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && text::hex_value(body[i]) < 0) {
      return fail(fmt::format("invalid character: expected [0-9a-fA-F-], found `{}` at {}", printable(body[i]),
                              offset + i + 1));
    }
  }

  Uuid id;
  std::string digits;
  if (body.find('-') == std::string_view::npos && offset == 0) {
    if (body.size() != 32) return fail(fmt::format("invalid length: expected 32 or 36 characters, found {}", body.size()));
    digits = body;
  } else {
    static constexpr std::size_t group_lengths[] = {8, 4, 4, 4, 12};
    std::size_t groups = 0, start = 0;
    for (std::size_t i = 0; i <= body.size(); ++i) {
      if (i < body.size() && body[i] != '-') continue;
      if (groups < 5) {
        const std::size_t len = i - start;
        if (len != group_lengths[groups]) {
          return fail(fmt::format("invalid group length in group {}: expected {}, found {}", groups + 1,
                                  group_lengths[groups], len));
        }
        digits.append(body.substr(start, len));
      }
      ++groups;
      start = i + 1;
    }
    if (groups != 5) return fail(fmt::format("invalid group count: expected 5, found {}", groups));
  }
  for (std::size_t i = 0; i < 16; ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(text::hex_value(digits[2 * i]) * 16 + text::hex_value(digits[2 * i + 1]));
  }
  return id;
}

std::string Uuid::to_string() const {
  constexpr auto& hex = text::lower_hex_digits;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace zd::ws
