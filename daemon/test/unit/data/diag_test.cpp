#include "data/diag.hpp"

#include <gtest/gtest.h>

namespace zd::diag {
namespace {

TEST(Diag, QuotedTextEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain é", R"("plain é")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
  };
  for (const auto& [in, out] : cases) {
    std::string got;
    quoted(got, in);
    EXPECT_EQ(got, out);
  }
}

TEST(Diag, ValuesNameTheirKind) {
  EXPECT_EQ(value(nlohmann::json::parse(R"({"b":[],"a":{},"c":[1.0,true,null,"x"]})")),
            R"(Object {"a": Object {}, "b": Array [], "c": Array [Number(1.0), Bool(true), Null, String("x")]})");
}

}  // namespace
}  // namespace zd::diag
