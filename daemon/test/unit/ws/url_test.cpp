#include "ws/url.hpp"

#include <gtest/gtest.h>

namespace zd::ws {
namespace {

TEST(WebsocketBase, ReplacesTheFirstHttpOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://manage.example.com", "wss://manage.example.com"},
      {"http://10.0.0.5:8080", "ws://10.0.0.5:8080"},
      {"wss://already.example.com", "wss://already.example.com"},
      // A scheme in capitals is the same scheme.
      {"HTTPS://caps.example.com", "wss://caps.example.com"},
      {"Http://caps.example.com/HTTP", "ws://caps.example.com/HTTP"},
      {"https://host/http/x", "wss://host/http/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(websocket_base(in), out) << in;
}

TEST(RedactPassword, OnlyThePasswordIsHidden) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@host:8080/p?q=1", "http://user:***@host:8080/p?q=1"},
      {"wss://user:s%40cr:et@host/", "wss://user:***@host/"},
      {"https://user@host/", "https://user@host/"},
      {"https://host/path@x:y", "https://host/path@x:y"},
      {"https://host:443/", "https://host:443/"},
      {"not a url", "not a url"},
      {"http://:pw@host", "http://:***@host"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_password(in), out) << in;
}

TEST(FormEncode, KeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(form_encode("my host/\xC3\xBC*-._~:"), "my+host%2F%C3%BC*-._%7E%3A");
  EXPECT_EQ(form_encode(""), "");
}

TEST(ConnectionUrl, JoinsPathAndBuildsTheQuery) {
  const std::optional<std::string> host = "kiosk 1";
  const std::pair<const char*, const char*> cases[] = {
      {"wss://h.example.com", "wss://h.example.com/api/online?machine_id=abc&app_type=daemon&hostname=kiosk+1"},
      {"wss://h.example.com/", "wss://h.example.com/api/online?machine_id=abc&app_type=daemon&hostname=kiosk+1"},
      {"wss://h.example.com/base/", "wss://h.example.com/base/api/online?machine_id=abc&app_type=daemon&hostname=kiosk+1"},
      {"wss://h.example.com/base", "wss://h.example.com/api/online?machine_id=abc&app_type=daemon&hostname=kiosk+1"},
      {"wss://h.example.com/base/?x=1#frag", "wss://h.example.com/base/api/online?machine_id=abc&app_type=daemon&hostname=kiosk+1"},
      {"ws://127.0.0.1:8080", "ws://127.0.0.1:8080/api/online?machine_id=abc&app_type=daemon&hostname=kiosk+1"},
  };
  for (const auto& [base, url] : cases) {
    auto got = connection_url(base, "abc", AppType::Daemon, host);
    ASSERT_TRUE(got) << base << ": " << got.error().message;
    EXPECT_EQ(*got, url) << base;
  }
}

TEST(ConnectionUrl, HostNameIsOptionalAndEncoded) {
  EXPECT_EQ(*connection_url("wss://h", "unknown", AppType::Daemon, std::nullopt),
            "wss://h/api/online?machine_id=unknown&app_type=daemon");
  EXPECT_EQ(*connection_url("wss://h", "m", AppType::Daemon, "caf\xC3\xA9 bar"),
            "wss://h/api/online?machine_id=m&app_type=daemon&hostname=caf%C3%A9+bar");
}

TEST(ConnectionUrl, RejectsWhatIsNoAbsoluteUrl) {
  EXPECT_FALSE(connection_url("not a url", "m", AppType::Daemon, std::nullopt));
  EXPECT_FALSE(connection_url("", "m", AppType::Daemon, std::nullopt));
}

TEST(Endpoint, SchemesPortsAndTargets) {
  auto wss = endpoint_of("wss://h.example.com/api/online?machine_id=a");
  ASSERT_TRUE(wss);
  EXPECT_TRUE(wss->tls);
  EXPECT_EQ(wss->host, "h.example.com");
  EXPECT_EQ(wss->port, "443");
  EXPECT_EQ(wss->host_header, "h.example.com");
  EXPECT_EQ(wss->target, "/api/online?machine_id=a");

  auto ws = endpoint_of("ws://127.0.0.1:9000/api/online");
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->tls);
  EXPECT_EQ(ws->port, "9000");
  EXPECT_EQ(ws->host_header, "127.0.0.1:9000");

  auto v6 = endpoint_of("ws://[::1]:9000/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->host_header, "[::1]:9000");

  EXPECT_EQ(endpoint_of("ws://h")->port, "80");
  // HTTPS in capitals is not mapped to wss and so cannot be connected to.
  auto caps = endpoint_of("HTTPS://h/api/online");
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error().message, "URL scheme not supported");
}

}  // namespace
}  // namespace zd::ws
