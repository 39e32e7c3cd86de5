// The X11 display: the X tools (xrandr, xgamma, xinput, import, xdotool,
// xset) and the daemon's X helpers, on the display DISPLAY names. What the
// server sees of an X11 device is exactly what it saw before the Wayland
// display existed.

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/shell.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "command/display.hpp"
#include "command/display_heal.hpp"
#include "command/display_power.hpp"
#include "command/display_server.hpp"
#include "command/gamma.hpp"
#include "command/screen_watch.hpp"
#include "command/touch.hpp"
#include "command/x_display.hpp"

namespace zd {
namespace {

constexpr std::string_view capture_script = "import -window root screen.png";
constexpr std::string_view no_dpms = "the X server has no DPMS extension";

// Output names as X servers give them need no quoting; anything else is
// quoted so that no name can change what the script does.
Result<std::string> output_word(std::string_view name) {
  const bool plain = !name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789._-:+@/") == std::string_view::npos;
  if (plain) return std::string(name);
  return shell_quote(name);
}

// The sampler's command line, quoted.
std::string sampler_command() {
  static const std::string command = [] {
    const std::string path = companion_program("zendrix_screen_sample");
    auto quoted = shell_quote(path);
    return quoted ? *quoted : std::string("zendrix_screen_sample");
  }();
  return command;
}

class X11Display final : public DisplayServer {
 public:
  Result<data::Screen> outputs() override {
    ZD_TRY(listing, run_x_strict("xrandr", "xrandr"));
    return parse_xrandr_listing(listing);
  }

  Result<std::optional<OutputState>> output_state(std::string_view name) override {
    ZD_TRY(listing, run_x_strict("xrandr", "xrandr"));
    return zd::output_state(listing, name);
  }

  Result<void> rotate(const data::XrandrRotation& rotation) override {
    ZD_TRY(screen, outputs());
    const bool listed = std::any_of(screen.outputs.begin(), screen.outputs.end(),
                                    [&](const data::Output& o) { return o.name == rotation.screen; });
    if (!listed) return fail("Screen does not exist");
    ZD_TRY(output, output_word(rotation.screen));
    const auto orientation = data::xrandr_text(rotation.orientation);
    ZD_CHECK(run_x_strict("xrandr", fmt::format("xrandr --output {} --rotate {}", output, orientation)));
    return {};
  }

  Result<void> set_gamma(const data::SetGamma& setting) override {
    ZD_CHECK(run_x_strict("xgamma", "xgamma " + gamma_arguments(setting.gamma)));
    return {};
  }

  Result<std::string> input_list() override { return run_x_strict("xinput", "xinput"); }

  Result<std::string> input_properties(const data::XInput& device, bool as_printed) override {
    ZD_TRY(word, device_argument(device));
    if (!as_printed) return run_x_strict("xinput", "xinput list-props " + word);
    ZD_TRY(run, run_x_tool("xinput", "xinput list-props " + word));
    return std::move(run.stdout_text);
  }

  Result<void> set_touch(const data::XinputTransform& transform) override {
    ZD_TRY(device, device_argument(transform.xinput));
    ZD_TRY(matrix, matrix_argument(transform.xinput));
    ZD_CHECK(run_x_strict("xinput", fmt::format("xinput set-prop {} --type=float \"Coordinate Transformation Matrix\" {}",
                                                device, matrix)));
    return {};
  }

  HandlerResult set_default_touch() override {
    std::string script = "\n";
    for (const auto& device : default_touch_devices()) {
      script += fmt::format("        xinput set-prop \"{}\" --type=float \"Coordinate Transformation Matrix\" {}\n", device,
                            default_touch_matrix);
    }
    script += "        ";
    ZD_TRY(run, run_x_tool("xinput", script));
    log::debug(log::target::command, "STATUS:{} OUTPUT:{} ERROR:{}", run.exit_code, run.stdout_text, run.stderr_text);
    return "Set default inputs for 'Zytronic', 'USBest', 'Silicon'";
  }

  Result<void> capture() override {
    ZD_CHECK(run_x_strict("import", capture_script));
    ZD_CHECK(run_strict(shrink_script, default_script_limit()));
    return {};
  }

  std::vector<std::string> capture_helper(long idle_seconds) const override {
    return {companion_program("zendrix_screen_capture"), "--serve", std::to_string(idle_seconds)};
  }

  Result<void> press_keys(const std::string& keys) override {
    ZD_TRY(words, shell_quote_words(keys));
    ZD_CHECK(run_x_strict("xdotool", "xdotool key " + words));
    return {};
  }

  // xset exits 0 where the server lacks the extension; what it prints tells.
  Result<void> set_power(data::Power power) override {
    ZD_TRY(query, run_x_strict("xset", "xset q"));
    if (monitor_state(query) == "unknown" && query.find("DPMS is") == std::string::npos) {
      return fail(ErrorKind::unsupported, std::string(no_dpms));
    }
    const char* state = power == data::Power::On ? "on" : "off";
    ZD_TRY(run, run_x_tool("xset", fmt::format("xset +dpms && xset dpms force {}", state)));
    if (run.stderr_text.find("does not have extension") != std::string::npos) {
      return fail(ErrorKind::unsupported, std::string(no_dpms));
    }
    if (run.exit_code != 0) return fail(std::move(run.stderr_text));
    return {};
  }

  std::string power_state() override {
    auto run = run_x_tool("xset", "xset q");
    if (!run) return "unknown";
    return std::string(monitor_state(run->stdout_text + run->stderr_text));
  }

  Result<ScreenSample> sample() override {
    ZD_TRY(output, run_x_strict("zendrix_screen_sample", sampler_command() + " 8 6"));
    return parse_screen_sample(output);
  }
};

}  // namespace

std::unique_ptr<DisplayServer> make_x11_display() { return std::make_unique<X11Display>(); }

}  // namespace zd
