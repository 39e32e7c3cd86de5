#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zd::ws {

// A request id: 16 bytes, written as 8-4-4-4-12 lowercase hexadecimal.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts 32 hex digits, the hyphenated form, the hyphenated form in
  // braces, or it after "urn:uuid:"; digits in either case. The error text
  // names the fault (bad character and its position, length, group count or
  // group length).
  static Result<Uuid> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace zd::ws
