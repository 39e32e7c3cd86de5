#include "task/dispatch.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/system.hpp"
#include "command/process_command.hpp"
#include "data/commands.hpp"

namespace zd::task {
namespace asio = boost::asio;

namespace {

constexpr auto& target = log::target::ws;

// An answer queued from the blocking pool while the request is still being
// handled (the reboot's notice): handed to the dispatch's executor, which is
// idle meanwhile, and waited for.
EarlyAnswer early_answer_for(ws::QueuePtr outgoing, ws::Uuid request_id, asio::any_io_executor executor) {
  return [outgoing, request_id, executor](nlohmann::json payload) {
    std::promise<void> queued;
    auto done = [&queued](std::exception_ptr) { queued.set_value(); };
    auto send = send_ws_response(outgoing, request_id, std::move(payload));
    asio::co_spawn(executor, std::move(send), done);
    queued.get_future().wait();
  };
}

// What the handler's result becomes on the wire; nothing for a command
// answered before its work (the reboot's notice was the answer), unless it
// failed.
std::optional<nlohmann::json> answer_of(bool noticed, HandlerResult result) {
  if (!result) {
    log::error(target, "{}", result.error().message);
    return nlohmann::json{{"response", std::move(result.error().message)}, {"status", "error"}};
  }
  if (noticed) return std::nullopt;
  return nlohmann::json{{"response", std::move(*result)}, {"status", "ok"}};
}

// A request that took this much memory is followed by giving the freed
// memory back to the system.
constexpr std::size_t large_request_bytes = std::size_t{1} << 20;

}  // namespace

asio::awaitable<void> send_ws_response(ws::QueuePtr outgoing, ws::Uuid request_id, nlohmann::json payload) {
  ws::WsCommand envelope = ws::Response{request_id, std::move(payload)};
  co_await outgoing->send(std::move(envelope));
}

asio::awaitable<void> receive_commands(ws::QueuePtr incoming, ws::QueuePtr outgoing, CommandContext shared,
                                       asio::any_io_executor blocking, std::shared_ptr<DispatchHealth> health) {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    // The queue is closed only when the daemon stops.
    std::optional<ws::WsCommand> taken = co_await incoming->receive();
    if (!taken) co_return;
    ws::WsCommand envelope = std::move(*taken);
    auto* request = std::get_if<ws::Request>(&envelope);
    if (log::enabled(log::Level::info, target)) {
      if (const auto secret = request ? data::secret_command(request->payload) : std::nullopt) {
        // The command's name and the request's id; its parameters are secret.
        log::info(target, "Received request Request {{ request_id: {}, payload: {} (its parameters left out) }}",
                  request->request_id.to_string(), *secret);
      } else {
        log::info(target, "Received request {}", ws::diag(envelope, log::message_limit));
      }
    }
    if (!request) continue;
    const ws::Uuid request_id = request->request_id;
    const bool large = ws::memory_of(envelope) > large_request_bytes;

    auto command = data::read_command(request->payload);
    envelope = ws::Ping{};  // the request's text is not needed any more
    if (!command) {
      log::error(target, "Invalid command");
      nlohmann::json invalid = {{"error", "Invalid command"}};
      co_await send_ws_response(outgoing, request_id, std::move(invalid));
      continue;
    }
    if (log::enabled(log::Level::info, target)) log::info(target, "Got command {}", data::diag(*command));

    const bool noticed = data::answered_before_work(*command);
    const auto bound = handler_time_bound(*command);
    CommandContext context = shared;
    context.early_answer = early_answer_for(outgoing, request_id, executor);
    std::function<HandlerResult()> work = [command = std::move(*command), context = std::move(context)]() -> HandlerResult {
      // A library call inside a handler may throw (memory, say): the request
      // is answered with the error like any other failure.
      try {
        return process_command(command, context);
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    };
    health->handler_started(DispatchHealth::Clock::now(), bound);
    HandlerResult result = co_await run_blocking<HandlerResult>(blocking, std::move(work));
    health->handler_ended();
    if (auto answer = answer_of(noticed, std::move(result))) {
      co_await send_ws_response(outgoing, request_id, std::move(*answer));
    }
    if (large) asio::post(blocking, give_memory_back);
  }
}

}  // namespace zd::task
