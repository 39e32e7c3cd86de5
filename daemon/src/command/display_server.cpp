/*
 * Holds the one display server of the process behind an atomic pointer, which starts out as the
 * X11 one. It also chooses between X11 and Wayland from the setting and the environment.
 * use_display swaps in another server and deletes the old one. display_server hands out a
 * reference to whichever one is current.
 */
#include "command/display_server.hpp"

#include <atomic>

namespace zd {
namespace {

// Never destroyed: a handler may still run while the process ends, and the
// Wayland display's gamma helper ends by itself with the daemon.
std::atomic<DisplayServer*>& current() {
  static std::atomic<DisplayServer*> server{make_x11_display().release()};
  return server;
}

}  // namespace

std::optional<std::string> wayland_socket_path(const std::optional<std::string>& wayland_display,
                                               const std::optional<std::string>& runtime_dir) {
  // An unset or empty name means "wayland-0". An absolute name is the path itself. Otherwise the
  // name is joined to the runtime directory, which must be absolute: "wayland-1" with
  // "/run/user/1000" gives "/run/user/1000/wayland-1".
  const std::string name = wayland_display && !wayland_display->empty() ? *wayland_display : "wayland-0";
  if (name.starts_with('/')) return name;
  if (!runtime_dir || !runtime_dir->starts_with('/')) return std::nullopt;
  std::string path = *runtime_dir;
  if (!path.ends_with('/')) path += '/';
  return path + name;
}

DisplayChoice choose_display(DisplaySetting setting, const std::optional<std::string>& wayland_display,
                             const std::optional<std::string>& runtime_dir,
                             const std::function<bool(const std::string&)>& socket_exists) {
  if (setting == DisplaySetting::x11) return {};
  const auto socket = wayland_socket_path(wayland_display, runtime_dir);
  if (setting == DisplaySetting::wayland) {
    // Wayland chosen outright uses the socket path when one could be built, and the bare display
    // name otherwise.
    return {DisplayKind::wayland, socket.value_or(wayland_display.value_or("wayland-0"))};
  }
  // Otherwise Wayland is taken only when a display name is given and its socket exists; in every
  // other case the choice is the default one.
  if (wayland_display && socket && socket_exists(*socket)) return {DisplayKind::wayland, *socket};
  return {};
}

DisplayServer& display_server() { return *current().load(); }

void use_display(std::unique_ptr<DisplayServer> server) { delete current().exchange(server.release()); }

}  // namespace zd
