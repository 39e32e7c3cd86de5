#include "ws/queue.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zd::ws {
namespace asio = boost::asio;
using boost::system::error_code;

// The queue's parts, named (not file-local): the queue's state holds them.
namespace queue_detail {

constexpr auto with_error = asio::as_tuple(asio::use_awaitable);

struct Item {
  WsCommand envelope;
  std::size_t bytes = 0;
};

// A suspended coroutine, resumed on its own executor.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Before returning with Resume::now when its executor runs on this thread,
  // from its event loop otherwise; `ec` says why it ends (nothing: what it
  // waited for came).
  virtual void resume(Queue::Resume how, error_code ec) = 0;
};
using Waiters = std::vector<std::unique_ptr<Waiter>>;

template <class Handler>
class WaiterOf final : public Waiter {
 public:
  explicit WaiterOf(Handler handler) : handler_(std::move(handler)) {}
  void resume(Queue::Resume how, error_code ec) override {
    auto executor = asio::get_associated_executor(handler_);
    auto call = [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); };
    if (how == Queue::Resume::now) {
      asio::dispatch(executor, std::move(call));
    } else {
      asio::post(executor, std::move(call));
    }
  }

 private:
  Handler handler_;
};

class WaiterRegistry;

}  // namespace queue_detail

using namespace queue_detail;

struct Queue::Core {
  struct Waiting {
    std::uint64_t id;
    Item* item;  // the waiting coroutine's own: the item to take or to give
    std::unique_ptr<Waiter> waiter;
    const WaiterRegistry* registry;  // its event loop's
  };

  Core(std::size_t most, std::size_t most_bytes) : capacity(most), byte_bound(most_bytes) {}

  // Room for one more envelope (a single one larger than the byte bound
  // still goes into an empty queue).
  bool has_room() const { return items.size() < capacity && bytes.load() < byte_bound; }

  // With the lock held: hands the envelope to a waiting consumer (returned,
  // to be resumed once the lock is let go) or queues it while there is room;
  // leaves it as it is otherwise.
  bool offer(WsCommand& envelope, std::size_t size, std::unique_ptr<Waiter>& consumer) {
    if (!receivers.empty()) {
      Waiting receiver = std::move(receivers.front());
      receivers.pop_front();
      *receiver.item = Item{std::move(envelope), size};
      consumer = std::move(receiver.waiter);
      return true;
    }
    // Producers already waiting go first.
    if (!senders.empty() || !has_room()) return false;
    bytes += size;
    items.push_back(Item{std::move(envelope), size});
    return true;
  }

  // With the lock held: the oldest envelope, and the producers let in by the
  // room it leaves (to be resumed once the lock is let go).
  Item take(Waiters& producers) {
    Item item = std::move(items.front());
    items.pop_front();
    bytes -= item.bytes;
    while (!senders.empty() && has_room()) {
      Waiting sender = std::move(senders.front());
      senders.pop_front();
      bytes += sender.item->bytes;
      items.push_back(std::move(*sender.item));
      producers.push_back(std::move(sender.waiter));
    }
    return item;
  }

  // Parks a coroutine, or resumes it at once when what it waits for came
  // meanwhile. Whether its event loop's registry must learn of this queue.
  bool park(bool receiving, Item* item, std::uint64_t id, const WaiterRegistry* registry,
            std::unique_ptr<Waiter> self) {
    Waiters producers;
    std::unique_ptr<Waiter> consumer;
    error_code ec;
    {
      std::lock_guard lock(mutex);
      const bool unknown = std::find(noted.begin(), noted.end(), registry) == noted.end();
      if (unknown) noted.push_back(registry);
      if (receiving && !items.empty()) {
        *item = take(producers);  // an envelope came between the two looks
      } else if (closed) {
        ec = asio::error::shut_down;
      } else if (receiving) {
        receivers.push_back(Waiting{id, item, std::move(self), registry});
        return unknown;
      } else if (!offer(item->envelope, item->bytes, consumer)) {
        senders.push_back(Waiting{id, item, std::move(self), registry});
        return unknown;
      }
      if (unknown) noted.pop_back();  // not parked: its registry need not know
    }
    for (auto& producer : producers) producer->resume(Resume::later, {});
    if (consumer) consumer->resume(Resume::later, {});
    self->resume(Resume::later, ec);
    return false;
  }

  // A wait cancelled: it ends at once, having taken or given nothing.
  void cancel(std::uint64_t id) {
    std::unique_ptr<Waiter> cancelled;
    {
      std::lock_guard lock(mutex);
      for (auto* waiting : {&receivers, &senders}) {
        const auto it = std::find_if(waiting->begin(), waiting->end(), [id](const Waiting& w) { return w.id == id; });
        if (it == waiting->end()) continue;
        cancelled = std::move(it->waiter);
        waiting->erase(it);
        break;
      }
    }
    if (cancelled) cancelled->resume(Resume::later, asio::error::operation_aborted);
  }

  // The waits of one event loop, when it shuts down.
  void drop_waiters_of(const WaiterRegistry* registry, Waiters& into) {
    std::lock_guard lock(mutex);
    for (auto* waiting : {&receivers, &senders}) {
      for (auto it = waiting->begin(); it != waiting->end();) {
        if (it->registry != registry) {
          ++it;
          continue;
        }
        into.push_back(std::move(it->waiter));
        it = waiting->erase(it);
      }
    }
    noted.erase(std::remove(noted.begin(), noted.end(), registry), noted.end());
  }

  const std::size_t capacity;
  const std::size_t byte_bound;
  std::mutex mutex;
  std::deque<Item> items;
  std::deque<Waiting> receivers;  // consumers waiting for an envelope
  std::deque<Waiting> senders;    // producers waiting for room, in order
  std::atomic<std::size_t> bytes{0};
  bool closed = false;
  std::uint64_t next_id = 0;
  std::vector<const WaiterRegistry*> noted;  // the loops whose registries know this queue
};

namespace queue_detail {

// The queues where coroutines of one event loop wait. When the loop shuts
// down, those waits are destroyed here, as the loop destroys its own pending
// operations; a queue gone meanwhile has nothing of it left.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaiterRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void note(const std::shared_ptr<Queue::Core>& core) {
    std::lock_guard lock(mutex_);
    cores_.erase(std::remove_if(cores_.begin(), cores_.end(), [](const auto& c) { return c.expired(); }),
                 cores_.end());
    cores_.push_back(core);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Queue::Core>> cores;
    {
      std::lock_guard lock(mutex_);
      cores.swap(cores_);
    }
    Waiters dropped;
    for (const auto& weak : cores) {
      if (auto core = weak.lock()) core->drop_waiters_of(this, dropped);
    }
    // Without a lock: a coroutine destroyed may destroy its queue.
    dropped.clear();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Queue::Core>> cores_;
};

// How a coroutine waits: a Waiter of its handler, parked in the queue,
// known to its event loop's registry, and ended by its cancellation slot.
struct Park {
  std::shared_ptr<Queue::Core> core;
  Item* item;
  bool receiving;

  template <class Handler>
  void operator()(Handler handler) const {
    auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
    auto& registry = asio::use_service<WaiterRegistry>(context);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(core->mutex);
      id = ++core->next_id;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Queue::Core>(core), id](asio::cancellation_type) {
        if (auto c = weak.lock()) c->cancel(id);
      });
    }
    std::unique_ptr<Waiter> self(new WaiterOf<Handler>(std::move(handler)));
    if (core->park(receiving, item, id, &registry, std::move(self))) registry.note(core);
  }
};

}  // namespace queue_detail

Queue::Queue(std::size_t capacity, std::size_t byte_bound) : core_(std::make_shared<Core>(capacity, byte_bound)) {}

Queue::~Queue() = default;

std::size_t Queue::bytes() const { return core_->bytes.load(); }

bool Queue::try_send(WsCommand& envelope, std::size_t bytes, Resume resume) {
  std::unique_ptr<Waiter> consumer;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed || !core_->offer(envelope, bytes, consumer)) return false;
  }
  if (consumer) consumer->resume(resume, {});
  return true;
}

void Queue::put_back(WsCommand envelope, std::size_t bytes) {
  if (bytes == 0) bytes = memory_of(envelope);
  std::unique_ptr<Waiter> consumer;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->receivers.empty()) {
      core_->offer(envelope, bytes, consumer);
    } else {
      core_->bytes += bytes;
      core_->items.push_front(Item{std::move(envelope), bytes});
    }
  }
  if (consumer) consumer->resume(Resume::later, {});
}

void Queue::close() {
  Waiters woken;
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    for (auto* waiting : {&core_->receivers, &core_->senders}) {
      for (auto& w : *waiting) woken.push_back(std::move(w.waiter));
      waiting->clear();
    }
  }
  for (auto& waiter : woken) waiter->resume(Resume::later, asio::error::shut_down);
}

asio::awaitable<bool> Queue::send(WsCommand envelope, std::size_t bytes) {
  if (bytes == 0) bytes = memory_of(envelope);
  // Without waiting when there is room: the sender goes on at once.
  {
    std::unique_ptr<Waiter> consumer;
    bool in = false;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) co_return false;
      in = core_->offer(envelope, bytes, consumer);
    }
    if (in) {
      if (consumer) consumer->resume(Resume::now, {});
      co_return true;
    }
  }
  Item item{std::move(envelope), bytes};
  Park park{core_, &item, false};
  auto [ec] = co_await asio::async_initiate<decltype(with_error), void(error_code)>(park, with_error);
  co_return !ec;
}

asio::awaitable<std::optional<WsCommand>> Queue::receive() {
  Item item;
  Waiters producers;
  bool taken = false;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->items.empty()) {
      item = core_->take(producers);
      taken = true;
    } else if (core_->closed) {
      co_return std::nullopt;
    }
  }
  if (taken) {
    for (auto& producer : producers) producer->resume(Resume::later, {});
  } else {
    // Resumed by the producer that hands the next envelope over.
    Park park{core_, &item, true};
    auto [ec] = co_await asio::async_initiate<decltype(with_error), void(error_code)>(park, with_error);
    if (ec) co_return std::nullopt;
  }
  co_return std::move(item.envelope);
}

}  // namespace zd::ws
