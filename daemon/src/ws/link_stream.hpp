#pragma once
// The stream under the link's WebSocket, plain TCP or TLS behind one type:
// the WebSocket engine is made once, for this stream (ws/link_loop.cpp), and
// each kind of stream only for the three operations it is asked for (read
// some, write some, close), in a file of its own. For the connection's files
// alone, like ws/session.hpp.

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "ws/backlog.hpp"
#include "ws/session.hpp"

namespace zd::ws {

using GatedTcp = Gated<boost::beast::tcp_stream>;

// The first non-empty buffers of a sequence, at most `max` of them: a read
// or write of some bytes may use fewer buffers than it was given. (The
// WebSocket engine reads into one and writes from two.)
template <class Buffer>
struct BufferList {
  static constexpr std::size_t max = 16;
  std::array<Buffer, max> items{};
  std::size_t count = 0;

  template <class Sequence>
  static BufferList first_of(const Sequence& buffers) {
    BufferList list;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && list.count < max; ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) list.items[list.count++] = buffer;
    }
    return list;
  }
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
};

class LinkStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  using MutableBuffers = BufferList<boost::asio::mutable_buffer>;
  using ConstBuffers = BufferList<boost::asio::const_buffer>;

  // One kind of stream over the gated TCP stream. The buffers are copied by
  // the operation; the handler is called as the stream's own would be.
  class Kind {
   public:
    virtual ~Kind() = default;
    virtual GatedTcp& gate() = 0;
    virtual void read_some(const MutableBuffers& buffers, IoHandler handler) = 0;
    virtual void write_some(const ConstBuffers& buffers, IoHandler handler) = 0;
    // After the WebSocket's closing handshake: the stream's own end (TLS
    // sends its close_notify), then the socket's.
    virtual void teardown(boost::beast::role_type role, DoneHandler handler) = 0;

   protected:
    // A handler as the stream's operations get it: called through the
    // stream's executor (the link's thread, where its callers run too), which
    // the library's operations can post to, unlike a type-erased handler's.
    template <class Handler>
    auto on_stream(Handler handler) {
      return boost::asio::bind_executor(gate().get_executor(), std::move(handler));
    }
  };

  explicit LinkStream(std::unique_ptr<Kind> kind) : kind_(std::move(kind)), executor_(kind_->gate().get_executor()) {}

  executor_type get_executor() noexcept { return executor_; }
  GatedTcp& gate() { return kind_->gate(); }
  // Ends reading and writing at once (a reader or writer waiting fails).
  void close_socket() {
    boost::system::error_code ignored;
    gate().next_layer().socket().close(ignored);
  }
  void expires_never() { gate().next_layer().expires_never(); }
  void teardown(boost::beast::role_type role, DoneHandler handler) { kind_->teardown(role, std::move(handler)); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        ReadSome{kind_.get()}, token, MutableBuffers::first_of(buffers));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        WriteSome{kind_.get()}, token, ConstBuffers::first_of(buffers));
  }

 private:
  struct ReadSome {
    Kind* kind;
    template <class Handler>
    void operator()(Handler&& handler, const MutableBuffers& buffers) const {
      kind->read_some(buffers, IoHandler(std::forward<Handler>(handler)));
    }
  };
  struct WriteSome {
    Kind* kind;
    template <class Handler>
    void operator()(Handler&& handler, const ConstBuffers& buffers) const {
      kind->write_some(buffers, IoHandler(std::forward<Handler>(handler)));
    }
  };

  std::unique_ptr<Kind> kind_;
  executor_type executor_;

  // Closes the socket when the WebSocket's own handshake timer runs out.
  friend void beast_close_socket(LinkStream& stream) { stream.close_socket(); }
};

// Found by the WebSocket engine when the closing handshake is done.
template <class Handler>
void async_teardown(boost::beast::role_type role, LinkStream& stream, Handler&& handler) {
  stream.teardown(role, LinkStream::DoneHandler(std::forward<Handler>(handler)));
}

// The WebSocket handshake over `stream` and the life of the connection until
// it ends.
boost::asio::awaitable<Result<Session>> run_link(LinkStream stream, Endpoint ep, QueuePtr incoming, QueuePtr outgoing,
                                                 AppType app_type, std::shared_ptr<const LinkSettings> settings);

}  // namespace zd::ws
