#include "ws/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zd::ws {
namespace {

using nlohmann::json;

const char* const id_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";

Uuid id() { return *Uuid::parse(id_text); }

TEST(EnvelopeEncode, AllFourKinds) {
  const json value = json::parse(R"({"b":1,"a":[true,null,1.5,"x\n"]})");
  EXPECT_EQ(encode(Ping{}), R"({"kind":"Ping"})");
  EXPECT_EQ(encode(State{value}), R"({"kind":"State","payload":{"a":[true,null,1.5,"x\n"],"b":1}})");
  EXPECT_EQ(encode(Request{id(), value}),
            R"({"kind":"Request","payload":{"request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","payload":{"a":[true,null,1.5,"x\n"],"b":1}}})");
  EXPECT_EQ(encode(Response{id(), "App vars set"}),
            R"({"kind":"Response","payload":{"request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","payload":"App vars set"}})");
}

struct DecodeCase {
  const char* text;
  WsCommand expected;
};

TEST(EnvelopeDecode, AcceptedForms) {
  const json payload = json::parse(R"({"command":"list_display"})");
  const Request request{id(), payload};
  const DecodeCase cases[] = {
      {R"({"kind":"Ping"})", Ping{}},
      {R"({"payload":null,"kind":"Ping"})", Ping{}},
      {R"({"kind":"Ping","extra":1})", Ping{}},
      {R"( ["Ping", null] )", Ping{}},
      {"\n{\"kind\" : \"State\", \"payload\": {\"z\":1,\"a\":[2]}}\n", State{json::parse(R"({"a":[2],"z":1})")}},
      {R"({"kind":"Request","payload":{"request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","payload":{"command":"list_display"}}})", request},
      {R"({"kind":"Request","payload":{"payload":{"command":"list_display"},"request_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","x":[1]}})", request},
      {R"({"payload":{"request_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","payload":{"command":"list_display"}},"kind":"Request"})", request},
      {R"({"kind":"Request","payload":["urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",{"command":"list_display"}]})", request},
      {R"(["Request",{"request_id":"67e5504410b1426f9247bb680e5fe0c8","payload":{"command":"list_display"}}])", request},
      {R"({"kind":"Response","payload":{"request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","payload":null}})", Response{id(), nullptr}},
  };
  for (const auto& c : cases) {
    auto got = decode(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(EnvelopeDecode, ResponseCarriesTheIdInCanonicalForm) {
  auto got = decode(R"({"kind":"Request","payload":{"request_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","payload":1}})");
  ASSERT_TRUE(got);
  const auto& request = std::get<Request>(*got);
  EXPECT_EQ(encode(Response{request.request_id, "ok"}),
            R"({"kind":"Response","payload":{"request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","payload":"ok"}})");
}

struct FailCase {
  std::string text;
  const char* message;
};

TEST(EnvelopeDecode, Failures) {
  const std::string expected_kinds = "one of `Ping`, `State`, `Request`, `Response`";
  const FailCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"hello", "expected value at line 1 column 1"},
      {"{\"kind\":\"Ping\"} x", "trailing characters at line 1 column 17"},
      {"{\"kind\":\"Ping\"", "EOF while parsing an object at line 1 column 14"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"payload":1})", "missing field `kind` at line 1 column 13"},
      {R"({"kind":"State"})", "missing field `payload` at line 1 column 16"},
      {R"({"kind":"Request"})", "missing field `payload` at line 1 column 18"},
      {"{\n  \"kind\": \"ping\"\n}", "unknown variant `ping`, expected one of `Ping`, `State`, `Request`, `Response` at line 2 column 16"},
      {R"({"kind":"Ping","kind":"Ping"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":"State","payload":1,"payload":2})", "duplicate field `payload` at line 1 column 38"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"([])", "invalid length 0, expected adjacently tagged enum WsCommand at line 1 column 2"},
      {R"(["Ping"])", "invalid length 1, expected adjacently tagged enum WsCommand at line 1 column 8"},
      {R"(["Ping",null,1])", "invalid length 3, expected adjacently tagged enum WsCommand at line 1 column 13"},
      {R"("Ping")", "invalid type: string \"Ping\", expected adjacently tagged enum WsCommand at line 1 column 6"},
      {R"({"kind":"Ping","payload":1.5})", "invalid type: floating point `1.5`, expected unit variant WsCommand::Ping at line 1 column 28"},
      {R"({"payload":{},"kind":"Ping"})", "invalid type: map, expected unit variant WsCommand::Ping at line 1 column 12"},
      {R"({"kind":"Request","payload":"x"})", "invalid type: string \"x\", expected struct variant WsCommand::Request at line 1 column 31"},
      {R"({"kind":"Response","payload":true})", "invalid type: boolean `true`, expected struct variant WsCommand::Response at line 1 column 33"},
      {R"({"kind":"Request","payload":{"payload":1}})", "missing field `request_id` at line 1 column 41"},
      {R"({"kind":"Request","payload":{"request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})", "missing field `payload` at line 1 column 81"},
      {R"({"kind":"Request","payload":{"request_id":5,"payload":1}})", "invalid type: integer `5`, expected a UUID string at line 1 column 43"},
      {R"({"kind":"Request","payload":{"request_id":null,"payload":1}})", "invalid type: null, expected a UUID string at line 1 column 46"},
      {R"({"kind":"Request","payload":{"request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","request_id":"x"}})", "duplicate field `request_id` at line 1 column 94"},
      {R"({"kind":"Request","payload":["67e55044-10b1-426f-9247-bb680e5fe0c8"]})", "invalid length 1, expected struct variant WsCommand::Request with 2 elements at line 1 column 68"},
      {"{\"kind\":\"State\",\"payload\":\"\xff\"}", "invalid unicode code point at line 1 column 28"},
  };
  for (const auto& c : cases) {
    auto got = decode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
  (void)expected_kinds;
}

TEST(EnvelopeDecode, RequestIdFaults) {
  const std::pair<const char*, const char*> cases[] = {
      {"xyz", "UUID parsing failed: invalid character: expected [0-9a-fA-F-], found `x` at 1"},
      {"67e55044", "UUID parsing failed: invalid length: expected 32 or 36 characters, found 8"},
      {"67e55044-10b1-426f-9247", "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e5504410b1426f9247bb680e5fe0c", "UUID parsing failed: invalid length: expected 32 or 36 characters, found 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "UUID parsing failed: invalid group length in group 5: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "UUID parsing failed: invalid group length in group 5: expected 12, found 4"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cg", "UUID parsing failed: invalid character: expected [0-9a-fA-F-], found `g` at 45"},
  };
  for (const auto& [id_text_case, message] : cases) {
    const std::string text = std::string(R"({"kind":"Request","payload":{"request_id":")") + id_text_case + R"(","payload":1}})";
    auto got = decode(text);
    ASSERT_FALSE(got) << id_text_case;
    const std::string& m = got.error().message;
    EXPECT_EQ(m.substr(0, m.find(" at line")), message) << id_text_case;
  }
}

TEST(EnvelopeDecode, NestingIsLimitedTo128Levels) {
  // The envelope object is the first level.
  auto nested = [](int levels) {
    return R"({"kind":"State","payload":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  EXPECT_TRUE(decode(nested(127)));
  auto deep = decode(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 154");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(decode(nested(100000)));
  // A payload held until "kind" is known is limited the same way.
  const std::string held = R"({"payload":)" + std::string(128, '[') + std::string(128, ']') + R"(,"kind":"State"})";
  EXPECT_FALSE(decode(held));
}

TEST(EnvelopeDiag, Texts) {
  const json payload = json::parse(R"({"command":"list_display","n":[1,-2,0.5,null,false],"s":"a\"b\\\t\u0001"})");
  EXPECT_EQ(diag(Ping{}), "Ping");
  EXPECT_EQ(diag(State{nullptr}), "State(Null)");
  EXPECT_EQ(diag(Request{id(), json::parse(R"({"command":"list_display"})")}),
            R"(Request { request_id: 67e55044-10b1-426f-9247-bb680e5fe0c8, payload: Object {"command": String("list_display")} })");
  EXPECT_EQ(diag(Response{id(), payload}),
            R"(Response { request_id: 67e55044-10b1-426f-9247-bb680e5fe0c8, payload: Object {"command": String("list_display"), "n": Array [Number(1), Number(-2), Number(0.5), Null, Bool(false)], "s": String("a\"b\\\t\u{1}")} })");
}

TEST(AppTypeText, LowerCaseNames) {
  EXPECT_EQ(text(AppType::Daemon), "daemon");
  EXPECT_EQ(text(AppType::Zendrix), "zendrix");
  EXPECT_EQ(text(AppType::Kiosk), "kiosk");
}

}  // namespace
}  // namespace zd::ws
