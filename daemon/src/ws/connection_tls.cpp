// The link in TLS (wss): the server's name sent and checked, then the same
// life as over plain TCP.
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws/link_loop.hpp"
#include "ws/tls_context.hpp"

namespace zd::ws {
namespace {

namespace ssl = boost::asio::ssl;
using link_loop::GatedTcp;
using link_loop::Websocket;
using TlsStream = ssl::stream<GatedTcp>;

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

struct TlsLink {
  TlsLink(std::shared_ptr<ssl::context> tls, boost::beast::tcp_stream socket)
      : context(std::move(tls)), stream(std::move(socket), *context) {}
  std::shared_ptr<ssl::context> context;
  Websocket<TlsStream> stream;
};

}  // namespace

boost::asio::awaitable<Result<Session>> run_tls(boost::beast::tcp_stream stream, Endpoint ep, QueuePtr incoming,
                                                QueuePtr outgoing, AppType app_type,
                                                std::shared_ptr<const LinkSettings> settings) {
  // Made on the first wss connection, so that a ws link does not pay for it,
  // and again when its files change.
  static TlsContexts contexts(settings->tls, settings->identity);
  // The stream keeps its context alive: a reader may outlive this attempt.
  auto link = std::make_shared<TlsLink>(contexts.current(), std::move(stream));
  std::shared_ptr<Websocket<TlsStream>> ws(link, &link->stream);
  auto& tls_stream = ws->next_layer();
  if (!is_ip_address(ep.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), ep.host.c_str())) {
    co_return fail(tls_error_text());
  }
  tls_stream.set_verify_callback(ssl::host_name_verification(ep.host));
  auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, link_loop::use_tuple);
  if (tls_ec) co_return fail(tls_ec.message());
  co_return co_await link_loop::run_websocket(ws, std::move(ep), std::move(incoming), std::move(outgoing), app_type,
                                              std::move(settings));
}

}  // namespace zd::ws
