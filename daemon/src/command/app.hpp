#pragma once
// The kiosk app's handlers: which app the device shows, and its variables.

#include <memory>
#include <string_view>

#include "command/handler.hpp"
#include "command/running_app.hpp"
#include "data/commands.hpp"

namespace zd {

// Checks that the app can be started at all, then hands it to `running_app`
// and answers at once, before the app runs; a start that cannot succeed is
// refused before the running app is stopped.
HandlerResult set_app(const data::App& app, const std::shared_ptr<RunningApp>& running_app);

// Saves the app's variables; they reach the app at its next start.
HandlerResult set_app_vars(const data::AppVars& vars);

// never, on-failure, always.
Result<AppSupervision::Policy> parse_restart_policy(std::string_view text);

HandlerResult handle(const data::command<"set_app">& c, const CommandContext& context);
HandlerResult handle(const data::command<"set_app_vars">& c, const CommandContext&);

}  // namespace zd
