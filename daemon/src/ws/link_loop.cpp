// The life of one WebSocket connection over the link's stream, plain or TLS
// (ws/link_stream.hpp): the reader, the forwarder into the incoming queue,
// the silence watch and the writer, as one group that ends together.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "base/system.hpp"
#include "ws/backlog.hpp"
#include "ws/link_stream.hpp"

namespace zd::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_message_bytes = std::size_t{1} << 26;
// What one decoded message may take in memory; a message that would take
// more is refused (and logged), the link kept.
constexpr std::size_t max_decoded_bytes = std::size_t{32} << 20;
// The reader's buffer is given back after a message larger than this, so one
// big message does not hold its memory for the rest of the connection.
constexpr std::size_t kept_read_buffer_bytes = std::size_t{64} << 10;

// The link never offers per-message compression, so the library's deflate
// code is left out.
using Websocket = websocket::stream<LinkStream, false>;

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
// before it goes straight into the incoming queue while that has room (the
// dispatch, waiting for it, runs at once where `resume` allows it);
// otherwise it waits in the backlog, behind the others.
void take_message(Backlog& backlog, Queue& incoming, Taken taken, Queue::Resume resume) {
  if (!taken.envelope) {
    log::error(log::target::ws, "{}", taken.envelope.error().message);
    return;
  }
  if (backlog.idle() && incoming.try_send(*taken.envelope, taken.memory, resume)) return;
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

// Whatever ends one of the connection's tasks (its work done, a failure, an
// exception, the group's cancellation), the socket is closed: the reader and
// the writer fail at once, so that the whole group ends and the link is set
// up again instead of staying connected but deaf.
struct ClosesSocket {
  std::shared_ptr<Websocket> ws;
  ~ClosesSocket() { ws->next_layer().close_socket(); }
};

// Moves the backlog into the incoming queue, waiting for room there; the gate
// opens again once the backlog has room. Ends when the reader has ended and
// everything it read has been forwarded: the connection's end does not
// cancel it, so that no request read is lost.
asio::awaitable<void> forwarder(std::shared_ptr<Websocket> ws, std::shared_ptr<Backlog> backlog, QueuePtr incoming) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  const ClosesSocket closes{ws};
  if (take_injected_fault("forwarder")) {
    // For the test of a connection whose task fails (ZD_TEST_FAULT).
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await pause.async_wait(use_tuple);
    throw std::runtime_error("fault injected for a test");
  }
  GatedTcp& gate = ws->next_layer().gate();
  while (true) {
    auto item = backlog->pop();
    if (!item) {
      if (backlog->ended()) break;
      co_await backlog->changed();
      continue;
    }
    if (!backlog->full()) gate.open();
    backlog->forwarding(true);
    // The queue is closed only when the daemon stops.
    const bool forwarded = co_await incoming->send(std::move(item->first), item->second);
    backlog->forwarding(false);
    if (!forwarded) break;
  }
}

// A server that stops reading or answering is noticed whatever the buffers:
// after half the silence without a byte from it, a WebSocket ping goes out,
// and without any byte (its pong) by the end of it, the connection is given
// up. Only time in which the daemon waits for the server's bytes counts: a
// daemon busy with what came (its queue full behind a long command) does
// not hold the server's patience against it.
asio::awaitable<void> silence_watch(std::shared_ptr<Websocket> ws, std::shared_ptr<Session> session,
                                    std::chrono::seconds silence) {
  const ClosesSocket closes{ws};
  GatedTcp& gate = ws->next_layer().gate();
  auto pinged_for = std::chrono::steady_clock::time_point::min();  // the silence a ping followed
  // One ping at a time: one that a full send buffer holds back is not
  // followed by another.
  auto ping_out = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    const auto quiet = gate.quiet_since();
    timer.expires_at(quiet + (pinged_for == quiet ? silence : silence / 2));
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;  // the connection ends
    if (gate.quiet_since() != quiet || std::chrono::steady_clock::now() < timer.expiry()) continue;
    if (pinged_for != quiet) {
      pinged_for = quiet;
      if (!*ping_out) {
        *ping_out = true;
        ws->async_ping({}, [ws, ping_out](error_code) { *ping_out = false; });
      }
      continue;
    }
    log::error(log::target::ws, "The server sent nothing for {} s, not even an answer to a ping; setting the link up "
                                "again", silence.count());
    session->silent = true;
    co_return;
  }
}

asio::awaitable<void> reader(std::shared_ptr<Websocket> ws, std::shared_ptr<Backlog> backlog, QueuePtr incoming,
                             std::shared_ptr<Session> session) {
  const ClosesSocket closes{ws};
  GatedTcp& gate = ws->next_layer().gate();
  struct EndsBacklog {
    Backlog& backlog;
    ~EndsBacklog() { backlog.end(); }
  } const ends{*backlog};
  beast::flat_buffer buffer(max_message_bytes);
  while (true) {
    // Read no further while what was read waits for room.
    while (backlog->full()) co_await backlog->changed();
    auto [ec, size] = co_await ws->async_read(buffer, use_tuple);
    if (ec == websocket::error::closed) {
      const auto& close = ws->reason();
      session->close_reason =
          fmt::format("{} {}", close.code, std::string_view(close.reason.data(), close.reason.size()));
      co_return;
    }
    if (ec == asio::error::eof || ec == asio::error::operation_aborted || session->silent) co_return;
    if (ec) {
      log::error(log::target::ws, "{}", ec.message());
      co_return;
    }
    session->got_message = true;
    const auto data = buffer.cdata();
    Taken taken = decode_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(size);
    if (buffer.capacity() > kept_read_buffer_bytes) buffer.shrink_to_fit();
    // A large message refused halfway leaves its freed pieces with the
    // allocator (one handled is given back after its answer).
    const bool refused_large = !taken.envelope && size > kept_read_buffer_bytes;
    take_message(*backlog, *incoming, std::move(taken), Queue::Resume::now);
    if (refused_large) give_memory_back();
    if (backlog->full()) gate.close();
  }
}

// Sends what the outgoing queue holds. An envelope whose write failed goes
// back to the front of the queue: it is sent on the next connection.
asio::awaitable<void> writer(std::shared_ptr<Websocket> ws, QueuePtr outgoing,
                             std::shared_ptr<const LinkSettings> settings) {
  const ClosesSocket closes{ws};
  // Whoever waits for the link (the restore at start, an update's check) is
  // told once the first message is out, or when there is none to send: what
  // it starts then (scripts, on a small device) does not hold that message
  // back.
  bool told = false;
  const auto tell_connected = [&told, &settings] {
    if (told) return;
    told = true;
    if (settings->on_connected) settings->on_connected();
  };
  if (outgoing->bytes() == 0) tell_connected();
  while (true) {
    std::optional<WsCommand> envelope = co_await outgoing->receive();
    if (!envelope) co_return;  // the connection ends
    const std::string bytes = encode(*envelope);
    auto [write_ec, written] = co_await ws->async_write(asio::buffer(bytes), use_tuple);
    if (write_ec) {
      if (write_ec != asio::error::operation_aborted) log::error(log::target::ws, "Cannot send to ws: {}", write_ec.message());
      outgoing->put_back(std::move(*envelope));
      co_return;
    }
    settings->progress->note();
    tell_connected();
  }
}

}  // namespace

asio::awaitable<Result<Session>> run_link(LinkStream stream, Endpoint ep, QueuePtr incoming, QueuePtr outgoing,
                                          AppType app_type, std::shared_ptr<const LinkSettings> settings) {
  auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_shared<Websocket>(std::move(stream));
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
  ws->control_callback([backlog, incoming, gate = &ws->next_layer().gate()](websocket::frame_type kind,
                                                                 beast::string_view payload) {
    Taken taken = decode_message(std::string_view(payload.data(), payload.size()));
    if (!taken.envelope) {
      if (log::enabled(log::Level::debug, log::target::ws)) {
        log::debug(log::target::ws, "Dropped a {} frame that holds no envelope: {}", frame_name(kind),
                   taken.envelope.error().message);
      }
      return;
    }
    // Inside the engine's read: the dispatch must not run here, as it may
    // write to the same stream.
    take_message(*backlog, *incoming, std::move(taken), Queue::Resume::later);
    if (backlog->full()) gate->close();
  });

  // The device's credential, read now: a token given during the last
  // connection is presented from this one on.
  auto token = settings->device_token ? settings->device_token->get() : std::nullopt;
  if (!token) token = settings->enroll_token;
  if (token) {
    auto decorate = [authorization = "Bearer " + *token](websocket::request_type& request) {
      request.set(beast::http::field::authorization, authorization);
    };
    ws->set_option(websocket::stream_base::decorator(std::move(decorate)));
  }
  websocket::response_type response;
  auto [hs_ec] = co_await ws->async_handshake(response, ep.host_header, ep.target, use_tuple);
  if (hs_ec == websocket::error::upgrade_declined) {
    co_return fail(fmt::format("the server declined the WebSocket upgrade: HTTP {} {}", response.result_int(),
                               std::string_view(response.reason())));
  }
  if (hs_ec) co_return fail(hs_ec.message());
  ws->next_layer().expires_never();

  log::info(log::target::ws, "WebSocket connected from {}", text(app_type));
  auto session = std::make_shared<Session>();
  session->opened = asio::steady_timer::clock_type::now();
  ws->next_layer().gate().note_read();
  ws->binary(true);
  // The connection's tasks as one group: the first of them to end (or to
  // throw) ends the connection, the others are cancelled and waited for,
  // and the link is set up again. The reader and the forwarder end
  // together: what was read is forwarded first.
  std::vector<asio::awaitable<void>> reading;
  reading.push_back(reader(ws, backlog, incoming, session));
  reading.push_back(forwarder(ws, backlog, incoming));
  std::vector<asio::awaitable<void>> tasks;
  tasks.push_back(run_group(std::move(reading), GroupEnd::an_error));
  tasks.push_back(silence_watch(ws, session, settings->silence));
  tasks.push_back(writer(ws, outgoing, settings));
  try {
    co_await run_group(std::move(tasks), GroupEnd::first);
  } catch (const std::exception& e) {
    log::error(log::target::ws, "The connection failed: {}", e.what());
  }
  log::info(log::target::ws, "Exiting WebSocket");
  co_return *session;
}

}  // namespace zd::ws
