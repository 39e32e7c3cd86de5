// The link's attempts: the server's name resolved (or the proxy's), TCP
// connected, a proxy's tunnel opened, then the connection's life
// (ws/session.hpp); and the waits between attempts.
#include "ws/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/system.hpp"
#include "ws/reconnect.hpp"
#include "ws/session.hpp"
#include "ws/url.hpp"

namespace zd::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long what the daemon sent may stay unacknowledged before the
// connection counts as dead (a Ping goes out every second, so there is
// always something in flight).
constexpr auto dead_path_timeout = std::chrono::seconds(25);

using TcpStream = beast::tcp_stream;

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

  if (!ep->tls) co_return co_await run_plain(std::move(tcp_stream), *ep, std::move(incoming), std::move(outgoing),
                                            app_type, settings);
  co_return co_await run_tls(std::move(tcp_stream), *ep, std::move(incoming), std::move(outgoing), app_type, settings);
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
