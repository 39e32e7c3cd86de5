#include "command/process_command.hpp"

#include "base/log.hpp"
#include "base/shell.hpp"
#include "command/app.hpp"
#include "command/display.hpp"
#include "command/gamma.hpp"
#include "command/screenshot.hpp"
#include "command/touch.hpp"

namespace zd {

HandlerResult force_restart(const EarlyAnswer& early_answer) {
  if (auto enabled = run_strict("echo 1 > /proc/sys/kernel/sysrq"); !enabled) return tl::unexpected(enabled.error());
  early_answer("Trying to force restart");
  if (auto rebooted = run_strict("echo b > /proc/sysrq-trigger"); !rebooted) return tl::unexpected(rebooted.error());
  return nullptr;
}

HandlerResult process_command(const data::CommandType& command, const CommandContext& context) {
  log::info(log::target::command, "Got command {}", data::diag(command));
  return std::visit(
      [&](const auto& c) -> HandlerResult {
        namespace cmd = data::cmd;
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::ListDisplay>) {
          auto screen = xrandr();
          if (!screen) return tl::unexpected(screen.error());
          return data::to_json(*screen);
        } else if constexpr (std::is_same_v<C, cmd::SetXrandrRotation>) {
          return set_screen_orientation(c.params);
        } else if constexpr (std::is_same_v<C, cmd::ListXinput>) {
          return list_xinput();
        } else if constexpr (std::is_same_v<C, cmd::SetDefaultXinputs>) {
          return set_default_xinputs();
        } else if constexpr (std::is_same_v<C, cmd::SetXinputTransform>) {
          return set_xinput(c.params);
        } else if constexpr (std::is_same_v<C, cmd::SetGamma>) {
          return set_gamma(c.params);
        } else if constexpr (std::is_same_v<C, cmd::Keyboard>) {
          return xdotool_key(c.key);
        } else if constexpr (std::is_same_v<C, cmd::ForceRestart>) {
          return force_restart(context.early_answer);
        } else if constexpr (std::is_same_v<C, cmd::UpdateScreenshot>) {
          return take_screenshot_and_post(context.server_url);
        } else if constexpr (std::is_same_v<C, cmd::TakeScreenshot>) {
          return take_screenshot();
        } else if constexpr (std::is_same_v<C, cmd::TakeRtspScreenshot>) {
          return take_rtsp_screenshot(c.params.rtsp);
        } else if constexpr (std::is_same_v<C, cmd::SetApp>) {
          return set_app(c.params, context.running_app);
        } else {
          return set_app_vars(c.params);
        }
      },
      command);
}

}  // namespace zd
