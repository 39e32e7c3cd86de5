#include "ws/proxy.hpp"

#include <gtest/gtest.h>

namespace zd::ws {
namespace {

TEST(ProxyUrl, ReadAndShown) {
  const struct {
    const char* text;
    ProxyUrl expected;
  } cases[] = {
      {"http://proxy:3128", {"proxy", "3128", "", "", "http://proxy:3128", "http://proxy:3128"}},
      {"http://proxy", {"proxy", "80", "", "", "http://proxy:80", "http://proxy"}},
      {"HTTP://u%40x:p%3Ass@10.0.0.1:8080/",
       {"10.0.0.1", "8080", "u@x", "p:ss", "http://u@x:***@10.0.0.1:8080", "http://u%40x:p%3Ass@10.0.0.1:8080"}},
      {"http://user@[::1]:3128", {"::1", "3128", "user", "", "http://user@[::1]:3128", "http://user@[::1]:3128"}},
  };
  for (const auto& c : cases) {
    auto got = parse_proxy_url(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"https://proxy:3128", "'https://proxy:3128': only http:// proxies are supported"},
      {"socks5://proxy:1080", "'socks5://proxy:1080': only http:// proxies are supported"},
      {"http://u:secret@proxy:3128/path", "'http://u:***@proxy:3128/path': a proxy URL has no path"},
      {"proxy:3128", "'proxy:3128' is no proxy URL: it needs http://host:port"},
      {"http://:3128", "'http://:3128': the proxy URL names no host"},
      {"http://proxy:99999", "'http://proxy:99999': the proxy's port is not a number from 1 to 65535"},
  };
  for (const auto& [text, error] : refused) {
    auto got = parse_proxy_url(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, error);
  }
}

TEST(ProxySettings, WhichVariablesCount) {
  using Env = std::map<std::string, std::string, std::less<>>;
  std::vector<std::string> errors;
  auto tls_proxy = [&](const Env& env) {
    const auto s = proxy_settings(env, errors);
    return s.for_tls ? s.for_tls->host : std::string("-");
  };
  EXPECT_EQ(tls_proxy({}), "-");
  EXPECT_EQ(tls_proxy({{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}}), "lower");
  EXPECT_EQ(tls_proxy({{"HTTPS_PROXY", "http://upper:1"}}), "upper");
  EXPECT_EQ(tls_proxy({{"http_proxy", "http://plain:1"}}), "-");  // http_proxy is for ws and http only
  EXPECT_EQ(tls_proxy({{"ZENDRIK_PROXY", "http://own:1"}, {"https_proxy", "http://lower:1"}}), "own");
  EXPECT_EQ(tls_proxy({{"ZENDRIK_PROXY", "off"}, {"https_proxy", "http://lower:1"}}), "-");
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(tls_proxy({{"https_proxy", "http://u:secret@x:1/p"}}), "-");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "https_proxy: 'http://u:***@x:1/p': a proxy URL has no path; going on without a proxy");
  const auto s = proxy_settings({{"NO_PROXY", " a.example , .b.example,,10.0.0.1 "}}, errors);
  EXPECT_EQ(s.no_proxy, (std::vector<std::string>{"a.example", ".b.example", "10.0.0.1"}));
}

TEST(NoProxy, Matching) {
  const std::vector<std::string> list = {"example.com", ".corp.example", "10.1.2.3", "Host:8080", "[::1]"};
  const std::pair<const char*, bool> cases[] = {
      {"example.com", true},      {"www.example.com", true}, {"badexample.com", false},
      {"corp.example", true},     {"a.b.corp.example", true}, {"10.1.2.3", true},
      {"10.1.2.30", false},       {"HOST", true},            {"host.other", false},
      {"::1", true},              {"manage.zendrix.io", false},
  };
  for (const auto& [host, bypass] : cases) EXPECT_EQ(bypasses_proxy(host, list), bypass) << host;
  EXPECT_TRUE(bypasses_proxy("anything", {"*"}));
  EXPECT_FALSE(bypasses_proxy("anything", {}));
  // An address entry covers only itself, not "subdomains".
  EXPECT_FALSE(bypasses_proxy("5.10.1.2.3", {"10.1.2.3"}));
}

TEST(Connect, RequestAndReplies) {
  auto proxy = *parse_proxy_url("http://us%20er:p%40ss@proxy:3128");
  EXPECT_EQ(connect_request("server.example", "443", proxy),
            "CONNECT server.example:443 HTTP/1.1\r\nHost: server.example:443\r\n"
            "Proxy-Authorization: Basic dXMgZXI6cEBzcw==\r\n\r\n");
  EXPECT_EQ(connect_request("::1", "8080", *parse_proxy_url("http://proxy:3128")),
            "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n");

  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", nullptr},
      {"HTTP/1.0 200 OK\r\nProxy-agent: tinyproxy\r\n\r\n", nullptr},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", nullptr},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "the proxy refused the tunnel: HTTP 407 Proxy Authentication Required"},
      {"HTTP/1.1 403\r\n\r\n", "the proxy refused the tunnel: HTTP 403"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", "the proxy's answer to the tunnel has a body: 'Content-Length: 12'"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "the proxy's answer to the tunnel has a body: 'Transfer-Encoding: chunked'"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "the proxy's answer is not HTTP: 'SSH-2.0-OpenSSH'"},
  };
  for (const auto& [reply, error] : cases) {
    const auto got = check_connect_reply(reply);
    if (error) {
      ASSERT_FALSE(got) << reply;
      EXPECT_EQ(got.error().message, error);
    } else {
      EXPECT_TRUE(got) << reply << got.error().message;
    }
  }
}

}  // namespace
}  // namespace zd::ws
