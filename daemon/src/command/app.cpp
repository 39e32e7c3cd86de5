#include "command/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/system.hpp"
#include "base/utf8.hpp"
#include "command/app_process.hpp"
#include "command/context.hpp"
#include "command/settings.hpp"

namespace zd {
namespace {

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Whether the app can be started at all, checked before anything changes:
// a start that cannot succeed must not stop the app that runs.
Result<void> check_startable(const data::App& app) {
  bool nul = holds_nul(app.app) || holds_nul(app.exe);
  for (const auto& a : app.args) nul = nul || holds_nul(a);
  for (const auto& [name, value] : app.env) nul = nul || holds_nul(name) || holds_nul(value);
  if (nul) return fail("The app holds a NUL byte, which cannot be passed to a program");
  struct stat st {};
  if (::stat(app.exe.c_str(), &st) != 0) return fail("Executable does not exist");
  std::vector<std::string> argv = {app.exe};
  argv.insert(argv.end(), app.args.begin(), app.args.end());
  ZD_CHECK(check_exec_size(argv, app_environment(app)));
  // A name without a slash is looked up on the search path when it starts.
  if (app.exe.find('/') == std::string::npos) return {};
  if (S_ISDIR(st.st_mode)) return fail("Executable is a directory");
  if (::access(app.exe.c_str(), X_OK) != 0) return fail("Executable cannot be run: " + os_error_text(errno));
  return check_program_format(app.exe);
}

}  // namespace

HandlerResult set_app(const data::App& app, const std::shared_ptr<RunningApp>& running_app) {
  ZD_CHECK(check_startable(app));
  ZD_CHECK(running_app->start(app));
  return "Running app " + app.app + " " + utf8_lossy(app.exe);
}

Result<AppSupervision::Policy> parse_restart_policy(std::string_view text) {
  if (text == "never") return AppSupervision::Policy::never;
  if (text == "on-failure") return AppSupervision::Policy::on_failure;
  if (text == "always") return AppSupervision::Policy::always;
  return fail("'" + std::string(text) + "' is not one of never, on-failure, always");
}

HandlerResult set_app_vars(const data::AppVars& vars) {
  // A value no program could be given would make every later start fail.
  for (const auto& [name, value] : {std::pair{"CAMERA", &vars.camera}, std::pair{"KIOSK_URL", &vars.kiosk_url}}) {
    if (value->find('\0') != std::string::npos) {
      return fail(std::string(name) + " holds a NUL byte, which cannot be passed to a program");
    }
  }
  ZD_CHECK(check_exec_size({"app"}, app_environment(data::App{}, vars)));
  ZD_CHECK(write_config(settings_file::app_vars, vars));
  return "App vars set";
}

HandlerResult handle(const data::command<"set_app">& c, const CommandContext& context) {
  return set_app(c.params, context.running_app);
}
HandlerResult handle(const data::command<"set_app_vars">& c, const CommandContext&) { return set_app_vars(c.params); }

}  // namespace zd
