#include "command/transfer.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace zd {
namespace {

// curl's proxy, from its environment: the one given, or none at all,
// whatever the daemon's own environment says.
std::vector<std::string> proxy_environment(const std::optional<std::string>& proxy) {
  std::vector<std::string> env = {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"};
  if (proxy) {
    env.push_back("https_proxy=" + *proxy);
    env.push_back("http_proxy=" + *proxy);
  } else {
    env.push_back("https_proxy");
    env.push_back("http_proxy");
  }
  return env;
}

bool is_https(std::string_view url) {
  return url.size() >= 6 && std::equal(url.begin(), url.begin() + 6, "https:", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

Result<void> prepare_curl(CurlSetup& setup, const UploadOptions& options, std::string_view url, bool to_own_server) {
  ZD_TRY(quoted_url, shell_quote(url));
  // Named with --url so that nothing in it reads as an option, without URL
  // globbing, over HTTP(S) only.
  std::string args = " -g --proto =http,https";
  setup.run.limit = options.limit;
  if (options.trust_roots && is_https(url)) {
    args += " --cacert /dev/stdin --capath /nonexistent";
    setup.roots_needed = true;
  }
  // Through the proxy, curl tunnels as the link does.
  args += options.proxy ? " --proxytunnel" : " --noproxy '*'";
  if (options.client_cert && options.client_key) {
    ZD_TRY(cert, shell_quote(*options.client_cert));
    ZD_TRY(key, shell_quote(*options.client_key));
    args += " --cert " + cert + " --key " + key;
  }
  setup.run.env = proxy_environment(options.proxy);
  setup.args = args + " --url " + quoted_url;
  const auto token = to_own_server && options.device_token ? options.device_token->get() : std::nullopt;
  if (token) {
    // The header reaches curl on descriptor 3 from a here-document of the
    // environment's value: neither it nor the token is in any argument.
    setup.run.env.push_back("ZD_AUTHORIZATION=Authorization: Bearer " + *token);
    setup.args += " -H @/dev/fd/3 3<<ZD_HEADER\n$ZD_AUTHORIZATION\nZD_HEADER\n";
  }
  return {};
}

void CurlSetup::take_roots(const UploadOptions& options) {
  if (!roots_needed) return;
  roots = options.trust_roots();
  run.input = roots;
}

std::string without_credentials(std::string trace) {
  std::string out;
  std::string_view rest = trace;
  while (!rest.empty()) {
    std::string_view line = text::next_line(rest);
    std::string lowered(line);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lowered.find("authorization:"); at != std::string::npos) {
      out.append(line.substr(0, at + 14));
      out += " ***";
    } else {
      out.append(line);
    }
    if (!rest.empty() || trace.ends_with('\n')) out += '\n';
  }
  return out;
}

}  // namespace zd
