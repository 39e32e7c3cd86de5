/*
 * Checks UTF-8 against the well-formed byte ranges. sequence_length judges one sequence at a time;
 * valid_utf8_prefix stops at the first bad sequence, and utf8_lossy replaces each maximal invalid
 * prefix with U+FFFD and carries on after it.
 */
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace zd {
namespace {

// Length of the valid sequence that starts at `i`, or the length of the
// maximal invalid prefix as a negative number (at least -1).
int sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  int need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 would be overlong, and F5 and above lie beyond U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 needs A0 or more to avoid overlongs; ED stops at 9F to exclude surrogates; F0 and F4
    // bound the planes in the same way.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // A cut sequence such as E2 82 at the end gives -2, so both bytes become one replacement.
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if (b < lo || b > hi) return -k;
    // Only the second byte has a narrowed range.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_length(bytes, i);
    if (n < 0) break;
    i += static_cast<std::size_t>(n);
  }
  return i;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      // U+FFFD encoded as UTF-8.
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace zd
