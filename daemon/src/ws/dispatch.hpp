#pragma once
// The dispatch task: takes the received envelopes one at a time.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "command/running_app.hpp"
#include "ws/queue.hpp"

namespace zd::ws {

// Runs until the incoming queue is closed and empty.
boost::asio::awaitable<void> receive_commands(QueuePtr incoming, QueuePtr outgoing,
                                              std::shared_ptr<RunningApp> running_app, std::string server_url);

}  // namespace zd::ws
