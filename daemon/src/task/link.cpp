#include "task/link.hpp"

#include <chrono>
#include <exception>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "task/dispatch.hpp"
#include "task/state_task.hpp"
#include "ws/connection.hpp"
#include "ws/queue.hpp"
#include "ws/url.hpp"

namespace zd::task {
namespace asio = boost::asio;

namespace {

// A Ping every second, counted from the moment the previous one was queued.
asio::awaitable<void> ping_loop(ws::QueuePtr outgoing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    ws::WsCommand ping = ws::Ping{};
    co_await outgoing->send(std::move(ping));
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

UploadOptions upload_options(std::shared_ptr<const ws::LinkSettings> link, const std::string& server_url) {
  UploadOptions options;
  // Through the proxy the link takes to the same server.
  if (const auto ep = ws::endpoint_of(ws::websocket_base(server_url))) {
    if (const auto proxy = ws::proxy_for(link->proxy, ep->tls, ep->host)) options.proxy = proxy->url;
  }
  options.trust_roots = [link] { return ws::trust_roots_pem(link->tls); };
  if (link->identity) {
    options.client_cert = link->identity->cert_file;
    options.client_key = link->identity->key_file;
  }
  options.device_token = link->device_token;
  return options;
}

std::shared_ptr<const DispatchHealth> init_websocket(std::string server_url, ws::AppType app_type,
                                                     std::shared_ptr<const ws::LinkSettings> link,
                                                     std::shared_ptr<RunningApp> running_app,
                                                     const LinkExecutors& executors, ReportExtras extras,
                                                     StartupRestore restore) {
  auto health = std::make_shared<DispatchHealth>();
  auto incoming = ws::make_queue();
  auto outgoing = ws::make_queue();

  // The connection (with its reader and writer) and the dispatch share the
  // link's event loop, which one thread runs (a strand of itself): a request
  // travels reader -> dispatch -> writer through the queues without waking
  // another thread or taking a lock of a strand, and none of them blocks,
  // since handlers run on the blocking pool.
  const auto& link_loop = executors.link;
  spawn_for_life(link_loop, "connection",
                 ws::stay_connected(ws::websocket_base(server_url), app_type, incoming, outgoing, link));
  spawn_for_life(asio::make_strand(executors.tasks), "ping", ping_loop(outgoing));
  CommandContext shared;
  shared.server_url = server_url;
  shared.running_app = running_app;
  shared.upload = upload_options(link, server_url);
  shared.update = extras.update;
  shared.device_token = link->device_token;
  // Requests wait in the incoming queue until the restore is done, so that
  // none of them is undone by a saved setting put back after it.
  const bool report_now = !restore.seen_in_report;
  if (report_now) run_daemon_tasks(outgoing, running_app, executors.tasks, executors.blocking, extras);
  std::function<void()> serve = [=, shared = std::move(shared), extras = std::move(extras)]() mutable {
    spawn_for_life(link_loop, "dispatch", receive_commands(incoming, outgoing, std::move(shared), executors.blocking, health));
    if (!report_now) run_daemon_tasks(outgoing, running_app, executors.tasks, executors.blocking, std::move(extras));
  };
  if (!restore.run) {
    serve();
    return health;
  }
  asio::post(executors.blocking, [run = std::move(restore.run), serve = std::move(serve), link_loop] {
    try {
      run();
    } catch (const std::exception& e) {
      log::error(log::target::task, "Restoring the saved settings failed: {}", e.what());
    }
    asio::post(link_loop, serve);
  });
  return health;
}

}  // namespace zd::task
