#pragma once
// The two envelope queues of the server link: first in first out, safe for
// many producers on any thread, bounded twice: at most 1000 envelopes, and a
// producer waits (without blocking a thread) while the envelopes queued take
// `byte_bound` bytes of memory or more.
//
// A consumer that waits is handed the next envelope directly, and resumed at
// once when the producer runs on the consumer's thread: a request goes from
// the reader through the dispatch to the writer without a pass through the
// event loop at each step. A producer that must not run the consumer inside
// its own call (a callback of the WebSocket engine) asks for it to be resumed
// later.
//
// Every wait ends: when what it waits for comes; when it is cancelled (the
// network library's per-operation cancellation, as the awaitable operators
// use it), taking or giving nothing; when the queue is closed. A waiting
// coroutine belongs to the event loop it waits on: when that loop shuts
// down, its waits are destroyed with it, as the loop's own operations are,
// whether the queue outlives the loop or not.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ws/envelope.hpp"

namespace zd::ws {

inline constexpr std::size_t queue_capacity = 1000;
inline constexpr std::size_t queue_byte_bound = std::size_t{16} << 20;

class Queue {
 public:
  Queue(std::size_t capacity, std::size_t byte_bound);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Puts `envelope` in, waiting while the queue is full. `bytes` is what it
  // takes in memory (see memory_of); 0 to have it measured here. False when
  // it did not go in: the queue is closed, or the wait was cancelled.
  boost::asio::awaitable<bool> send(WsCommand envelope, std::size_t bytes = 0);

  enum class Resume { now, later };
  // Puts `envelope` in when there is room now; otherwise (or when the queue
  // is closed) leaves it as it is and returns false. A waiting consumer on
  // this thread runs before this returns with Resume::now, from its event
  // loop with Resume::later.
  bool try_send(WsCommand& envelope, std::size_t bytes, Resume resume = Resume::later);

  // Takes the oldest envelope, waiting while there is none. Nothing when the
  // queue is closed and empty, or when the wait was cancelled (nothing is
  // taken then).
  boost::asio::awaitable<std::optional<WsCommand>> receive();

  // Puts back, in front of every other, an envelope taken that could not be
  // delivered (a writer whose connection died): it is the next one taken,
  // whatever the bounds.
  void put_back(WsCommand envelope, std::size_t bytes = 0);

  // Ends every wait, and every later one once the queue is empty; envelopes
  // queued can still be taken.
  void close();

  // What the queued envelopes take in memory.
  std::size_t bytes() const;

  struct Core;  // the state, shared with the waits' cancellation

 private:
  std::shared_ptr<Core> core_;
};

using QueuePtr = std::shared_ptr<Queue>;

inline QueuePtr make_queue(std::size_t capacity = queue_capacity, std::size_t byte_bound = queue_byte_bound) {
  return std::make_shared<Queue>(capacity, byte_bound);
}

}  // namespace zd::ws
