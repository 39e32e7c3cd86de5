#include "ws/queue.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace zd::ws {

Queue::Queue(const boost::asio::any_io_executor& executor, std::size_t capacity, std::size_t byte_bound)
    : items_(executor, capacity), room_(executor, 1), byte_bound_(byte_bound) {}

boost::asio::awaitable<void> Queue::send(WsCommand envelope, std::size_t bytes) {
  if (bytes == 0) bytes = memory_of(envelope);
  // A single envelope larger than the bound still goes through an empty
  // queue; the next one waits until it has been taken.
  while (bytes_.load() >= byte_bound_) co_await room_.async_receive(boost::asio::use_awaitable);
  bytes_ += bytes;
  Item item{std::move(envelope), bytes};
  const boost::system::error_code no_error;
  co_await items_.async_send(no_error, std::move(item), boost::asio::use_awaitable);
}

boost::asio::awaitable<WsCommand> Queue::receive() {
  Item item = co_await items_.async_receive(boost::asio::use_awaitable);
  bytes_ -= item.bytes;
  (void)room_.try_send(boost::system::error_code{});
  co_return std::move(item.envelope);
}

}  // namespace zd::ws
