#include "ws/queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace zd::ws {

boost::asio::awaitable<void> send_or_log(QueuePtr queue, WsCommand envelope, std::string_view log_target) {
  const boost::system::error_code no_error;
  auto [ec] = co_await queue->async_send(no_error, std::move(envelope),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) log::error(log_target, "channel closed");
}

}  // namespace zd::ws
