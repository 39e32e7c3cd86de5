// The link over plain TCP (ws).
#include "ws/link_loop.hpp"

namespace zd::ws {

boost::asio::awaitable<Result<Session>> run_plain(boost::beast::tcp_stream stream, Endpoint ep, QueuePtr incoming,
                                                  QueuePtr outgoing, AppType app_type,
                                                  std::shared_ptr<const LinkSettings> settings) {
  using namespace link_loop;
  auto ws = std::make_shared<Websocket<GatedTcp>>(std::move(stream));
  co_return co_await run_websocket(ws, std::move(ep), std::move(incoming), std::move(outgoing), app_type,
                                   std::move(settings));
}

}  // namespace zd::ws
