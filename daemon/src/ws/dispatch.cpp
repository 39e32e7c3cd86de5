/*
 * Carries out the server's requests one after the other. Each envelope is taken from the incoming
 * queue, and only a Request is used. Its command is parsed, run on the blocking pool, and answered
 * with a Response on the outgoing queue. The next envelope is received only after the current
 * command has finished and its answer is queued, so commands never overlap. A handler that must
 * answer before it finishes, as the reboot does, gets an EarlyAnswer. That EarlyAnswer sends on
 * the dispatch's executor, which sits idle in run_blocking meanwhile. A ForceRestart that succeeds
 * gets no second answer.
 */
#include "ws/dispatch.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "command/process_command.hpp"
#include "data/commands.hpp"
#include "ws/blocking.hpp"

namespace zd::ws {
namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// An answer queued from the blocking pool while the request is still being
// handled (the reboot's notice): handed to the dispatch's executor, which is
// idle meanwhile, and waited for.
EarlyAnswer early_answer_for(QueuePtr outgoing, Uuid request_id, asio::any_io_executor executor) {
  // The promise lives on this call's stack. wait() blocks the pool thread until the spawned send
  // has ended, normally or with an exception, so the notice is queued before the handler goes on.
  return [outgoing, request_id, executor](nlohmann::json payload) {
    std::promise<void> queued;
    auto done = [&queued](std::exception_ptr) { queued.set_value(); };
    asio::co_spawn(executor, send_ws_response(outgoing, request_id, std::move(payload)), done);
    queued.get_future().wait();
  };
}

}  // namespace

// ec is set when the queue was closed while sending. The answer is then dropped after the log
// line.
asio::awaitable<void> send_ws_response(QueuePtr outgoing, Uuid request_id, nlohmann::json payload) {
  const boost::system::error_code no_error;
  WsCommand envelope = Response{request_id, std::move(payload)};
  auto [ec] = co_await outgoing->async_send(no_error, std::move(envelope), use_tuple);
  if (ec) log::error(log::target::ws, "channel closed");
}

asio::awaitable<void> receive_commands(QueuePtr incoming, QueuePtr outgoing, std::shared_ptr<RunningApp> running_app,
                                       std::string server_url) {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto [ec, envelope] = co_await incoming->async_receive(use_tuple);
    if (ec) co_return;  // closed and drained
    if (log::enabled(log::Level::info, log::target::ws)) {
      log::info(log::target::ws, "Received request {}", diag(envelope));
    }
    // Pings, States and Responses coming from the server are logged above and go no further.
    const auto* request = std::get_if<Request>(&envelope);
    if (!request) continue;

    auto command = data::read_command(request->payload);
    if (!command) {
      log::error(log::target::ws, "Invalid command");
      nlohmann::json invalid = {{"error", "Invalid command"}};
      co_await send_ws_response(outgoing, request->request_id, std::move(invalid));
      continue;
    }
    if (log::enabled(log::Level::info, log::target::ws)) {
      log::info(log::target::ws, "Got command {}", data::diag(*command));
    }

    CommandContext context{server_url, running_app, early_answer_for(outgoing, request->request_id, executor)};
    // The command and the context are copied into the work, because it runs on a pool thread. The
    // awaiting frame resumes only when that work is done.
    std::function<HandlerResult()> work = [command = *command, context = std::move(context)] {
      return process_command(command, context);
    };
    // Holds an error until the work's result replaces it. A handler exception comes back through
    // co_spawn and use_awaitable and is caught below, turned into an error answer.
    HandlerResult result = fail("");
    try {
      result = co_await run_blocking<HandlerResult>(std::move(work));
    } catch (const std::exception& e) {
      result = fail(e.what());
    }

    nlohmann::json answer;
    if (!result) {
      log::error(log::target::ws, "{}", result.error().message);
      answer = {{"response", result.error().message}, {"status", "error"}};
    } else if (std::holds_alternative<data::cmd::ForceRestart>(*command)) {
      continue;  // the notice was the answer
    } else {
      answer = {{"response", std::move(*result)}, {"status", "ok"}};
    }
    co_await send_ws_response(outgoing, request->request_id, std::move(answer));
  }
}

}  // namespace zd::ws
