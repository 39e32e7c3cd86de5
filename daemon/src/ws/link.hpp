#pragma once
// The server link: the two queues and the tasks around them.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "command/running_app.hpp"
#include "ws/envelope.hpp"

namespace zd::ws {

// Creates the queues, starts the connection and dispatch tasks on
// `link_executor` and the state-report task on the caller's, and then queues
// a Ping every second, for ever.
boost::asio::awaitable<void> init_websocket(std::string server_url, AppType app_type,
                                            std::shared_ptr<RunningApp> running_app,
                                            boost::asio::any_io_executor link_executor);

}  // namespace zd::ws
