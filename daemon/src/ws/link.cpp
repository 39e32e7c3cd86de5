#include "ws/link.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "ws/connection.hpp"
#include "ws/dispatch.hpp"
#include "task/state_task.hpp"
#include "ws/queue.hpp"
#include "ws/url.hpp"

namespace zd::ws {
namespace asio = boost::asio;

asio::awaitable<void> init_websocket(std::string server_url, AppType app_type,
                                     std::shared_ptr<RunningApp> running_app, asio::any_io_executor link_executor) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  auto incoming = make_queue(executor);
  auto outgoing = make_queue(executor);

  // The connection (with its reader and writer) and the dispatch share one
  // strand: a request travels reader -> dispatch -> writer through the queues
  // without waking another thread, and none of them blocks, since handlers
  // run on the blocking pool.
  const auto link_strand = asio::make_strand(link_executor);
  asio::co_spawn(link_strand, connect(websocket_base(server_url), app_type, incoming, outgoing), asio::detached);
  asio::co_spawn(link_strand, receive_commands(incoming, outgoing, running_app, server_url), asio::detached);
  run_daemon_tasks(outgoing, running_app);

  asio::steady_timer timer(executor);
  const boost::system::error_code no_error;
  while (true) {
    WsCommand ping = Ping{};
    auto [ec] = co_await outgoing->async_send(no_error, std::move(ping), use_tuple);
    if (ec) log::error(log::target::ws, "channel closed");
    // The second counts from the moment the Ping was queued.
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace zd::ws
