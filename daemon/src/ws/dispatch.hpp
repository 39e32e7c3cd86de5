#pragma once
// The dispatch task: carries out the server's requests one at a time, in
// order, and queues one answer per request.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "command/running_app.hpp"
#include "ws/queue.hpp"

namespace zd::ws {

// Runs until the incoming queue is closed and empty.
boost::asio::awaitable<void> receive_commands(QueuePtr incoming, QueuePtr outgoing,
                                              std::shared_ptr<RunningApp> running_app, std::string server_url);

// Queues a Response with `payload` for the request, waiting for room; a
// closed queue is logged.
boost::asio::awaitable<void> send_ws_response(QueuePtr outgoing, Uuid request_id, nlohmann::json payload);

}  // namespace zd::ws
