// The only place that speaks TLS and WebSocket.
#include "ws/connection.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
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

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/system.hpp"
#include "ws/reconnect.hpp"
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
// What one decoded message may take in memory; a message that would take
// more is refused (and logged), the link kept.
constexpr std::size_t max_decoded_bytes = std::size_t{32} << 20;
// The reader's buffer is given back after a message larger than this, so one
// big message does not hold its memory for the rest of the connection.
constexpr std::size_t kept_read_buffer_bytes = std::size_t{64} << 10;
// Setting up a connection may not take longer than this; a peer that stops
// answering in the middle of a handshake would otherwise hold the link for
// ever.
constexpr auto setup_timeout = std::chrono::seconds(30);
// How long what the daemon sent may stay unacknowledged before the
// connection counts as dead (a Ping goes out every second, so there is
// always something in flight).
constexpr auto dead_path_timeout = std::chrono::seconds(25);

using TcpStream = beast::tcp_stream;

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

// Loads the client certificate chain and its key into `ctx`; why not when it
// cannot.
Result<void> use_client_identity(SSL_CTX* ctx, const ClientIdentity& identity) {
  if (SSL_CTX_use_certificate_chain_file(ctx, identity.cert_file.c_str()) != 1) {
    return fail("cannot use the certificate " + identity.cert_file + ": " + openssl_error_text());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, identity.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail("cannot use the key " + identity.key_file + ": " + openssl_error_text());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("the key does not belong to the certificate");
  return {};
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
  if (const auto& identity = client_identity()) (void)use_client_identity(ctx->native_handle(), *identity);
  return ctx;
}

bool is_ip_address(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A stream layer that can stop reading from the one below. The WebSocket
// engine handles control frames inside a read, without returning, and every
// control frame's payload is an envelope: while the envelopes read from one
// connection wait for room in the incoming queue, the gate is closed, so a
// flood of control frames waits in the peer's socket instead of in memory.
template <class Next>
class Gated {
 public:
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::socket_type;  // for the TLS layer above
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit Gated(Args&&... args) : next_(std::forward<Args>(args)...), gate_(next_.get_executor()) {
    gate_.expires_at(asio::steady_timer::time_point::max());
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  void close() { open_ = false; }
  void open() {
    open_ = true;
    gate_.cancel();
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(ReadOp<Buffers>{*this, buffers}, token,
                                                                       next_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  struct ReadOp {
    Gated& stream;
    Buffers buffers;
    bool reading = false;
    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (reading) {
        self.complete(ec, n);
        return;
      }
      if (!stream.open_) {
        stream.gate_.async_wait(std::move(self));  // woken by open()
        return;
      }
      reading = true;
      stream.next_.async_read_some(buffers, std::move(self));
    }
  };

  Next next_;
  asio::steady_timer gate_;
  bool open_ = true;
};

// Closing a plain connection: the layer below knows how.
template <class Next>
void teardown(beast::role_type role, Gated<Next>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, Gated<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using GatedTcp = Gated<TcpStream>;
using TlsStream = ssl::stream<GatedTcp>;

// The envelopes read from one connection, in the order they arrived, on their
// way to the incoming queue. Everything here runs on the connection's strand.
class Backlog {
 public:
  static constexpr std::size_t max_items = 64;
  static constexpr std::size_t max_bytes = std::size_t{1} << 20;

  explicit Backlog(const asio::any_io_executor& executor) : changed_(executor) { reset_timer(); }

  void push(WsCommand envelope, std::size_t bytes) {
    items_.push_back({std::move(envelope), bytes});
    bytes_ += bytes;
    changed_.cancel();
  }
  std::optional<std::pair<WsCommand, std::size_t>> pop() {
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= item.second;
    changed_.cancel();
    return item;
  }
  bool full() const { return items_.size() >= max_items || bytes_ >= max_bytes; }
  bool empty() const { return items_.empty(); }
  void end() {
    ended_ = true;
    changed_.cancel();
  }
  bool ended() const { return ended_; }

  // Returns after the next push, pop or end.
  asio::awaitable<void> changed() {
    reset_timer();
    // Woken by cancel(): the error it completes with is the signal.
    (void)co_await changed_.async_wait(use_tuple);
  }

 private:
  void reset_timer() { changed_.expires_at(asio::steady_timer::time_point::max()); }

  std::deque<std::pair<WsCommand, std::size_t>> items_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  asio::steady_timer changed_;
};

GatedTcp& gate_of(websocket::stream<GatedTcp>& ws) { return ws.next_layer(); }
GatedTcp& gate_of(websocket::stream<TlsStream>& ws) { return ws.next_layer().next_layer(); }

// Every received message, control frames included, is read as an envelope.
struct Taken {
  Result<WsCommand> envelope;
  std::size_t memory = 0;
};
Taken decode_message(std::string_view bytes) {
  Taken taken{fail(""), 0};
  taken.envelope = decode(bytes, max_decoded_bytes, &taken.memory);
  return taken;
}

// A message that does not decode is logged and dropped.
void take_message(Backlog& backlog, Taken taken) {
  if (!taken.envelope) {
    log::error(log::target::ws, "{}", taken.envelope.error().message);
    return;
  }
  backlog.push(std::move(*taken.envelope), taken.memory);
}

// Moves the backlog into the incoming queue, waiting for room there; the gate
// opens again once the backlog has room. Ends when the reader has ended and
// everything it read has been forwarded.
template <class Ws>
asio::awaitable<void> forwarder(std::shared_ptr<Ws> ws, std::shared_ptr<Backlog> backlog, QueuePtr incoming) {
  GatedTcp& gate = gate_of(*ws);
  while (true) {
    auto item = backlog->pop();
    if (!item) {
      if (backlog->ended()) break;
      co_await backlog->changed();
      continue;
    }
    if (!backlog->full()) gate.open();
    co_await incoming->send(std::move(item->first), item->second);
  }
}

template <class Ws>
asio::awaitable<void> reader(std::shared_ptr<Ws> ws, std::shared_ptr<Backlog> backlog) {
  GatedTcp& gate = gate_of(*ws);
  try {
    beast::flat_buffer buffer(max_message_bytes);
    while (true) {
      // Read no further while what was read waits for room.
      while (backlog->full()) co_await backlog->changed();
      auto [ec, size] = co_await ws->async_read(buffer, use_tuple);
      if (ec == websocket::error::closed || ec == asio::error::eof) break;  // end of stream
      if (ec) {
        log::error(log::target::ws, "{}", ec.message());
        break;
      }
      const auto data = buffer.cdata();
      Taken taken = decode_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(size);
      if (buffer.capacity() > kept_read_buffer_bytes) buffer.shrink_to_fit();
      // A large message refused halfway leaves its freed pieces with the
      // allocator (one handled is given back after its answer).
      const bool refused_large = !taken.envelope && size > kept_read_buffer_bytes;
      take_message(*backlog, std::move(taken));
      if (refused_large) give_memory_back();
      if (backlog->full()) gate.close();
    }
  } catch (const std::exception& e) {
    log::error(log::target::ws, "{}", e.what());
  }
  backlog->end();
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
  // Control frames arrive in the middle of a read: their envelopes join the
  // backlog in order, and a full backlog closes the gate.
  auto backlog = std::make_shared<Backlog>(executor);
  ws->control_callback([backlog, gate = &gate_of(*ws)](websocket::frame_type, beast::string_view payload) {
    take_message(*backlog, decode_message(std::string_view(payload.data(), payload.size())));
    if (backlog->full()) gate->close();
  });

  websocket::response_type response;
  auto [hs_ec] = co_await ws->async_handshake(response, ep.host_header, ep.target, use_tuple);
  if (hs_ec == websocket::error::upgrade_declined) {
    co_return fail(fmt::format("the server declined the WebSocket upgrade: HTTP {} {}", response.result_int(),
                               std::string_view(response.reason())));
  }
  if (hs_ec) co_return fail(hs_ec.message());
  beast::get_lowest_layer(*ws).expires_never();

  log::info(log::target::ws, "WebSocket connected from {}", text(app_type));
  asio::co_spawn(executor, reader(ws, backlog), asio::detached);
  asio::co_spawn(executor, forwarder(ws, backlog, incoming), asio::detached);

  ws->binary(true);
  while (true) {
    // The queue is never closed; an error here ends the connection task and
    // with it the daemon (see spawn_for_life).
    WsCommand envelope = co_await outgoing->receive();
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
  // A path that goes dead without a reset (a NAT entry gone, a cable pulled
  // upstream), or a server that stops reading, leaves what the daemon sends
  // unacknowledged: the kernel gives up after this instead of after about
  // 15 minutes of retransmissions, and the link is set up again.
  const unsigned user_timeout_ms = static_cast<unsigned>(std::chrono::milliseconds(dead_path_timeout).count());
  ::setsockopt(tcp_stream.socket().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms,
               sizeof user_timeout_ms);

  if (!ep->tls) {
    auto ws = std::make_shared<websocket::stream<GatedTcp>>(std::move(tcp_stream));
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

const std::optional<ClientIdentity>& client_identity() {
  static const std::optional<ClientIdentity> identity = []() -> std::optional<ClientIdentity> {
    const char* cert = std::getenv("ZENDRIK_CLIENT_CERT");
    const char* key = std::getenv("ZENDRIK_CLIENT_KEY");
    if ((!cert || !*cert) && (!key || !*key)) return std::nullopt;
    if (!cert || !*cert || !key || !*key) {
      log::error(log::target::ws, "Cannot use a client certificate: ZENDRIK_CLIENT_CERT and ZENDRIK_CLIENT_KEY must "
                                  "both be set; going on without one");
      return std::nullopt;
    }
    ClientIdentity pair{cert, key};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    auto usable = probe ? use_client_identity(probe.get(), pair) : Result<void>(fail(openssl_error_text()));
    ERR_clear_error();
    if (!usable) {
      log::error(log::target::ws, "Cannot use the client certificate: {}; going on without one",
                 usable.error().message);
      return std::nullopt;
    }
    return pair;
  }();
  return identity;
}

std::string trust_roots_pem() {
  std::string out(trust_roots_pem_text());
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
  ReconnectSchedule schedule;
  FailureLog failures;
  std::minstd_rand random(std::random_device{}());
  // For measuring a fleet against the old behaviour only (scripts/fleet).
  const bool fixed_wait = std::getenv("ZD_TEST_FIXED_RECONNECT") != nullptr;
  while (true) {
    Result<void> result = fail("connection ended unexpectedly");
    try {
      result = co_await connect_to_ws(ws_base, incoming, outgoing, app_type);
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    if (result) {
      failures.on_success();
    } else if (auto line = failures.on_failure(result.error().message,
                                               fmt::format("Connecting to {} failed: {}", ws_base, result.error().message),
                                               FailureLog::Clock::now())) {
      log::error(log::target::ws, "{}", *line);
    }
    const Seconds wait = fixed_wait ? Seconds(1) : schedule.next(result.has_value(), random);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(wait));
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace zd::ws
