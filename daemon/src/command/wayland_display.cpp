// The Wayland display: a wlroots compositor (sway, labwc, cage, Wayfire) on
// the socket chosen at start. The daemon's helper zendrix-wayland speaks the
// wlroots protocols (outputs, screencopy, gamma control, output power);
// grim, wtype and wlr-randr do what they do well; sway's own IPC turns its
// outputs (its headless outputs have no modes, which wlr-randr needs) and
// calibrates its touch devices.

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/line_helper.hpp"
#include "base/log.hpp"
#include "base/shell.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "command/display_server.hpp"
#include "command/screen_watch.hpp"
#include "command/touch.hpp"
#include "command/wayland_words.hpp"
#include "data/numbers.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view helper_name = "zendrix-wayland";
constexpr std::string_view no_touch =
    "the compositor offers no touch calibration the daemon knows (sway's input calibration_matrix)";

// The helper's exit status for "the compositor lacks it".
constexpr int helper_unsupported = 3;

std::string shell_word(std::string_view word) { return shell_quote(word).value_or("''"); }

std::string helper_path() { return companion_program(helper_name); }

// What the helper or a tool said on failing, without its name in front.
std::string reason_of(std::string_view said) {
  std::string_view reason = text::trim(said);
  if (reason.starts_with("zendrix-wayland: ")) reason.remove_prefix(17);
  return std::string(reason);
}

// A run of the helper: what it printed, or why it failed (unsupported when
// the compositor lacks what was asked).
Result<std::string> run_helper(std::string_view arguments) {
  ZD_TRY(run, run_shell(shell_word(helper_path()) + " " + std::string(arguments)));
  if (run.exit_code == 0) return std::move(run.stdout_text);
  if (run.exit_code == 127) return fail(ErrorKind::tool_missing, std::string(helper_name) + " is not installed");
  return fail(run.exit_code == helper_unsupported ? ErrorKind::unsupported : ErrorKind::other,
              reason_of(run.stderr_text));
}

// A tool's run, its standard error the reason when it fails.
Result<std::string> run_tool(std::string_view tool, const std::string& script) {
  ZD_TRY(run, run_shell(script));
  if (run.exit_code == 0) return std::move(run.stdout_text);
  if (run.exit_code == 127) return fail(ErrorKind::tool_missing, std::string(tool) + " is not installed");
  // swaymsg says its errors on standard output.
  return fail(reason_of(run.stderr_text.empty() ? run.stdout_text : run.stderr_text));
}

class WaylandDisplay final : public DisplayServer {
 public:
  explicit WaylandDisplay(std::string socket) : socket_(std::move(socket)) {}

  Result<data::Screen> outputs() override {
    ZD_TRY(listed, listed_outputs());
    data::Screen screen;
    // A compositor has no primary output; the first is the one captured.
    for (const auto& output : listed) screen.outputs.push_back({output.name, true, screen.outputs.empty()});
    return screen;
  }

  Result<std::optional<OutputState>> output_state(std::string_view name) override {
    ZD_TRY(listed, listed_outputs());
    for (const auto& output : listed) {
      if (output.name == name) {
        return std::optional<OutputState>(
            OutputState{true, output.width > 0 && output.height > 0, orientation_of_transform(output.transform)});
      }
    }
    return std::optional<OutputState>();
  }

  Result<void> rotate(const data::XrandrRotation& rotation) override {
    ZD_TRY(listed, listed_outputs());
    const bool known = std::any_of(listed.begin(), listed.end(),
                                   [&](const WaylandOutput& o) { return o.name == rotation.screen; });
    if (!known) return fail("Screen does not exist");
    if (!plain_word(rotation.screen)) return fail("Refused the output name '" + rotation.screen + "'");
    if (const auto sway = sway_socket()) {
      ZD_CHECK(run_tool("swaymsg", fmt::format("swaymsg -s {} -- output {} transform {}", shell_word(*sway), rotation.screen,
                                               sway_transform(rotation.orientation))));
    } else {
      ZD_CHECK(run_tool("wlr-randr", fmt::format("wlr-randr --output {} --transform {}", rotation.screen,
                                                 wlr_randr_transform(rotation.orientation))));
    }
    return {};
  }

  // The ramps last while the helper that set them stays connected: it is
  // kept, and the one before it ended first (an output takes one client's
  // ramps at a time).
  Result<void> set_gamma(const data::SetGamma& setting) override {
    const auto& g = setting.gamma;
    const bool one = g.kind == data::Gamma::Kind::Value;
    SpawnOptions options;
    options.program = helper_path();
    options.search_path = true;
    options.args = {"gamma", numbers::plain(one ? g.value : g.rgb.red), numbers::plain(one ? g.value : g.rgb.green),
                    numbers::plain(one ? g.value : g.rgb.blue)};
    std::lock_guard lock(gamma_mutex_);
    gamma_.end(std::chrono::seconds(1));
    ZD_CHECK(gamma_.start(std::move(options), "the gamma control", true));
    const auto limit = default_script_limit();
    auto line = gamma_.read_line(std::chrono::steady_clock::now() + limit, limit);
    if (line && *line && **line == "ok") return {};
    gamma_.end(std::chrono::seconds(1));
    if (!line) return fail(std::move(line).error());
    if (!*line) return fail("the gamma control ended without a word");
    const auto status = gamma_.status();
    const bool lacking = status && WIFEXITED(*status) && WEXITSTATUS(*status) == helper_unsupported;
    return fail(lacking ? ErrorKind::unsupported : ErrorKind::other, reason_of(**line));
  }

  Result<std::string> input_list() override {
    ZD_TRY(sway, sway_or_refuse());
    return run_tool("swaymsg", "swaymsg -s " + shell_word(sway) + " -p -t get_inputs");
  }

  Result<std::string> input_properties(const data::XInput& device, bool) override {
    ZD_TRY(input, touch_input(device_name(device)));
    return std::move(input.description);
  }

  Result<void> set_touch(const data::XinputTransform& transform) override {
    ZD_TRY(matrix, matrix_words(transform.xinput));
    ZD_TRY(six, sway_calibration(matrix));
    ZD_TRY(input, touch_input(device_name(transform.xinput)));
    return calibrate(input.identifier, six);
  }

  // As with xinput, controllers that are not there are passed over.
  HandlerResult set_default_touch() override {
    ZD_CHECK(sway_or_refuse());
    ZD_TRY(six, sway_calibration(default_touch_matrix));
    for (const auto device : default_touch_devices()) {
      auto input = touch_input(device);
      const auto set = input ? calibrate(input->identifier, six) : Result<void>(fail(input.error()));
      if (!set) log::debug(log::target::command, "No calibration for {}: {}", device, set.error().message);
    }
    return "Set default inputs for 'Zytronic', 'USBest', 'Silicon'";
  }

  Result<void> capture() override {
    ZD_CHECK(run_tool("grim", "grim screen.png"));
    ZD_CHECK(run_strict(shrink_script, default_script_limit()));
    return {};
  }

  std::vector<std::string> capture_helper(long idle_seconds) const override {
    return {helper_path(), "capture", "--serve", std::to_string(idle_seconds)};
  }

  Result<void> press_keys(const std::string& keys) override {
    ZD_TRY(arguments, wtype_arguments(keys));
    std::string script = "wtype";
    for (const auto& argument : arguments) script += " " + shell_word(argument);
    ZD_CHECK(run_tool("wtype", script));
    return {};
  }

  Result<void> set_power(data::Power power) override {
    ZD_CHECK(run_helper(power == data::Power::On ? "power on" : "power off"));
    return {};
  }

  std::string power_state() override {
    const auto said = run_helper("power");
    if (!said) return "unknown";
    const std::string state(text::trim(*said));
    return state == "on" || state == "off" ? state : "unknown";
  }

  Result<ScreenSample> sample() override {
    ZD_TRY(said, run_helper("sample 8 6"));
    return parse_screen_sample(said);
  }

 private:
  Result<std::vector<WaylandOutput>> listed_outputs() {
    ZD_TRY(listing, run_helper("outputs"));
    return parse_wayland_outputs(listing);
  }

  // sway's IPC socket: the newest sway-ipc.*.sock beside the Wayland
  // socket, where sway makes it. Nothing on another compositor.
  std::optional<std::string> sway_socket() const {
    std::error_code ec;
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    for (const auto& entry : fs::directory_iterator(fs::path(socket_).parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("sway-ipc.") || !name.ends_with(".sock") || !entry.is_socket(ec)) continue;
      const auto time = entry.last_write_time(ec);
      if (!newest || time > newest_time) {
        newest = entry.path();
        newest_time = time;
      }
    }
    if (!newest) return std::nullopt;
    return newest->string();
  }

  Result<std::string> sway_or_refuse() const {
    if (auto sway = sway_socket()) return std::move(*sway);
    return fail(ErrorKind::unsupported, std::string(no_touch));
  }

  Result<SwayInput> touch_input(std::string_view name) {
    ZD_TRY(sway, sway_or_refuse());
    ZD_TRY(listing, run_tool("swaymsg", "swaymsg -s " + shell_word(sway) + " -r -t get_inputs"));
    return find_sway_input(listing, name);
  }

  Result<void> calibrate(const std::string& identifier, const std::string& six) {
    ZD_TRY(sway, sway_or_refuse());
    if (!plain_word(identifier)) return fail("Refused the input device '" + identifier + "'");
    std::string script = "swaymsg -s " + shell_word(sway) + " -- input " + identifier + " calibration_matrix";
    std::string_view numbers = six;
    for (auto word = text::next_word(numbers); !word.empty(); word = text::next_word(numbers)) {
      script += " " + shell_word(word);
    }
    ZD_CHECK(run_tool("swaymsg", script));
    return {};
  }

  std::string socket_;
  std::mutex gamma_mutex_;
  LineHelper gamma_;
};

}  // namespace

std::unique_ptr<DisplayServer> make_wayland_display(std::string socket) {
  return std::make_unique<WaylandDisplay>(std::move(socket));
}

}  // namespace zd
