// The link in TLS (wss): the server's name sent and checked, then the same
// life as over plain TCP.
#include <openssl/ssl.h>

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws/link_stream.hpp"
#include "ws/tls_context.hpp"

namespace zd::ws {
namespace {

namespace ssl = boost::asio::ssl;

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

class TlsStream final : public LinkStream::Kind {
 public:
  TlsStream(std::shared_ptr<ssl::context> tls, boost::beast::tcp_stream socket)
      : context_(std::move(tls)), stream_(std::move(socket), *context_) {}

  ssl::stream<GatedTcp>& stream() { return stream_; }
  GatedTcp& gate() override { return stream_.next_layer(); }
  void read_some(const LinkStream::MutableBuffers& buffers, LinkStream::IoHandler handler) override {
    stream_.async_read_some(buffers, on_stream(std::move(handler)));
  }
  void write_some(const LinkStream::ConstBuffers& buffers, LinkStream::IoHandler handler) override {
    stream_.async_write_some(buffers, on_stream(std::move(handler)));
  }
  void teardown(boost::beast::role_type role, LinkStream::DoneHandler handler) override {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream_, on_stream(std::move(handler)));
  }

 private:
  std::shared_ptr<ssl::context> context_;  // outlives the stream that uses it
  ssl::stream<GatedTcp> stream_;
};

}  // namespace

boost::asio::awaitable<Result<Session>> run_tls(boost::beast::tcp_stream stream, Endpoint ep, QueuePtr incoming,
                                                QueuePtr outgoing, AppType app_type,
                                                std::shared_ptr<const LinkSettings> settings) {
  // Made on the first wss connection, so that a ws link does not pay for it,
  // and again when its files change.
  static TlsContexts contexts(settings->tls, settings->identity);
  // Held as the base type: the coroutine's frame keeps no type of this
  // file's own.
  std::unique_ptr<LinkStream::Kind> tls = std::make_unique<TlsStream>(contexts.current(), std::move(stream));
  auto& tls_stream = static_cast<TlsStream&>(*tls).stream();
  if (!is_ip_address(ep.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), ep.host.c_str())) {
    co_return fail(tls_error_text());
  }
  tls_stream.set_verify_callback(ssl::host_name_verification(ep.host));
  const auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (tls_ec) co_return fail(tls_ec.message());
  LinkStream link(std::move(tls));
  co_return co_await run_link(std::move(link), std::move(ep), std::move(incoming), std::move(outgoing), app_type,
                              std::move(settings));
}

}  // namespace zd::ws
