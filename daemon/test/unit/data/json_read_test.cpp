/*
 * Tests the JSON reader parse together with the writer to_text. Values must round-trip, and
 * duplicate members either keep the last value or are marked. Integer kinds must be preserved,
 * syntax errors must report a line and column, and nesting depth is limited. The local read helper
 * defaults to last_wins, so most tests need not name a mode.
 */
#include "data/json_read.hpp"

#include <gtest/gtest.h>

#include "data/json_write.hpp"

namespace zd::json {
namespace {

Result<nlohmann::json> read(std::string_view text, Duplicates duplicates = Duplicates::last_wins) {
  return parse(text, duplicates);
}

TEST(JsonRead, ValuesRoundTripThroughTheWriter) {
  const std::pair<const char*, const char*> cases[] = {
      {R"( {"b" : [1, -2, 18446744073709551615, -9223372036854775808], "a": {}} )",
       R"({"a":{},"b":[1,-2,18446744073709551615,-9223372036854775808]})"},
      {"[1.5, 1e2, 0.1, -0.0, 1E-7, 18446744073709551616]", "[1.5,100.0,0.1,-0.0,1e-7,1.8446744073709552e19]"},
      {R"(["\"\\\/\b\f\n\r\t\u0001", "\u00e9\u20AC\uD83D\uDE00", "é"])", R"(["\"\\/\b\f\n\r\t\u0001","é€😀","é"])"},
      {"[true,false,null,[]]", "[true,false,null,[]]"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const auto& [in, out] : cases) {
    auto v = read(in);
    ASSERT_TRUE(v) << in << ": " << v.error().message;
    EXPECT_EQ(to_text(*v), out) << in;
  }
}

TEST(JsonRead, DuplicateMembersCanBeMarked) {
  // With mark, a duplicated member is flagged on the value that is kept, and this also applies
  // inside nested objects.
  auto v = read(R"({"a":1,"b":{"c":2,"c":3},"a":4,"a":5})", Duplicates::mark);
  ASSERT_TRUE(v);
  EXPECT_TRUE(is_duplicate((*v)["a"]));
  EXPECT_TRUE(is_duplicate((*v)["b"]["c"]));
  EXPECT_FALSE(is_duplicate(*read(R"({"a":1})", Duplicates::mark)));
}

TEST(JsonRead, IntegersKeepTheirKind) {
  // A non-negative integer reads as unsigned and a negative one as signed; anything written with a
  // fraction reads as a float, even if the number is whole.
  EXPECT_TRUE(read("5")->is_number_unsigned());
  EXPECT_TRUE(read("-5")->is_number_integer());
  EXPECT_TRUE(read("5.0")->is_number_float());
}

TEST(JsonRead, SyntaxErrorsCarryTheirPosition) {
  // The column is that of the character where the error is found; empty input reports column 0.
  const std::pair<std::string, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[\n  tru ]", "expected ident at line 2 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\xC3(\"", "invalid unicode code point at line 1 column 3"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& [in, message] : cases) {
    auto v = read(in);
    ASSERT_FALSE(v) << in;
    EXPECT_EQ(v.error().message, message) << in;
  }
}

TEST(JsonRead, DepthLimit) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // 128 nested arrays are accepted; the 129th opening bracket exceeds the limit and is reported at
  // column 129.
  EXPECT_TRUE(read(nested(128)));
  auto deep = read(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 129");
  // A million unclosed braces must fail as well.
  EXPECT_FALSE(read(std::string(1'000'000, '{')));
}

TEST(JsonDescribe, NamesForInvalidTypeMessages) {
  // describe builds the "invalid type: ..." fragments seen in the command errors.
  EXPECT_EQ(describe(nullptr), "null");
  EXPECT_EQ(describe(true), "boolean `true`");
  EXPECT_EQ(describe(-3), "integer `-3`");
  EXPECT_EQ(describe(2.0), "floating point `2.0`");
  EXPECT_EQ(describe("a\"b"), R"(string "a\"b")");
  EXPECT_EQ(describe(nlohmann::json::array()), "sequence");
  EXPECT_EQ(describe(nlohmann::json::object()), "map");
}

}  // namespace
}  // namespace zd::json
