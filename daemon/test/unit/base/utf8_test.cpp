/*
 * Checks is_valid_utf8 and utf8_lossy against one table: whether each input is strict UTF-8, and
 * what lossy decoding gives, where invalid bytes become U+FFFD (fffd).
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace zd {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + fffd + "b"},
      {"\xC3", false, fffd},                            // cut short at the end
      {"\xE2\x82" "x", false, fffd + "x"},              // one replacement for the broken sequence
      {"\xC0\xAF", false, fffd + fffd},                 // overlong
      {"\xED\xA0\x80", false, fffd + fffd + fffd},      // surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  // The NUL case is valid and passes through unchanged, so both functions must use the string's
  // length rather than stop at a zero byte.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

}  // namespace
}  // namespace zd
