// The connection to the compositor and the outputs it shows.

#include "client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocols.hpp"

namespace zdw {
namespace {

// A compositor with more outputs than this is not a kiosk.
constexpr std::size_t most_outputs = 64;

// The compositor sends geometry once per bound output; only the transform is kept, and data is the
// Output given to wl_output_add_listener in on_global.
void on_geometry(void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                 int32_t transform) {
  static_cast<Output*>(data)->transform = transform;
}
void on_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  // Modes not flagged current are ignored, so an output listing 1920x1080 (current) and 1280x720
  // keeps 1920x1080 whatever order they arrive in.
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    static_cast<Output*>(data)->width = width;
    static_cast<Output*>(data)->height = height;
  }
}
// Every slot of the listener needs a function, because the library calls the one matching each
// event it receives.
void on_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, int32_t) {}
// Sent only from wl_output version 4, and it replaces the placeholder name set in on_global.
void on_name(void* data, wl_output*, const char* name) { static_cast<Output*>(data)->name = name; }
void on_description(void*, wl_output*, const char*) {}
// The field order must match wl_output's event order: geometry, mode, done, scale, name,
// description.
const wl_output_listener output_listener = {on_geometry, on_mode, on_done, on_scale, on_name, on_description};

// The first shm, screencopy, gamma and power globals are bound and later ones ignored; outputs
// past most_outputs are skipped, so the vector never outgrows its reservation.
void on_global(void* data, wl_registry* registry, uint32_t id, const char* interface, uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  const std::string name = interface;
  auto bind = [&](const wl_interface* what, uint32_t most) {
    // Binds at the lower of the compositor's version and the helper's, e.g. screencopy offered at
    // 2 binds at 2.
    return static_cast<wl_proxy*>(wl_registry_bind(registry, id, what, std::min(version, most)));
  };
  if (name == wl_shm_interface.name && !g->shm) {
    g->shm = static_cast<wl_shm*>(wl_registry_bind(registry, id, &wl_shm_interface, 1));
  } else if (name == wl_output_interface.name && g->outputs.size() < most_outputs) {
    Output& o = g->outputs.emplace_back();
    o.proxy = static_cast<wl_output*>(wl_registry_bind(registry, id, &wl_output_interface, std::min(version, 4u)));
    // Counted after emplace_back, so the first output is "output-1".
    o.name = "output-" + std::to_string(g->outputs.size());  // until version 4 gives it its name
    wl_output_add_listener(o.proxy, &output_listener, &o);
  } else if (name == screencopy_manager.name && !g->screencopy) {
    g->screencopy = bind(&screencopy_manager, 3);
  } else if (name == gamma_manager.name && !g->gamma) {
    g->gamma = bind(&gamma_manager, 1);
  } else if (name == power_manager.name && !g->power) {
    g->power = bind(&power_manager, 1);
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

}  // namespace

Globals::~Globals() {
  if (display) wl_display_disconnect(display);
}

void connect(Globals& g) {
  // Reserving first keeps each &o handed to the listener valid while outputs are added.
  g.outputs.reserve(most_outputs);
  g.display = wl_display_connect(nullptr);
  if (!g.display) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    throw Failure(std::string("cannot reach the Wayland display ") + (name ? name : "wayland-0") + ": " +
                  std::strerror(errno));
  }
  g.registry = wl_display_get_registry(g.display);
  wl_registry_add_listener(g.registry, &registry_listener, &g);
  // The globals, then what each output says of itself.
  roundtrip(g);
  roundtrip(g);
  // Commands use outputs.front(), so an empty list stops here.
  if (g.outputs.empty()) throw Failure("the compositor shows no output");
}

void roundtrip(Globals& g) {
  if (wl_display_roundtrip(g.display) < 0) throw Failure("the compositor refused a request or went away");
}

}  // namespace zdw
