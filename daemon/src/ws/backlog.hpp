#pragma once
// What keeps one connection's reading bounded: the backlog of envelopes read
// but not yet in the incoming queue, and a gate under the stream that stops
// reading from the socket while the backlog is full. The WebSocket engine
// handles control frames inside a read, without returning, so only a layer
// under it can hold a flood of them back: it then waits in the peer's socket
// instead of in memory. Everything here runs on the link's event loop, which
// one thread runs.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "ws/envelope.hpp"

namespace zd::ws {

// A stream layer that can stop reading from the one below: while closed, a
// read waits until the gate opens again.
template <class Next>
class Gated {
 public:
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::socket_type;  // for the TLS layer above
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit Gated(Args&&... args) : next_(std::forward<Args>(args)...), gate_(next_.get_executor()) {
    gate_.expires_at(boost::asio::steady_timer::time_point::max());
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

  // When bytes last came from the peer (or `note_read` was last called).
  std::chrono::steady_clock::time_point last_read() const { return last_read_; }
  void note_read() { last_read_ = std::chrono::steady_clock::now(); }

  // Since when the peer has been silent, as far as its silence counts: the
  // later of its last bytes and the start of the read that now waits for
  // more. While nothing reads from it (the gate is closed, or the reader is
  // busy with what came), the peer is not silent: this is now.
  std::chrono::steady_clock::time_point quiet_since() const {
    if (!reading_) return std::chrono::steady_clock::now();
    return std::max(last_read_, reading_since_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<Buffers>{*this, buffers}, token, next_);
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
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (reading) {
        stream.reading_ = false;
        if (n > 0) stream.note_read();
        self.complete(ec, n);
        return;
      }
      if (!stream.open_) {
        stream.gate_.async_wait(std::move(self));  // woken by open()
        return;
      }
      reading = true;
      stream.reading_ = true;
      stream.reading_since_ = std::chrono::steady_clock::now();
      stream.next_.async_read_some(buffers, std::move(self));
    }
  };

  Next next_;
  boost::asio::steady_timer gate_;
  bool open_ = true;
  std::chrono::steady_clock::time_point last_read_ = std::chrono::steady_clock::now();
  bool reading_ = false;  // a read waits for the peer's bytes
  std::chrono::steady_clock::time_point reading_since_ = last_read_;
};

// Closing a plain connection: the layer below knows how.
template <class Next>
void teardown(boost::beast::role_type role, Gated<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, Gated<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// The envelopes read from one connection, in the order they arrived, on their
// way to the incoming queue.
class Backlog {
 public:
  static constexpr std::size_t max_items = 64;
  static constexpr std::size_t max_bytes = std::size_t{1} << 20;

  explicit Backlog(const boost::asio::any_io_executor& executor) : changed_(executor) { reset_timer(); }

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
  // Nothing waits here, nor on its way out: a new envelope may pass by.
  bool idle() const { return items_.empty() && !forwarding_; }
  void forwarding(bool on) { forwarding_ = on; }
  void end() {
    ended_ = true;
    changed_.cancel();
  }
  bool ended() const { return ended_; }

  // Returns after the next push, pop or end.
  boost::asio::awaitable<void> changed() {
    reset_timer();
    // Woken by cancel(): the error it completes with is the signal.
    (void)co_await changed_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  void reset_timer() { changed_.expires_at(boost::asio::steady_timer::time_point::max()); }

  std::deque<std::pair<WsCommand, std::size_t>> items_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  bool forwarding_ = false;
  boost::asio::steady_timer changed_;
};

}  // namespace zd::ws
