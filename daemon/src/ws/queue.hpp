#pragma once
// The two envelope queues of the server link: first in first out, safe for
// many producers on any thread, bounded twice: at most 1000 envelopes, and a
// producer waits (without blocking a thread) while the envelopes queued take
// `byte_bound` bytes of memory or more. Both are created once and never
// closed while the daemon runs.
//
// A consumer that waits is handed the next envelope directly, and resumed at
// once when the producer runs on the consumer's thread: a request goes from
// the reader through the dispatch to the writer without a pass through the
// event loop at each step. A producer that must not run the consumer inside
// its own call (a callback of the WebSocket engine) asks for it to be resumed
// later.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ws/envelope.hpp"

namespace zd::ws {

inline constexpr std::size_t queue_capacity = 1000;
inline constexpr std::size_t queue_byte_bound = std::size_t{16} << 20;

class QueueRegistry;

class Queue {
 public:
  Queue(const boost::asio::any_io_executor& executor, std::size_t capacity, std::size_t byte_bound);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Puts `envelope` in, waiting while the queue is full. `bytes` is what it
  // takes in memory (see memory_of); 0 to have it measured here.
  boost::asio::awaitable<void> send(WsCommand envelope, std::size_t bytes = 0);

  enum class Resume { now, later };
  // Puts `envelope` in when there is room now; otherwise leaves it as it is
  // and returns false. A waiting consumer on this thread runs before this
  // returns with Resume::now, from the event loop with Resume::later.
  bool try_send(WsCommand& envelope, std::size_t bytes, Resume resume = Resume::later);

  // Takes the oldest envelope, waiting while there is none.
  boost::asio::awaitable<WsCommand> receive();

  // What the queued envelopes take in memory.
  std::size_t bytes() const { return bytes_.load(); }

  // A suspended coroutine, resumed on its own executor; see queue.cpp.
  class Waiter;

 private:
  friend class QueueRegistry;
  struct Item {
    WsCommand envelope;
    std::size_t bytes = 0;
  };
  struct Waiting {
    Item* item;  // the waiting coroutine's own: the item to take or to give
    std::unique_ptr<Waiter> waiter;
  };

  // Room for one more envelope (a single one larger than the byte bound
  // still goes into an empty queue).
  bool has_room() const { return items_.size() < capacity_ && bytes_.load() < byte_bound_; }
  using Waiters = std::vector<std::unique_ptr<Waiter>>;
  // With the lock held: hands the envelope to a waiting consumer (returned,
  // to be resumed once the lock is let go) or queues it while there is room;
  // leaves it as it is otherwise.
  bool offer(WsCommand& envelope, std::size_t bytes, std::unique_ptr<Waiter>& consumer);
  // With the lock held: the oldest envelope, and the producers let in by
  // the room it leaves (to be resumed once the lock is let go).
  Item take(Waiters& producers);
  // How a coroutine waits: its Waiter is kept by park_receiver or
  // park_sender, or resumed at once when what it waits for came meanwhile.
  struct Park;
  void park_receiver(Item* handed, std::unique_ptr<Waiter> self);
  void park_sender(Item* item, std::unique_ptr<Waiter> self);
  // Moves every waiting coroutine out, when the event loops shut down.
  void drop_waiters(Waiters& into);

  const std::size_t capacity_;
  const std::size_t byte_bound_;
  QueueRegistry& registry_;
  std::mutex mutex_;
  std::deque<Item> items_;
  std::deque<Waiting> receivers_;  // consumers waiting for an envelope
  std::deque<Waiting> senders_;    // producers waiting for room, in order
  std::atomic<std::size_t> bytes_{0};
};

using QueuePtr = std::shared_ptr<Queue>;

inline QueuePtr make_queue(const boost::asio::any_io_executor& executor, std::size_t capacity = queue_capacity,
                           std::size_t byte_bound = queue_byte_bound) {
  return std::make_shared<Queue>(executor, capacity, byte_bound);
}

}  // namespace zd::ws
