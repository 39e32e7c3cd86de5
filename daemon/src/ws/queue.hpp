#pragma once
// The two envelope queues of the server link: bounded (1000 envelopes),
// first in first out, safe for many producers; a producer that finds the
// queue full waits without blocking a thread. Both are created once and
// never closed while the daemon runs.

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ws/envelope.hpp"

namespace zd::ws {

inline constexpr std::size_t queue_capacity = 1000;

using Queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WsCommand)>;
using QueuePtr = std::shared_ptr<Queue>;

inline QueuePtr make_queue(const boost::asio::any_io_executor& executor) {
  return std::make_shared<Queue>(executor, queue_capacity);
}

// Puts `envelope` into `queue`, waiting while it is full. A queue that was
// closed (which the daemon never does) drops it with the error line
// "channel closed" under `log_target`.
boost::asio::awaitable<void> send_or_log(QueuePtr queue, WsCommand envelope, std::string_view log_target);

}  // namespace zd::ws
