#include "command/process_command.hpp"

#include "base/log.hpp"
#include "command/app.hpp"
#include "command/display.hpp"
#include "command/gamma.hpp"
#include "command/restart.hpp"
#include "command/screenshot.hpp"
#include "command/touch.hpp"

namespace zd {
namespace {

namespace cmd = data::cmd;
using Context = CommandContext;

// One handler call per command of the catalogue; a command without one here
// does not compile.
HandlerResult handle(const cmd::ListDisplay&, const Context&) {
  ZD_TRY(screen, xrandr());
  return data::to_json(screen);
}
HandlerResult handle(const cmd::SetXrandrRotation& c, const Context&) { return set_screen_orientation(c.params); }
HandlerResult handle(const cmd::ListXinput&, const Context&) { return list_xinput(); }
HandlerResult handle(const cmd::SetDefaultXinputs&, const Context&) { return set_default_xinputs(); }
HandlerResult handle(const cmd::SetXinputTransform& c, const Context&) { return set_xinput(c.params); }
HandlerResult handle(const cmd::SetGamma& c, const Context&) { return set_gamma(c.params); }
HandlerResult handle(const cmd::Keyboard& c, const Context&) { return xdotool_key(c.params); }
HandlerResult handle(const cmd::ForceRestart&, const Context& ctx) { return force_restart(ctx.early_answer); }
HandlerResult handle(const cmd::UpdateScreenshot&, const Context& ctx) {
  return take_screenshot_and_post(ctx.server_url, ctx.upload);
}
HandlerResult handle(const cmd::TakeScreenshot&, const Context&) { return take_screenshot(); }
HandlerResult handle(const cmd::TakeRtspScreenshot& c, const Context&) { return take_rtsp_screenshot(c.params.rtsp); }
HandlerResult handle(const cmd::SetApp& c, const Context& ctx) { return set_app(c.params, ctx.running_app); }
HandlerResult handle(const cmd::SetAppVars& c, const Context&) { return set_app_vars(c.params); }

}  // namespace

std::chrono::milliseconds handler_time_bound() {
  return 3 * default_script_limit() + default_network_limit + std::chrono::seconds(30);
}

HandlerResult process_command(const data::CommandType& command, const CommandContext& context) {
  log::info(log::target::command, "Got command {}", data::diag(command));
  return std::visit([&](const auto& c) { return handle(c, context); }, command);
}

}  // namespace zd
