#pragma once
// The dispatch task: carries out the server's requests one at a time, in
// order, and queues one answer per request.

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "command/context.hpp"
#include "ws/queue.hpp"

namespace zd::task {

// Whether the dispatch can still serve requests: it waits for the next one,
// or runs a handler that has not yet overrun the longest time its command
// can take. The service manager's watchdog is fed only while this holds, so
// a daemon whose dispatch is stuck is restarted instead of looking alive.
class DispatchHealth {
 public:
  using Clock = std::chrono::steady_clock;
  void handler_started(Clock::time_point now, Clock::duration bound) {
    deadline_.store((now + bound).time_since_epoch().count());
  }
  void handler_ended() { deadline_.store(idle); }
  bool can_serve(Clock::time_point now) const {
    const auto deadline = deadline_.load();
    return deadline == idle || now <= Clock::time_point(Clock::duration(deadline));
  }

 private:
  static constexpr Clock::rep idle = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> deadline_{idle};
};

// Takes envelopes from `incoming` for ever; each request's handler runs on
// the `blocking` pool while this task waits for it, with `shared` as its
// context.
boost::asio::awaitable<void> receive_commands(ws::QueuePtr incoming, ws::QueuePtr outgoing, CommandContext shared,
                                              boost::asio::any_io_executor blocking,
                                              std::shared_ptr<DispatchHealth> health);

// Queues a Response with `payload` for the request, waiting for room.
boost::asio::awaitable<void> send_ws_response(ws::QueuePtr outgoing, ws::Uuid request_id, nlohmann::json payload);

}  // namespace zd::task
