#include "ws/dispatch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace zd::ws {
namespace asio = boost::asio;

asio::awaitable<void> receive_commands(QueuePtr incoming, QueuePtr outgoing, std::shared_ptr<RunningApp> running_app,
                                       std::string server_url) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  (void)outgoing;
  (void)running_app;
  (void)server_url;
  while (true) {
    auto [ec, envelope] = co_await incoming->async_receive(use_tuple);
    if (ec) co_return;  // closed and drained
    log::info(log::target::ws, "Received request {}", diag(envelope));
    // Commands are not carried out yet: requests are logged and left unanswered.
  }
}

}  // namespace zd::ws
