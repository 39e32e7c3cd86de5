#include "ws/queue.hpp"

#include <unordered_set>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd::ws {
namespace asio = boost::asio;

class Queue::Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the coroutine on its executor: before returning with
  // Resume::now when that runs on this thread, from its event loop otherwise.
  virtual void resume(Resume how) = 0;
};

namespace {

template <class Handler>
class WaiterOf final : public Queue::Waiter {
 public:
  explicit WaiterOf(Handler handler) : handler_(std::move(handler)) {}
  void resume(Queue::Resume how) override {
    if (how == Queue::Resume::now) {
      asio::dispatch(std::move(handler_));
    } else {
      asio::post(std::move(handler_));
    }
  }

 private:
  Handler handler_;
};

}  // namespace

// The queues of one event loop. A waiting coroutine owns its queue and the
// queue holds the coroutine: when the loop shuts down, what still waits is
// destroyed here, as the loop does with its own pending operations.
class QueueRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit QueueRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(Queue* queue) {
    std::lock_guard lock(mutex_);
    queues_.insert(queue);
  }
  void remove(Queue* queue) {
    std::lock_guard lock(mutex_);
    queues_.erase(queue);
  }

 private:
  void shutdown() override {
    Queue::Waiters dropped;
    {
      std::lock_guard lock(mutex_);
      for (Queue* queue : queues_) queue->drop_waiters(dropped);
    }
    // Without the lock: a coroutine destroyed may destroy its queue.
    dropped.clear();
  }

  std::mutex mutex_;
  std::unordered_set<Queue*> queues_;
};

Queue::Queue(const asio::any_io_executor& executor, std::size_t capacity, std::size_t byte_bound)
    : capacity_(capacity),
      byte_bound_(byte_bound),
      registry_(asio::use_service<QueueRegistry>(asio::query(executor, asio::execution::context))) {
  registry_.add(this);
}

Queue::~Queue() { registry_.remove(this); }

bool Queue::offer(WsCommand& envelope, std::size_t bytes, std::unique_ptr<Waiter>& consumer) {
  if (!receivers_.empty()) {
    Waiting receiver = std::move(receivers_.front());
    receivers_.pop_front();
    *receiver.item = Item{std::move(envelope), bytes};
    consumer = std::move(receiver.waiter);
    return true;
  }
  // Producers already waiting go first.
  if (!senders_.empty() || !has_room()) return false;
  bytes_ += bytes;
  items_.push_back(Item{std::move(envelope), bytes});
  return true;
}

Queue::Item Queue::take(Waiters& producers) {
  Item item = std::move(items_.front());
  items_.pop_front();
  bytes_ -= item.bytes;
  // Waiting producers come in, in order, while there is room.
  while (!senders_.empty() && has_room()) {
    Waiting sender = std::move(senders_.front());
    senders_.pop_front();
    bytes_ += sender.item->bytes;
    items_.push_back(std::move(*sender.item));
    producers.push_back(std::move(sender.waiter));
  }
  return item;
}

void Queue::drop_waiters(Waiters& into) {
  std::lock_guard lock(mutex_);
  for (auto* waiting : {&receivers_, &senders_}) {
    for (auto& w : *waiting) into.push_back(std::move(w.waiter));
    waiting->clear();
  }
}

bool Queue::try_send(WsCommand& envelope, std::size_t bytes, Resume resume) {
  std::unique_ptr<Waiter> consumer;
  {
    std::lock_guard lock(mutex_);
    if (!offer(envelope, bytes, consumer)) return false;
  }
  if (consumer) consumer->resume(resume);
  return true;
}

struct Queue::Park {
  Queue* queue;
  Item* item;
  bool receiving;
  template <class Handler>
  void operator()(Handler handler) const {
    std::unique_ptr<Waiter> self(new WaiterOf<Handler>(std::move(handler)));
    if (receiving) {
      queue->park_receiver(item, std::move(self));
    } else {
      queue->park_sender(item, std::move(self));
    }
  }
};

void Queue::park_receiver(Item* handed, std::unique_ptr<Waiter> self) {
  Waiters producers;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      receivers_.push_back(Waiting{handed, std::move(self)});
      return;
    }
    // An envelope came between the two looks.
    *handed = take(producers);
  }
  for (auto& producer : producers) producer->resume(Resume::later);
  self->resume(Resume::later);
}

void Queue::park_sender(Item* item, std::unique_ptr<Waiter> self) {
  std::unique_ptr<Waiter> consumer;
  {
    std::lock_guard lock(mutex_);
    if (!offer(item->envelope, item->bytes, consumer)) {
      senders_.push_back(Waiting{item, std::move(self)});
      return;
    }
  }
  // Room came between the two looks.
  if (consumer) consumer->resume(Resume::later);
  self->resume(Resume::later);
}

asio::awaitable<void> Queue::send(WsCommand envelope, std::size_t bytes) {
  if (bytes == 0) bytes = memory_of(envelope);
  // Without waiting when there is room: the sender goes on at once.
  if (try_send(envelope, bytes, Resume::now)) co_return;
  Item item{std::move(envelope), bytes};
  Park park{this, &item, false};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park, asio::use_awaitable);
}

asio::awaitable<WsCommand> Queue::receive() {
  Item item;
  bool taken = false;
  Waiters producers;
  {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      item = take(producers);
      taken = true;
    }
  }
  if (!taken) {
    // Resumed by the producer that hands the next envelope over.
    Park park{this, &item, true};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park, asio::use_awaitable);
  }
  for (auto& producer : producers) producer->resume(Resume::later);
  co_return std::move(item.envelope);
}

}  // namespace zd::ws
