#pragma once
// One connection of the link once its TCP stream (through a proxy's tunnel,
// when there is one) is open: the WebSocket over it, plain or in TLS, read
// and written until it ends. For the connection's files alone: it brings
// the network library's stream along.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/result.hpp"
#include "ws/connection.hpp"
#include "ws/url.hpp"

namespace zd::ws {

// Setting up a connection may not take longer than this; a peer that stops
// answering in the middle of a handshake would otherwise hold the link for
// ever.
constexpr auto setup_timeout = std::chrono::seconds(30);

// How one connection went, for the back-off: it counts as up once it stayed
// open for `up_after` or carried a message from the server.
struct Session {
  boost::asio::steady_timer::clock_type::time_point opened{};
  bool got_message = false;
  std::string close_reason;  // the server's Close frame, when it sent one
  bool silent = false;  // given up for the server's silence (said once, by the watch)
};
constexpr auto up_after = std::chrono::seconds(10);

// The WebSocket handshake over `stream` and the life of the connection:
// plain (ws) or after a TLS handshake with the server's name checked (wss).
// Both run the one WebSocket engine over a ws/link_stream.hpp.
boost::asio::awaitable<Result<Session>> run_plain(boost::beast::tcp_stream stream, Endpoint ep, QueuePtr incoming,
                                                  QueuePtr outgoing, AppType app_type,
                                                  std::shared_ptr<const LinkSettings> settings);
boost::asio::awaitable<Result<Session>> run_tls(boost::beast::tcp_stream stream, Endpoint ep, QueuePtr incoming,
                                                QueuePtr outgoing, AppType app_type,
                                                std::shared_ptr<const LinkSettings> settings);

}  // namespace zd::ws
