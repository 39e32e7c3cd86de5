#pragma once
// The two envelope queues of the server link: first in first out, safe for
// many producers, bounded twice: at most 1000 envelopes, and a producer
// waits (without blocking a thread) while the envelopes queued take
// `byte_bound` bytes of memory or more. Both are created once and never
// closed while the daemon runs.

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ws/envelope.hpp"

namespace zd::ws {

inline constexpr std::size_t queue_capacity = 1000;
inline constexpr std::size_t queue_byte_bound = std::size_t{16} << 20;

class Queue {
 public:
  Queue(const boost::asio::any_io_executor& executor, std::size_t capacity, std::size_t byte_bound);

  // Puts `envelope` in, waiting while the queue is full. `bytes` is what it
  // takes in memory (see memory_of); 0 to have it measured here.
  boost::asio::awaitable<void> send(WsCommand envelope, std::size_t bytes = 0);

  // Puts `envelope` in when there is room now; otherwise leaves it as it is
  // and returns false.
  bool try_send(WsCommand& envelope, std::size_t bytes);

  // Takes the oldest envelope, waiting while there is none.
  boost::asio::awaitable<WsCommand> receive();

  std::size_t bytes() const { return bytes_.load(); }

 private:
  struct Item {
    WsCommand envelope;
    std::size_t bytes = 0;
  };
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  Channel items_;
  Signal room_;  // a byte of room was given back
  std::size_t byte_bound_;
  std::atomic<std::size_t> bytes_{0};
};

using QueuePtr = std::shared_ptr<Queue>;

inline QueuePtr make_queue(const boost::asio::any_io_executor& executor, std::size_t capacity = queue_capacity,
                           std::size_t byte_bound = queue_byte_bound) {
  return std::make_shared<Queue>(executor, capacity, byte_bound);
}

}  // namespace zd::ws
