#pragma once
// An HTTP proxy between the device and its server, as networks in shops and
// offices have. Chosen the way other network clients on the device choose
// it: https_proxy (for wss and https) and http_proxy (for ws and http), in
// lower case first, then upper case; no_proxy names the hosts reached
// directly. ZENDRIK_PROXY replaces the first two for the daemon alone ("off":
// no proxy at all). The link always tunnels (CONNECT), and lets the proxy
// resolve the server's name. Pure: nothing here opens a connection.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zd::ws {

struct ProxyUrl {
  std::string host;      // a name or an address (IPv6 without brackets)
  std::string port;      // 80 when the URL names none
  std::string user;      // percent-decoded; empty without credentials
  std::string password;  // percent-decoded
  std::string shown;     // the URL as the log may show it: http://user:***@host:port
  std::string url;       // the whole URL, credentials included (never to be shown)
  friend bool operator==(const ProxyUrl&, const ProxyUrl&) = default;
};

// "http://user:pass@proxy:3128" (a trailing slash allowed). Anything else is
// an error that says what: another scheme, a path, no host.
Result<ProxyUrl> parse_proxy_url(std::string_view text);

struct ProxySettings {
  std::optional<ProxyUrl> for_tls;    // wss and https
  std::optional<ProxyUrl> for_plain;  // ws and http
  std::vector<std::string> no_proxy;  // as given, one entry each
};

// The settings from the environment: ZENDRIK_PROXY, https_proxy,
// HTTPS_PROXY, http_proxy, HTTP_PROXY, no_proxy, NO_PROXY. A proxy URL that
// cannot be used is an error line in `errors` and no proxy. Pure.
ProxySettings proxy_settings(const std::map<std::string, std::string, std::less<>>& env,
                             std::vector<std::string>& errors);

// Whether `host` is reached directly: an entry of no_proxy that is `*`, the
// host itself, or a domain it belongs to (with or without a leading dot);
// addresses match exactly; a port in an entry is ignored; letters' case
// never matters. Pure.
bool bypasses_proxy(std::string_view host, const std::vector<std::string>& no_proxy);

// The proxy for a connection to `host`, or nothing. Pure.
std::optional<ProxyUrl> proxy_for(const ProxySettings& settings, bool tls, std::string_view host);

// The request that opens a tunnel to host:port through the proxy: CONNECT,
// Host, and Proxy-Authorization (Basic) when the proxy URL has a user.
// Nothing of the server's own request goes to the proxy.
std::string connect_request(std::string_view host, std::string_view port, const ProxyUrl& proxy);

// The proxy's answer to CONNECT, its header alone (up to and with the empty
// line): any 2xx opens the tunnel; anything else is the error
// "the proxy refused the tunnel: HTTP 407 Proxy Authentication Required".
// A 2xx that announces a body is refused too. Pure.
Result<void> check_connect_reply(std::string_view header);

}  // namespace zd::ws
