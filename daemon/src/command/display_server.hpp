#pragma once
// The display the device commands act on: an X server (DISPLAY, through the
// X tools) or a wlroots Wayland compositor (WAYLAND_DISPLAY, through the
// standard wlroots protocols and the Wayland tools). Chosen once at start;
// the handlers talk to it alone, so that the catalogue, the answers' shapes,
// the saved settings files and the state report are the same for both.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/shell.hpp"
#include "command/handler.hpp"
#include "data/commands.hpp"

namespace zd {

struct ScreenSample;  // command/screen_watch.hpp

// An output as the self-heal looks at it.
struct OutputState {
  bool connected = false;
  bool active = false;  // it shows a picture (it has a mode and a position)
  data::Orientation rotation = data::Orientation::Normal;
  friend bool operator==(const OutputState&, const OutputState&) = default;
};

class DisplayServer {
 public:
  virtual ~DisplayServer() = default;

  // list_display: every output, whether connected, which is primary.
  virtual Result<data::Screen> outputs() = 0;
  // The state of output `name`; nothing when it is not listed.
  virtual Result<std::optional<OutputState>> output_state(std::string_view name) = 0;
  // Turns a listed output ("Screen does not exist" for any other) the way
  // xrandr's --rotate does; nothing is saved.
  virtual Result<void> rotate(const data::XrandrRotation& rotation) = 0;

  virtual Result<void> set_gamma(const data::SetGamma& setting) = 0;

  // Touch: the listing list_xinput answers, a device's properties (its
  // calibration), its calibration set, the three known controllers set.
  virtual Result<std::string> input_list() = 0;
  // `as_printed`: what the tool printed, whatever its exit status (the
  // state report shows it as it is).
  virtual Result<std::string> input_properties(const data::XInput& device, bool as_printed = false) = 0;
  virtual Result<void> set_touch(const data::XinputTransform& transform) = 0;
  virtual HandlerResult set_default_touch() = 0;

  // The desktop into screen.jpg in the working directory (a quarter of its
  // size, JPEG quality 30), by the scripts.
  virtual Result<void> capture() = 0;
  // The helper that captures it natively (ZENDRIK_CAPTURE=native) and its
  // arguments to serve captures, one a line, idle for `idle_seconds` at most.
  virtual std::vector<std::string> capture_helper(long idle_seconds) const = 0;

  // Presses the keys of a checked key text ("ctrl+r F5").
  virtual Result<void> press_keys(const std::string& keys) = 0;

  // The display's own way to switch its power (after CEC, which is common):
  // DPMS, or the compositor's output power management.
  virtual Result<void> set_power(data::Power power) = 0;
  virtual std::string power_state() = 0;  // "on", "off" or "unknown"

  // A few pixels of the screen, for the screen watch.
  virtual Result<ScreenSample> sample() = 0;
};

// How a screenshot is made small: a quarter of the size, JPEG quality 30.
inline constexpr std::string_view shrink_script = "convert screen.png -resize 25% -quality 30 screen.jpg";

enum class DisplayKind { x11, wayland };

// ZENDRIK_DISPLAY_SERVER.
enum class DisplaySetting { automatic, x11, wayland };

// The Wayland socket WAYLAND_DISPLAY names: an absolute path as it is, a
// name under XDG_RUNTIME_DIR; "wayland-0" when unset, as the clients take
// it. Nothing when a name cannot be placed (no runtime directory). Pure.
std::optional<std::string> wayland_socket_path(const std::optional<std::string>& wayland_display,
                                               const std::optional<std::string>& runtime_dir);

// Which display server to use: x11 and wayland as set; automatic is Wayland
// when WAYLAND_DISPLAY is set and names a socket that exists
// (`socket_exists`), else X11 through DISPLAY. Pure.
struct DisplayChoice {
  DisplayKind kind = DisplayKind::x11;
  std::string wayland_socket;  // absolute, for Wayland
};
DisplayChoice choose_display(DisplaySetting setting, const std::optional<std::string>& wayland_display,
                             const std::optional<std::string>& runtime_dir,
                             const std::function<bool(const std::string&)>& socket_exists);

// The one in use; X11 until use_display() is called, once, at start
// (before any handler runs: it is not swapped under a running one).
DisplayServer& display_server();
void use_display(std::unique_ptr<DisplayServer> server);

// The X11 and Wayland implementations.
std::unique_ptr<DisplayServer> make_x11_display();
std::unique_ptr<DisplayServer> make_wayland_display(std::string socket);

}  // namespace zd
