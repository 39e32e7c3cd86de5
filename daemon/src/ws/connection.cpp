// The connection itself: TCP, TLS and WebSocket (Beast), the reader, the
// forwarder into the incoming queue and the writer.
#include "ws/connection.hpp"

#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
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
#include "ws/backlog.hpp"
#include "ws/reconnect.hpp"
#include "ws/tls_context.hpp"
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

bool is_ip_address(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

using GatedTcp = Gated<TcpStream>;
using TlsStream = ssl::stream<GatedTcp>;
// The link never offers per-message compression, so the library's deflate
// code is left out.
template <class Next>
using Websocket = websocket::stream<Next, false>;

struct TlsLink {
  TlsLink(std::shared_ptr<ssl::context> tls, TcpStream socket) : context(std::move(tls)), stream(std::move(socket), *context) {}
  std::shared_ptr<ssl::context> context;
  Websocket<TlsStream> stream;
};

GatedTcp& gate_of(Websocket<GatedTcp>& ws) { return ws.next_layer(); }
GatedTcp& gate_of(Websocket<TlsStream>& ws) { return ws.next_layer().next_layer(); }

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

// A message that does not decode is logged and dropped. One with nothing
// before it goes straight into the incoming queue while that has room;
// otherwise it waits in the backlog, behind the others.
void take_message(Backlog& backlog, Queue& incoming, Taken taken) {
  if (!taken.envelope) {
    log::error(log::target::ws, "{}", taken.envelope.error().message);
    return;
  }
  if (backlog.idle() && incoming.try_send(*taken.envelope, taken.memory)) return;
  backlog.push(std::move(*taken.envelope), taken.memory);
}

std::string_view frame_name(websocket::frame_type kind) {
  switch (kind) {
    case websocket::frame_type::ping: return "ping";
    case websocket::frame_type::pong: return "pong";
    case websocket::frame_type::close: return "close";
  }
  return "control";
}

// How one connection went, for the back-off: it counts as up once it stayed
// open for `up_after` or carried a message from the server.
struct Session {
  asio::steady_timer::clock_type::time_point opened{};
  bool got_message = false;
  std::string close_reason;  // the server's Close frame, when it sent one
  bool silent = false;  // given up for the server's silence (said once, by the watch)
  bool ended = false;
  std::shared_ptr<asio::steady_timer> silence_timer;
};
constexpr auto up_after = std::chrono::seconds(10);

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
    backlog->forwarding(true);
    co_await incoming->send(std::move(item->first), item->second);
    backlog->forwarding(false);
  }
}

// A server that stops reading or answering is noticed whatever the buffers:
// after half the silence without a byte from it, a WebSocket ping goes out,
// and without any byte (its pong) by the end of it, the connection is given
// up: the socket is closed, which ends the reader and the writer.
template <class Ws>
asio::awaitable<void> silence_watch(std::shared_ptr<Ws> ws, std::shared_ptr<Session> session,
                                    std::chrono::seconds silence) {
  GatedTcp& gate = gate_of(*ws);
  auto pinged_for = std::chrono::steady_clock::time_point::min();  // the last read a ping followed
  // One ping at a time: one that a full send buffer holds back is not
  // followed by another.
  auto ping_out = std::make_shared<bool>(false);
  while (!session->ended) {
    const auto last = gate.last_read();
    asio::steady_timer& timer = *session->silence_timer;
    timer.expires_at(last + (pinged_for == last ? silence : silence / 2));
    (void)co_await timer.async_wait(use_tuple);
    if (session->ended) break;
    if (gate.last_read() != last || std::chrono::steady_clock::now() < timer.expiry()) continue;
    if (pinged_for != last) {
      pinged_for = last;
      if (!*ping_out) {
        *ping_out = true;
        ws->async_ping({}, [ws, ping_out](error_code) { *ping_out = false; });
      }
      continue;
    }
    log::error(log::target::ws, "The server sent nothing for {} s, not even an answer to a ping; setting the link up "
                                "again", silence.count());
    session->silent = true;
    error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    break;
  }
}

template <class Ws>
asio::awaitable<void> reader(std::shared_ptr<Ws> ws, std::shared_ptr<Backlog> backlog, QueuePtr incoming,
                             std::shared_ptr<Session> session) {
  GatedTcp& gate = gate_of(*ws);
  try {
    beast::flat_buffer buffer(max_message_bytes);
    while (true) {
      // Read no further while what was read waits for room.
      while (backlog->full()) co_await backlog->changed();
      auto [ec, size] = co_await ws->async_read(buffer, use_tuple);
      if (ec == websocket::error::closed) {
        const auto& close = ws->reason();
        session->close_reason = fmt::format("{} {}", close.code, std::string_view(close.reason.data(), close.reason.size()));
        break;
      }
      if (ec == asio::error::eof || session->silent) break;  // end of stream, or given up
      if (ec) {
        log::error(log::target::ws, "{}", ec.message());
        break;
      }
      session->got_message = true;
      const auto data = buffer.cdata();
      Taken taken = decode_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(size);
      if (buffer.capacity() > kept_read_buffer_bytes) buffer.shrink_to_fit();
      // A large message refused halfway leaves its freed pieces with the
      // allocator (one handled is given back after its answer).
      const bool refused_large = !taken.envelope && size > kept_read_buffer_bytes;
      take_message(*backlog, *incoming, std::move(taken));
      if (refused_large) give_memory_back();
      if (backlog->full()) gate.close();
    }
  } catch (const std::exception& e) {
    log::error(log::target::ws, "{}", e.what());
  }
  backlog->end();
  session->ended = true;
  session->silence_timer->cancel();
  // Whatever ended the reading, the connection is done: close the socket so
  // that the writer fails at its next send and the link is set up anew
  // instead of staying connected but deaf.
  error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

template <class Ws>
asio::awaitable<Result<Session>> run_websocket(std::shared_ptr<Ws> ws, const Endpoint& ep, QueuePtr incoming,
                                               QueuePtr outgoing, AppType app_type,
                                               std::shared_ptr<const LinkSettings> settings) {
  auto executor = co_await asio::this_coro::executor;
  ws->read_message_max(max_message_bytes);
  ws->auto_fragment(false);
  // The silence of the server is watched by silence_watch, not by the
  // library's idle timer (set again at every read, it cost every request).
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = setup_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  // Control frames arrive in the middle of a read: those whose payload is an
  // envelope join the backlog in order, and a full backlog closes the gate.
  // Others (a library's keep-alive ping, a pong, a Close frame's reason) are
  // no message of the server's.
  auto backlog = std::make_shared<Backlog>(executor);
  ws->control_callback([backlog, incoming, gate = &gate_of(*ws)](websocket::frame_type kind,
                                                                 beast::string_view payload) {
    Taken taken = decode_message(std::string_view(payload.data(), payload.size()));
    if (!taken.envelope) {
      if (log::enabled(log::Level::debug, log::target::ws)) {
        log::debug(log::target::ws, "Dropped a {} frame that holds no envelope: {}", frame_name(kind),
                   taken.envelope.error().message);
      }
      return;
    }
    take_message(*backlog, *incoming, std::move(taken));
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
  if (settings->on_connected) settings->on_connected();
  auto session = std::make_shared<Session>();
  session->silence_timer = std::make_shared<asio::steady_timer>(executor);
  session->opened = asio::steady_timer::clock_type::now();
  gate_of(*ws).note_read();
  asio::co_spawn(executor, reader(ws, backlog, incoming, session), asio::detached);
  asio::co_spawn(executor, silence_watch(ws, session, settings->silence), asio::detached);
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
    settings->progress->note();
  }
  log::info(log::target::ws, "Exiting WebSocket");
  co_return *session;
}

// Asks the proxy for a tunnel to host:port and reads its answer, not a byte
// further: what follows is the server's.
asio::awaitable<Result<void>> open_tunnel(TcpStream& stream, std::string host, std::string port, ProxyUrl proxy) {
  const std::string request = connect_request(host, port, proxy);
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request), use_tuple);
  if (write_ec) co_return fail("the proxy " + proxy.shown + ": " + write_ec.message());
  constexpr std::size_t max_answer_bytes = 16 << 10;
  std::string answer;
  auto [read_ec, header_bytes] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(answer, max_answer_bytes), "\r\n\r\n", use_tuple);
  if (read_ec == asio::error::not_found) co_return fail("the proxy's answer to the tunnel is longer than 16 KiB");
  if (read_ec) co_return fail("the proxy " + proxy.shown + ": " + read_ec.message());
  if (auto opened = check_connect_reply(std::string_view(answer).substr(0, header_bytes)); !opened) {
    co_return fail(opened.error());
  }
  if (answer.size() > header_bytes) co_return fail("the proxy sent bytes after its answer to the tunnel");
  co_return Result<void>{};
}

// One attempt and, when it succeeds, the life of that connection.
asio::awaitable<Result<Session>> connect_once(std::string ws_base, QueuePtr incoming, QueuePtr outgoing,
                                              AppType app_type, std::shared_ptr<const LinkSettings> settings) {
  auto id = machine_id();
  if (!id) log::warn(log::target::ws, "Cannot get machine id");
  auto url = connection_url(ws_base, id ? *id : "unknown", app_type, host_name());
  if (!url) co_return fail(url.error().message);
  auto ep = endpoint_of(*url);
  if (!ep) {
    log::info(log::target::ws, "Try connect to websocket at {}", redact_password(*url));
    co_return fail(ep.error().message);
  }
  // Through a proxy, the proxy is connected to, and it resolves the
  // server's name: the device may have no name service of its own.
  const auto proxy = proxy_for(settings->proxy, ep->tls, ep->host);
  log::info(log::target::ws, "Try connect to websocket at {}{}", redact_password(*url),
            proxy ? " through the proxy " + proxy->shown : std::string());
  const std::string via = proxy ? "the proxy " + proxy->shown + ": " : std::string();

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_ec, addresses] =
      co_await resolver.async_resolve(proxy ? proxy->host : ep->host, proxy ? proxy->port : ep->port, use_tuple);
  if (resolve_ec) co_return fail(via + resolve_ec.message());
  if (addresses.empty()) co_return fail(via + "could not resolve to any address");

  TcpStream tcp_stream(executor);
  tcp_stream.expires_after(setup_timeout);
  auto [connect_ec, peer] = co_await tcp_stream.async_connect(addresses, use_tuple);
  if (connect_ec) co_return fail(via + connect_ec.message());
  // A path that goes dead without a reset (a NAT entry gone, a cable pulled
  // upstream), or a server that stops reading, leaves what the daemon sends
  // unacknowledged: the kernel gives up after this instead of after about
  // 15 minutes of retransmissions, and the link is set up again.
  const unsigned user_timeout_ms = static_cast<unsigned>(std::chrono::milliseconds(dead_path_timeout).count());
  ::setsockopt(tcp_stream.socket().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms,
               sizeof user_timeout_ms);
  // Answers go out as soon as they are written: a message that leaves in
  // more than one segment must not wait for the server's delayed
  // acknowledgement of the first.
  boost::system::error_code nodelay_ec;
  tcp_stream.socket().set_option(tcp::no_delay(true), nodelay_ec);
  if (proxy) {
    auto tunnel = co_await open_tunnel(tcp_stream, ep->host, ep->port, *proxy);
    if (!tunnel) co_return fail(tunnel.error());
  }

  if (!ep->tls) {
    auto ws = std::make_shared<Websocket<GatedTcp>>(std::move(tcp_stream));
    co_return co_await run_websocket(ws, *ep, std::move(incoming), std::move(outgoing), app_type, settings);
  }

  // Made on the first wss connection, so that a ws link does not pay for it,
  // and again when its files change.
  static TlsContexts contexts(settings->tls, settings->identity);
  // The stream keeps its context alive: a reader may outlive this attempt.
  auto link = std::make_shared<TlsLink>(contexts.current(), std::move(tcp_stream));
  std::shared_ptr<Websocket<TlsStream>> ws(link, &link->stream);
  auto& tls_stream = ws->next_layer();
  if (!is_ip_address(ep->host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), ep->host.c_str())) {
    co_return fail(tls_error_text());
  }
  tls_stream.set_verify_callback(ssl::host_name_verification(ep->host));
  auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (tls_ec) co_return fail(tls_ec.message());
  co_return co_await run_websocket(ws, *ep, std::move(incoming), std::move(outgoing), app_type, settings);
}

}  // namespace

asio::awaitable<void> stay_connected(std::string ws_base, AppType app_type, QueuePtr incoming, QueuePtr outgoing,
                                     std::shared_ptr<const LinkSettings> settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  ReconnectSchedule schedule;
  FailureLog failures;
  std::minstd_rand random(std::random_device{}());
  const std::string shown_base = redact_password(ws_base);
  while (true) {
    settings->progress->note();
    Result<Session> result = fail("connection ended unexpectedly");
    try {
      result = co_await connect_once(ws_base, incoming, outgoing, app_type, settings);
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    settings->progress->note();
    // A server (or proxy) that accepts and then closes at once must not get
    // a new attempt every second: such a connection counts as a failure.
    bool was_up = false;
    if (result) {
      was_up = result->got_message || asio::steady_timer::clock_type::now() - result->opened >= up_after;
      if (!was_up) {
        result = fail(result->close_reason.empty()
                          ? std::string("the connection ended right after it was set up")
                          : "the server closed the connection right after it was set up: " + result->close_reason);
      }
    }
    if (was_up) {
      failures.on_success();
    } else if (auto line = failures.on_failure(result.error().message,
                                               fmt::format("Connecting to {} failed: {}", shown_base,
                                                           result.error().message),
                                               FailureLog::Clock::now())) {
      log::error(log::target::ws, "{}", *line);
    }
    // The fixed wait is for measuring a fleet against the old behaviour only
    // (scripts/fleet).
    const Seconds wait = settings->fixed_reconnect ? Seconds(1) : schedule.next(was_up, random);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(wait));
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace zd::ws
