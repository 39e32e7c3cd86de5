#pragma once
// The kiosk app: started directly (no shell), watched, stopped by the next
// start, and remembered for the next start of the daemon.

#include <chrono>
#include <memory>
#include <string_view>

#include "command/handler.hpp"
#include "command/running_app.hpp"
#include "data/commands.hpp"

namespace zd {

// Checks that the executable exists and starts the app thread; answers at
// once, before the app runs.
HandlerResult set_app(const data::App& app, std::shared_ptr<RunningApp> running_app);

// Saves the app's variables; they reach the app at its next start.
HandlerResult set_app_vars(const data::AppVars& vars);

HandlerResult handle(const data::command<"set_app">& c, const CommandContext& context);
HandlerResult handle(const data::command<"set_app_vars">& c, const CommandContext&);

// Whether an app that ends by itself is started again (ZENDRIK_APP_RESTART).
// A restart goes the way of a start (settings applied again, the same
// environment, the slot updated); the waits between restarts double from
// `first_wait` to `longest_wait`, and a run of `healthy_run` starts them
// over. After `max_restarts` restarts in a row whose runs were all shorter,
// the app stays down until the next set_app. A stop sent by a later start
// is never followed by a restart.
struct AppSupervision {
  enum class Policy { never, on_failure, always };
  Policy policy = Policy::never;
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds longest_wait{60000};
  std::chrono::milliseconds healthy_run{60000};
  unsigned max_restarts = 10;
};

// Set once at start (never, until then).
void supervise_apps(const AppSupervision& config);

// never, on-failure, always.
Result<AppSupervision::Policy> parse_restart_policy(std::string_view text);

}  // namespace zd
