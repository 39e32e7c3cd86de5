// The link over plain TCP (ws).
#include <memory>
#include <utility>

#include "ws/link_stream.hpp"

namespace zd::ws {
namespace {

// The LinkStream kind for ws links. Reads, writes and the closing teardown go straight to the
// gated TCP stream with no layer in between, and each handler passes through on_stream before the
// stream sees it.
class PlainStream final : public LinkStream::Kind {
 public:
  explicit PlainStream(boost::beast::tcp_stream stream) : gate_(std::move(stream)) {}

  GatedTcp& gate() override { return gate_; }
  void read_some(const LinkStream::MutableBuffers& buffers, LinkStream::IoHandler handler) override {
    gate_.async_read_some(buffers, on_stream(std::move(handler)));
  }
  void write_some(const LinkStream::ConstBuffers& buffers, LinkStream::IoHandler handler) override {
    gate_.async_write_some(buffers, on_stream(std::move(handler)));
  }
  void teardown(boost::beast::role_type role, LinkStream::DoneHandler handler) override {
    async_teardown(role, gate_, on_stream(std::move(handler)));
  }

 private:
  GatedTcp gate_;
};

}  // namespace

// Takes the stream once TCP is connected and any proxy tunnel is open, then gives the link the
// same life that run_tls gives it after its handshake, through run_link. The Session it returns is
// what stay_connected judges as up or failed.
boost::asio::awaitable<Result<Session>> run_plain(boost::beast::tcp_stream stream, Endpoint ep, QueuePtr incoming,
                                                  QueuePtr outgoing, AppType app_type,
                                                  std::shared_ptr<const LinkSettings> settings) {
  LinkStream link(std::make_unique<PlainStream>(std::move(stream)));
  co_return co_await run_link(std::move(link), std::move(ep), std::move(incoming), std::move(outgoing), app_type,
                              std::move(settings));
}

}  // namespace zd::ws
