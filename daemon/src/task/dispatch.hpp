#pragma once
// The dispatch task: carries out the server's requests one at a time, in
// order, and queues one answer per request.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "command/running_app.hpp"
#include "ws/queue.hpp"

namespace zd::task {

// Takes envelopes from `incoming` for ever; each request's handler runs on
// the `blocking` pool while this task waits for it.
boost::asio::awaitable<void> receive_commands(ws::QueuePtr incoming, ws::QueuePtr outgoing,
                                              std::shared_ptr<RunningApp> running_app, std::string server_url,
                                              boost::asio::any_io_executor blocking);

// Queues a Response with `payload` for the request, waiting for room.
boost::asio::awaitable<void> send_ws_response(ws::QueuePtr outgoing, ws::Uuid request_id, nlohmann::json payload);

}  // namespace zd::task
