#include "ws/url.hpp"

#include <algorithm>

#include <boost/url.hpp>

namespace zd::ws {
namespace urls = boost::urls;

std::string websocket_base(std::string_view server_url) {
  std::string out(server_url);
  // A scheme is one word, whatever its letters' case.
  if (const auto end = out.find("://"); end != std::string::npos) {
    std::string scheme = out.substr(0, end);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme == "http" || scheme == "https") out.replace(0, end, scheme);
  }
  if (const auto at = out.find("http"); at != std::string::npos) out.replace(at, 4, "ws");
  return out;
}

std::string redact_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority = scheme_end + 3;
  const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const auto at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const auto colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> connection_url(std::string_view ws_base, std::string_view machine_id, AppType app_type,
                                   const std::optional<std::string>& host_name) {
  auto base = urls::parse_uri(ws_base);
  if (!base) return fail(base.error().message());
  auto ref = urls::parse_relative_ref("api/online");
  if (!ref) return fail(ref.error().message());
  urls::url joined;
  if (auto r = urls::resolve(*base, *ref, joined); !r) return fail(r.error().message());
  std::string query = "machine_id=" + form_encode(machine_id) + "&app_type=" + form_encode(text(app_type));
  if (host_name) query += "&hostname=" + form_encode(*host_name);
  joined.set_encoded_query(query);
  joined.remove_fragment();
  return std::string(joined.buffer());
}

Result<Endpoint> endpoint_of(std::string_view url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return fail(parsed.error().message());
  Endpoint ep;
  const auto scheme = parsed->scheme();
  if (scheme == "wss") {
    ep.tls = true;
  } else if (scheme != "ws") {
    return fail("URL scheme not supported");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail("empty host");
  if (parsed->host_type() == urls::host_type::ipv6) {
    ep.host = parsed->host_address();
  } else {
    ep.host = parsed->host();
  }
  ep.port = parsed->has_port() ? std::string(parsed->port()) : (ep.tls ? "443" : "80");
  ep.host_header = parsed->encoded_host_and_port();
  ep.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) {
    ep.target += '?';
    ep.target += parsed->encoded_query();
  }
  return ep;
}

}  // namespace zd::ws
