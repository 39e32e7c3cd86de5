#pragma once
// The connection task: one WebSocket link to the server at a time, set up
// again after each end with the waits of ws/reconnect, for ever.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "ws/envelope.hpp"
#include "ws/queue.hpp"
#include "ws/tls.hpp"

namespace zd::ws {

struct LinkSettings {
  TlsSettings tls;
  std::optional<ClientIdentity> identity;  // checked at start (usable_client_identity)
  bool fixed_reconnect = false;            // one second between attempts: for measuring a fleet only
};

// Runs for ever: one connection after the other. The TLS context is built
// when the first wss connection is set up.
boost::asio::awaitable<void> stay_connected(std::string ws_base, AppType app_type, QueuePtr incoming,
                                            QueuePtr outgoing, std::shared_ptr<const LinkSettings> settings);

// One attempt and, when it succeeds, the life of that connection: success
// when an established connection ended, an error when setting it up failed.
// Runs on a strand: the reader and the writer share the stream.
boost::asio::awaitable<Result<void>> connect_once(std::string ws_base, QueuePtr incoming, QueuePtr outgoing,
                                                  AppType app_type, std::shared_ptr<const LinkSettings> settings);

}  // namespace zd::ws
