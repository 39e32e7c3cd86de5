#pragma once
// Transfers to and from the server besides the link (the screenshot upload,
// an update's download), done by curl the way the link connects: trusting
// exactly the link's roots, presenting the device's certificate, through the
// same proxy.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/shared_secret.hpp"
#include "base/shell.hpp"

namespace zd {

inline constexpr std::chrono::seconds default_network_limit{60};

struct UploadOptions {
  // The machine id; the system's (machine_id()) when empty.
  std::function<std::optional<std::string>()> machine_id;
  // The roots an https server must chain to, as PEM: the link's, so that the
  // upload accepts exactly the servers the link accepts. curl's own store
  // when empty.
  std::function<std::string()> trust_roots;
  // The certificate and key (PEM files) the device proves itself with.
  std::optional<std::string> client_cert, client_key;
  // The proxy the transfer tunnels through (http://user:password@host:port),
  // as the link's does; nothing to go directly.
  std::optional<std::string> proxy;
  TimeLimit limit = default_network_limit;
  // The device's token, presented to its own server (the screenshot upload),
  // never to another host (an update's download).
  std::shared_ptr<const SharedSecret> device_token;
};

// curl's options for a transfer to `url` (its trust, identity and proxy),
// and how its run must be set up: the roots on its standard input, the proxy
// in its environment (an argument would be shown to every user of the
// machine, credentials and all).
struct CurlSetup {
  std::string args;  // " --cacert /dev/stdin … --url '…'"
  ShellRun run;
  // The roots, built only for https and only when the transfer is about to
  // start (they take memory): call this right before.
  void take_roots(const UploadOptions& options);

  bool roots_needed = false;
  std::string roots;  // what run.input points at
};
// With `to_own_server`, the device's token goes along as
// "Authorization: Bearer …", handed to curl through its environment and a
// descriptor of its own (never on a command line): the script must end with
// setup.args.
Result<void> prepare_curl(CurlSetup& setup, const UploadOptions& options, std::string_view url,
                          bool to_own_server = false);

// What curl says on failure, without the credentials its trace shows.
std::string without_credentials(std::string trace);

}  // namespace zd
