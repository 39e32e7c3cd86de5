/*
 * Chooses an HTTP proxy for the link and talks to it. proxy_settings reads the environment map
 * into ProxySettings, passing each proxy variable through parse_proxy_url and adding a message to
 * `errors` for each bad one. For each host, proxy_for then picks the TLS or plain proxy, unless
 * the no_proxy list covers that host. With a proxy chosen, connect_request builds the CONNECT
 * header, and check_connect_reply judges the header the proxy sends back before the tunnel is
 * used.
 */
#include "ws/proxy.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"
#include "ws/url.hpp"

namespace zd::ws {
namespace {

// ASCII only: bytes outside A–Z, UTF-8 included, pass unchanged, so comparing host and header
// names does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// %XX decoded; a % without two hex digits stays as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // `i + 2 < s.size()` makes sure both digits exist: in "ab%4" the % is copied as it is, while
    // "p%3Aw" gives "p:w".
    if (s[i] == '%' && i + 2 < s.size() && text::hex_value(s[i + 1]) >= 0 && text::hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(text::hex_value(s[i + 1]) * 16 + text::hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of a variable that is set to something.
std::optional<std::string> value_of(const std::map<std::string, std::string, std::less<>>& env,
                                    std::string_view name) {
  // Blank or whitespace-only values count as unset, so an empty exported variable neither selects
  // a proxy nor blocks the fallback to the other spelling.
  const auto it = env.find(name);
  if (it == env.end() || text::trim(it->second).empty()) return std::nullopt;
  return std::string(text::trim(it->second));
}

// The host of a no_proxy entry: without a port, brackets or a leading dot.
std::string entry_host(std::string_view entry) {
  entry = text::trim(entry);
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    // "[::1]:8080" gives "::1"; a "[" with no "]" keeps everything after the bracket.
    return lower(entry.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // host:port, but not an IPv6 address (more than one colon).
  if (std::count(entry.begin(), entry.end(), ':') == 1) entry = entry.substr(0, entry.find(':'));
  // ".example.com" becomes "example.com", so an entry with a leading dot and a bare domain match
  // the same hosts in bypasses_proxy.
  if (entry.starts_with('.')) entry.remove_prefix(1);
  return lower(entry);
}

bool is_address(std::string_view host) {
  return host.find(':') != std::string_view::npos ||
         (!host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

}  // namespace

// The URL quoted in each failure goes through redact_password.
Result<ProxyUrl> parse_proxy_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    return fail("'" + redact_password(text) + "' is no proxy URL: it needs http://host:port");
  }
  if (lower(text.substr(0, scheme_end)) != "http") {
    return fail("'" + redact_password(text) + "': only http:// proxies are supported");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view after = rest.substr(authority_end);
  if (!after.empty() && after != "/") {
    return fail("'" + redact_password(text) + "': a proxy URL has no path");
  }
  std::string_view authority = rest.substr(0, authority_end);
  ProxyUrl proxy;
  // The last '@' splits off the userinfo, so a stray '@' in the password still leaves the host
  // intact; user and password split at the first ':' and are percent-decoded for the Basic
  // credentials.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    proxy.user = percent_decoded(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = percent_decoded(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("'" + redact_password(text) + "': the proxy's address is broken");
    proxy.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    // The host is stored without its brackets, and the port is whatever follows "]:".
    if (authority.starts_with(':')) proxy.port = std::string(authority.substr(1));
  } else {
    // The last colon separates the port: "proxy.local:3128" gives host "proxy.local" and port
    // "3128"; with no colon, the whole authority is the host.
    const auto colon = authority.rfind(':');
    proxy.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) proxy.port = std::string(authority.substr(colon + 1));
  }
  if (proxy.host.empty()) return fail("'" + redact_password(text) + "': the proxy URL names no host");
  if (proxy.port.empty()) proxy.port = "80";
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(proxy.port.data(), proxy.port.data() + proxy.port.size(), port);
  // from_chars must consume the whole text, so "3128x" and "+80" fail, and so do 0 and anything
  // above 65535.
  if (ec != std::errc{} || end != proxy.port.data() + proxy.port.size() || port == 0 || port > 65535) {
    return fail("'" + redact_password(text) + "': the proxy's port is not a number from 1 to 65535");
  }
  // Brackets are put back around an IPv6 host for the shown form only.
  const std::string host = proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
  proxy.url = "http://" + std::string(rest.substr(0, authority_end));
  proxy.shown = "http://" + (proxy.user.empty() ? std::string() : proxy.user + (proxy.password.empty() ? "" : ":***") + "@") +
                host + ":" + proxy.port;
  return proxy;
}

ProxySettings proxy_settings(const std::map<std::string, std::string, std::less<>>& env,
                             std::vector<std::string>& errors) {
  ProxySettings settings;
  // A variable that fails to parse is reported in `errors` and leaves its slot empty; settings are
  // still returned.
  auto use = [&](const std::optional<std::string>& text, std::string_view name, std::optional<ProxyUrl>& into) {
    if (!text) return;
    auto parsed = parse_proxy_url(*text);
    if (!parsed) {
      errors.push_back(std::string(name) + ": " + parsed.error().message + "; going on without a proxy");
      return;
    }
    into = std::move(*parsed);
  };
  // ZENDRIK_PROXY outranks the standard variables. "off" leaves every proxy unset and skips
  // no_proxy too, and any other value serves both TLS and plain connections.
  const auto own = value_of(env, "ZENDRIK_PROXY");
  if (own) {
    if (*own == "off") return settings;
    use(own, "ZENDRIK_PROXY", settings.for_tls);
    settings.for_plain = settings.for_tls;
  } else {
    // The lowercase spelling wins when both are set; the returned name labels any parse error with
    // the variable actually read.
    const auto first_of = [&](std::string_view a, std::string_view b) -> std::pair<std::optional<std::string>, std::string_view> {
      if (auto v = value_of(env, a)) return {v, a};
      return {value_of(env, b), b};
    };
    const auto [tls, tls_name] = first_of("https_proxy", "HTTPS_PROXY");
    use(tls, tls_name, settings.for_tls);
    const auto [plain, plain_name] = first_of("http_proxy", "HTTP_PROXY");
    use(plain, plain_name, settings.for_plain);
  }
  auto no_proxy = value_of(env, "no_proxy");
  if (!no_proxy) no_proxy = value_of(env, "NO_PROXY");
  if (no_proxy) {
    std::string_view rest = *no_proxy;
    // "a.com, ,b.com," yields "a.com" and "b.com": entries are trimmed and empty ones dropped.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto entry = text::trim(rest.substr(0, comma));
      if (!entry.empty()) settings.no_proxy.emplace_back(entry);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return settings;
}

// The host also goes through entry_host, so a port, brackets or letter case on it do not prevent a
// match.
bool bypasses_proxy(std::string_view host, const std::vector<std::string>& no_proxy) {
  const std::string name = entry_host(host);
  for (const auto& raw : no_proxy) {
    // A "*" entry anywhere in the list bypasses the proxy for every host.
    if (text::trim(raw) == "*") return true;
    const std::string entry = entry_host(raw);
    if (entry.empty()) continue;
    if (name == entry) return true;
    // A domain covers its subdomains; an address only itself.
    if (!is_address(entry) && name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      // Reached for "api.example.com" under the entry "example.com", but not for "badexample.com",
      // whose byte before the suffix is not a dot.
      return true;
    }
  }
  return false;
}

std::optional<ProxyUrl> proxy_for(const ProxySettings& settings, bool tls, std::string_view host) {
  // A host on the no_proxy list gets no proxy even when one is set for its kind.
  const auto& proxy = tls ? settings.for_tls : settings.for_plain;
  if (!proxy || bypasses_proxy(host, settings.no_proxy)) return std::nullopt;
  return proxy;
}

std::string connect_request(std::string_view host, std::string_view port, const ProxyUrl& proxy) {
  // An IPv6 host is bracketed so its colons are not read as the port: "::1" with "443" gives
  // "[::1]:443".
  const std::string target =
      (host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
      std::string(port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.user.empty()) {
    // The decoded user and password are joined by ':' and base64-encoded for Basic authentication;
    // a user without a password still sends "user:".
    request += "Proxy-Authorization: Basic " + text::base64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  // The empty line ends the header; nothing follows it in the request.
  request += "\r\n";
  return request;
}

Result<void> check_connect_reply(std::string_view header) {
  std::string_view rest = header;
  // Only the first line is the status line; `rest` keeps the header fields for the body check
  // below.
  std::string_view status_line = text::next_line(rest);
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  // HTTP/1.x NNN Reason
  std::string_view words = status_line;
  const auto version = text::next_word(words);
  const auto code = text::next_word(words);
  const auto reason = text::trim(words);
  unsigned status = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // The code must be exactly three digits after an HTTP/1.x version; the quoted line is cut to 80
  // bytes to keep the message short.
  if (!version.starts_with("HTTP/1.") || code.size() != 3 || ec != std::errc{} || end != code.data() + code.size()) {
    return fail("the proxy's answer is not HTTP: '" + std::string(status_line.substr(0, 80)) + "'");
  }
  // Any 2xx opens the tunnel; "HTTP/1.1 407 Proxy Authentication Required" fails with "HTTP 407
  // Proxy Authentication Required".
  if (status < 200 || status > 299) {
    return fail("the proxy refused the tunnel: HTTP " + std::string(code) + (reason.empty() ? "" : " ") +
                std::string(reason));
  }
  // A tunnel's opening has no body: one announced would be read as the
  // server's first bytes.
  while (!rest.empty()) {
    std::string_view line = text::next_line(rest);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    // Lines without a colon, such as the blank line ending the header, are skipped.
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(text::trim(line.substr(0, colon)));
    const auto value = text::trim(line.substr(colon + 1));
    // Field names compare without regard to case; a Content-Length other than the exact text "0",
    // or any Transfer-Encoding, fails.
    if ((name == "content-length" && value != "0") || name == "transfer-encoding") {
      return fail("the proxy's answer to the tunnel has a body: '" + std::string(line.substr(0, 80)) + "'");
    }
  }
  return {};
}

}  // namespace zd::ws
