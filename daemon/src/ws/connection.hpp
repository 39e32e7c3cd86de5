#pragma once
// The connection task: one WebSocket link to the server at a time,
// reconnecting one second after each end, for ever.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "ws/envelope.hpp"
#include "ws/queue.hpp"

namespace zd::ws {

// Runs for ever. `ZENDRIK_CA_FILE` is read once, when the first wss
// connection is set up.
boost::asio::awaitable<void> connect(std::string ws_base, AppType app_type, QueuePtr incoming, QueuePtr outgoing);

// One attempt and, when it succeeds, the life of that connection: success
// when an established connection ended, an error when setting it up failed.
// Runs on a strand: the reader and the writer share the stream.
boost::asio::awaitable<Result<void>> connect_to_ws(std::string ws_base, QueuePtr incoming, QueuePtr outgoing,
                                                   AppType app_type);

struct ClientIdentity {
  std::string cert_file;  // PEM: the certificate, then any intermediates
  std::string key_file;   // PEM
};

// The certificate the device proves itself with in TLS handshakes (the link
// and the upload): the files named by ZENDRIK_CLIENT_CERT and
// ZENDRIK_CLIENT_KEY. Read and checked once, on the first call (the start);
// a pair that cannot be read or does not match is logged at error level then,
// and the daemon goes on without one. Nothing when both are unset.
const std::optional<ClientIdentity>& client_identity();

// The roots the link trusts, as PEM text: the built-in ones, then those of
// ZENDRIK_CA_FILE (read anew on each call). For other clients of the same
// server (the screenshot upload), so that they accept what the link accepts.
std::string trust_roots_pem();

// Checks a certificate chain in PEM form (the peer's certificate first, then
// intermediates) against the link's trust store, the built-in roots and
// ZENDRIK_CA_FILE, as the link would at this moment: success, or why not.
// Host names are not checked.
Result<void> check_chain(std::string_view pem);

}  // namespace zd::ws
