#pragma once
// The kiosk app: started directly (no shell), watched, stopped by the next
// start, and remembered for the next start of the daemon.

#include <memory>

#include "command/handler.hpp"
#include "command/running_app.hpp"
#include "data/commands.hpp"

namespace zd {

// Checks that the executable exists and starts the app thread; answers at
// once, before the app runs.
HandlerResult set_app(const data::App& app, std::shared_ptr<RunningApp> running_app);

// Saves the app's variables; they reach the app at its next start.
HandlerResult set_app_vars(const data::AppVars& vars);

}  // namespace zd
