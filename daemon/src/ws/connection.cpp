// The only place that speaks TLS and WebSocket.
#include "ws/connection.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.hpp"
#include "base/system.hpp"
#include "ws/trust_roots.hpp"
#include "ws/url.hpp"

namespace zd::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_message_bytes = std::size_t{1} << 26;
// The reader's buffer is given back after a message larger than this, so one
// big message does not hold its memory for the rest of the connection.
constexpr std::size_t kept_read_buffer_bytes = std::size_t{64} << 10;
// Setting up a connection may not take longer than this; a peer that stops
// answering in the middle of a handshake would otherwise hold the link for
// ever.
constexpr auto setup_timeout = std::chrono::seconds(30);

using TcpStream = beast::tcp_stream;
using TlsStream = ssl::stream<TcpStream>;

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no certificate found";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Adds every certificate of a PEM text to the store; a certificate that is
// there already is skipped. The number added, or the error.
Result<int> add_pem(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail(openssl_error_text());
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // fails only for duplicates, which is fine
    X509_free(cert);
    ++count;
  }
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();  // the normal end of the text
  } else if (last != 0) {
    return fail(openssl_error_text());
  }
  if (count == 0) return fail("no certificate found");
  return count;
}

// Looks up the built-in roots by subject name when a chain being verified
// asks for an issuer. Each root is parsed only then, and kept in the store
// for later lookups, so the roots a device never meets cost no memory. Every
// root of that name is added (renewed roots can share a name); `found` then
// borrows the store's copy, as the store's own lookups do.
int find_trust_root(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (!ok) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (const TrustRoot& root : trust_roots()) {
    if (root.subject_hash != hash) continue;
    const unsigned char* der = root.der;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(root.size));
    if (!cert) continue;
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 && X509_STORE_add_cert(store, cert) == 1) added = true;
    X509_free(cert);
  }
  ERR_clear_error();
  if (!added) return 0;
  if (!X509_STORE_lock(store)) return 0;
  X509_OBJECT* stored = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = stored ? X509_OBJECT_get0_X509(stored) : nullptr;
  if (cert && X509_OBJECT_set1_X509(found, cert) == 1) X509_free(cert);  // borrowed, not owned
  X509_STORE_unlock(store);
  return cert ? 1 : 0;
}

X509_LOOKUP_METHOD* trust_root_lookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("built-in trust roots");
    if (m) X509_LOOKUP_meth_set_get_by_subject(m, find_trust_root);
    return m;
  }();
  return method;
}

std::shared_ptr<ssl::context> make_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // An idle link holds no TLS record buffers.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  ctx->set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  if (!trust_root_lookup() || !X509_STORE_add_lookup(store, trust_root_lookup())) {
    log::error(log::target::ws, "Cannot use the built-in trust roots: {}", openssl_error_text());
  }
  if (const char* file = std::getenv("ZENDRIK_CA_FILE"); file && *file) {
    const auto pem = read_file(file);
    const auto added = pem ? add_pem(store, *pem) : Result<int>(fail("cannot read the file"));
    if (!added) log::error(log::target::ws, "Cannot use ZENDRIK_CA_FILE {}: {}", file, added.error().message);
  }
  return ctx;
}

bool is_ip_address(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Forwards a decoded envelope, waiting while the queue is full.
asio::awaitable<void> forward(QueuePtr incoming, WsCommand envelope) {
  co_await send_or_log(std::move(incoming), std::move(envelope), log::target::ws);
}

// Every received message, control frames included, is read as an envelope.
void take_message(const QueuePtr& incoming, std::string_view bytes, const asio::any_io_executor& executor) {
  auto envelope = decode(bytes);
  if (!envelope) {
    log::error(log::target::ws, "{}", envelope.error().message);
    return;
  }
  const error_code no_error;
  if (!incoming->try_send(no_error, *envelope)) {
    asio::co_spawn(executor, forward(incoming, std::move(*envelope)), asio::detached);
  }
}

template <class Ws>
asio::awaitable<void> reader(std::shared_ptr<Ws> ws, QueuePtr incoming) {
  try {
    beast::flat_buffer buffer;
    while (true) {
      auto [ec, size] = co_await ws->async_read(buffer, use_tuple);
      if (ec == websocket::error::closed || ec == asio::error::eof) break;  // end of stream
      if (ec) {
        log::error(log::target::ws, "{}", ec.message());
        break;
      }
      const auto data = buffer.cdata();
      auto envelope = decode(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(size);
      if (buffer.capacity() > kept_read_buffer_bytes) buffer.shrink_to_fit();
      if (!envelope) {
        log::error(log::target::ws, "{}", envelope.error().message);
        continue;
      }
      co_await forward(incoming, std::move(*envelope));
    }
  } catch (const std::exception& e) {
    log::error(log::target::ws, "{}", e.what());
  }
  // Whatever ended the reading, the connection is done: close the socket so
  // that the writer fails at its next send and the link is set up anew
  // instead of staying connected but deaf.
  error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

template <class Ws>
asio::awaitable<Result<void>> run_websocket(std::shared_ptr<Ws> ws, const Endpoint& ep, QueuePtr incoming,
                                            QueuePtr outgoing, AppType app_type) {
  auto executor = co_await asio::this_coro::executor;
  ws->read_message_max(max_message_bytes);
  ws->auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = setup_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  ws->control_callback([incoming, executor](websocket::frame_type, beast::string_view payload) {
    take_message(incoming, std::string_view(payload.data(), payload.size()), executor);
  });

  auto [hs_ec] = co_await ws->async_handshake(ep.host_header, ep.target, use_tuple);
  if (hs_ec) co_return fail(hs_ec.message());
  beast::get_lowest_layer(*ws).expires_never();

  log::info(log::target::ws, "WebSocket connected from {}", text(app_type));
  asio::co_spawn(executor, reader(ws, incoming), asio::detached);

  ws->binary(true);
  while (true) {
    // The queue is never closed; an error here ends the connection task and
    // with it the daemon (see spawn_for_life).
    WsCommand envelope = co_await outgoing->async_receive(asio::use_awaitable);
    const std::string bytes = encode(envelope);
    auto [write_ec, written] = co_await ws->async_write(asio::buffer(bytes), use_tuple);
    if (write_ec) {
      log::error(log::target::ws, "Cannot send to ws: {}", write_ec.message());
      break;
    }
  }
  log::info(log::target::ws, "Exiting WebSocket");
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> connect_to_ws(std::string ws_base, QueuePtr incoming, QueuePtr outgoing,
                                            AppType app_type) {
  auto id = machine_id();
  if (!id) log::warn(log::target::ws, "Cannot get machine id");
  auto url = connection_url(ws_base, id ? *id : "unknown", app_type, host_name());
  if (!url) co_return fail(url.error().message);
  log::info(log::target::ws, "Try connect to websocket at {}", *url);
  auto ep = endpoint_of(*url);
  if (!ep) co_return fail(ep.error().message);

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, addresses] = co_await resolver.async_resolve(ep->host, ep->port, use_tuple);
  if (resolve_ec) co_return fail(resolve_ec.message());
  if (addresses.empty()) co_return fail("could not resolve to any address");

  TcpStream tcp_stream(executor);
  tcp_stream.expires_after(setup_timeout);
  auto [connect_ec, peer] = co_await tcp_stream.async_connect(addresses, use_tuple);
  if (connect_ec) co_return fail(connect_ec.message());

  if (!ep->tls) {
    auto ws = std::make_shared<websocket::stream<TcpStream>>(std::move(tcp_stream));
    co_return co_await run_websocket(ws, *ep, std::move(incoming), std::move(outgoing), app_type);
  }

  // Built on the first wss connection, so that a ws link does not pay for it.
  static const std::shared_ptr<ssl::context> tls = make_tls_context();
  auto ws = std::make_shared<websocket::stream<TlsStream>>(std::move(tcp_stream), *tls);
  auto& tls_stream = ws->next_layer();
  if (!is_ip_address(ep->host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), ep->host.c_str())) {
    co_return fail(openssl_error_text());
  }
  tls_stream.set_verify_callback(ssl::host_name_verification(ep->host));
  auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (tls_ec) co_return fail(tls_ec.message());
  co_return co_await run_websocket(ws, *ep, std::move(incoming), std::move(outgoing), app_type);
}

std::string trust_roots_pem() {
  std::string out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (bio) {
    for (const TrustRoot& root : trust_roots()) {
      const unsigned char* der = root.der;
      std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &der, static_cast<long>(root.size)), X509_free);
      if (cert) PEM_write_bio_X509(bio.get(), cert.get());
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size > 0) out.assign(data, static_cast<std::size_t>(size));
  }
  ERR_clear_error();
  if (const char* file = std::getenv("ZENDRIK_CA_FILE"); file && *file) {
    if (auto pem = read_file(file)) {
      out += '\n';
      out += *pem;
    }
  }
  return out;
}

Result<void> check_chain(std::string_view pem) {
  const auto tls = make_tls_context();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); })> chain(
      sk_X509_new_null());
  if (!bio || !chain) return fail(openssl_error_text());
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (!sk_X509_push(chain.get(), cert)) {
      X509_free(cert);
      return fail(openssl_error_text());
    }
  }
  ERR_clear_error();
  if (sk_X509_num(chain.get()) == 0) return fail("no certificate found");
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!check || !X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(tls->native_handle()),
                                     sk_X509_value(chain.get(), 0), chain.get())) {
    return fail(openssl_error_text());
  }
  const bool trusted = X509_verify_cert(check.get()) == 1;
  ERR_clear_error();
  if (!trusted) return fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get())));
  return {};
}

asio::awaitable<void> connect(std::string ws_base, AppType app_type, QueuePtr incoming, QueuePtr outgoing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    Result<void> result = fail("connection ended unexpectedly");
    try {
      result = co_await connect_to_ws(ws_base, incoming, outgoing, app_type);
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    if (!result) log::error(log::target::ws, "Connecting to {} failed: {}", ws_base, result.error().message);
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace zd::ws
