#pragma once
// The wiring of the server link: the two queues, and the tasks around them.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "command/running_app.hpp"
#include "command/screen_watch.hpp"
#include "command/screenshot.hpp"
#include "task/dispatch.hpp"
#include "task/state_task.hpp"
#include "ws/connection.hpp"
#include "ws/envelope.hpp"

namespace zd::task {

struct LinkExecutors {
  boost::asio::any_io_executor link;      // the connection and the dispatch, on a loop of one thread
  boost::asio::any_io_executor tasks;     // the Ping loop and the state reports
  boost::asio::any_io_executor blocking;  // handlers and the state report's scripts
};

// How the screenshot upload trusts the server and proves the device: as the
// link does.
UploadOptions upload_options(std::shared_ptr<const ws::LinkSettings> link, const std::string& server_url);

// What a restart puts back (the saved settings, the app), done while the link
// connects: the steps keep their order among themselves, the dispatch takes
// the first request once they are done, and so does the first state report
// where it would show them.
struct StartupRestore {
  std::function<void()> run;     // the steps, in their order; blocking
  bool seen_in_report = false;   // a saved app or touch device: the report waits
};

// Creates the queues and starts, each for the life of the process, the
// connection, the dispatch, the state reports (with their extras), a Ping
// every second and, when the extras have one, the screen watch; `restore`
// runs on the blocking pool meanwhile. Returns at once, with the dispatch's
// health for the watchdog.
std::shared_ptr<const DispatchHealth> init_websocket(std::string server_url, ws::AppType app_type,
                                                     std::shared_ptr<const ws::LinkSettings> link,
                                                     std::shared_ptr<RunningApp> running_app,
                                                     const LinkExecutors& executors, ReportExtras extras = {},
                                                     StartupRestore restore = {});

}  // namespace zd::task
