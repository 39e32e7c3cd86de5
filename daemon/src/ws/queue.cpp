#include "ws/queue.hpp"

#include <optional>

#include <boost/asio/use_awaitable.hpp>

namespace zd::ws {

Queue::Queue(const boost::asio::any_io_executor& executor, std::size_t capacity, std::size_t byte_bound)
    : items_(executor, capacity), room_(executor, 1), byte_bound_(byte_bound) {}

bool Queue::try_send(WsCommand& envelope, std::size_t bytes) {
  if (bytes_.load() >= byte_bound_) return false;
  bytes_ += bytes;
  // The channel takes the item only when it has room (or a receiver).
  Item item{std::move(envelope), bytes};
  if (items_.try_send(boost::system::error_code{}, std::move(item))) return true;
  envelope = std::move(item.envelope);
  bytes_ -= bytes;
  return false;
}

boost::asio::awaitable<void> Queue::send(WsCommand envelope, std::size_t bytes) {
  if (bytes == 0) bytes = memory_of(envelope);
  // Without waiting when there is room: the sender goes on at once.
  if (try_send(envelope, bytes)) co_return;
  // A single envelope larger than the bound still goes through an empty
  // queue; the next one waits until it has been taken.
  while (bytes_.load() >= byte_bound_) co_await room_.async_receive(boost::asio::use_awaitable);
  bytes_ += bytes;
  Item item{std::move(envelope), bytes};
  const boost::system::error_code no_error;
  co_await items_.async_send(no_error, std::move(item), boost::asio::use_awaitable);
}

boost::asio::awaitable<WsCommand> Queue::receive() {
  // What is queued already is taken without waiting.
  std::optional<Item> ready;
  (void)items_.try_receive([&ready](boost::system::error_code, Item item) { ready.emplace(std::move(item)); });
  if (!ready) ready.emplace(co_await items_.async_receive(boost::asio::use_awaitable));
  Item item = std::move(*ready);
  bytes_ -= item.bytes;
  (void)room_.try_send(boost::system::error_code{});
  co_return std::move(item.envelope);
}

}  // namespace zd::ws
