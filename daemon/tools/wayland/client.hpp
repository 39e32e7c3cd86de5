#pragma once
// The Wayland helper's connection to the compositor: the globals it binds,
// the outputs it sees, and what each of its commands does with them.

#include <wayland-client.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zdw {

// What the helper cannot do, said on standard error (or, while it serves
// captures, as the answer) in these words.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The compositor lacks what is asked (exit status 3).
struct Unsupported : Failure {
  using Failure::Failure;
};

struct Output {
  wl_output* proxy = nullptr;
  std::string name;
  int32_t transform = 0;          // wl_output.transform: 0 normal, 1 90, 2 180, 3 270, 4-7 flipped
  int32_t width = 0, height = 0;  // the current mode, in pixels
};

struct Globals {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  wl_proxy* screencopy = nullptr;
  wl_proxy* gamma = nullptr;
  wl_proxy* power = nullptr;
  std::vector<Output> outputs;  // reserved up front: listeners hold their address

  Globals() = default;
  Globals(const Globals&) = delete;
  Globals& operator=(const Globals&) = delete;
  ~Globals();
};

// Connects to the display WAYLAND_DISPLAY names and learns its globals and
// outputs; a Failure when there is none or it has no output.
void connect(Globals& g);
// One round trip; a Failure when the compositor went away.
void roundtrip(Globals& g);

// A copy of an output's pixels as the compositor keeps them (unturned), in
// shared memory it owns.
struct SharedBuffer;
struct SharedBufferEnd {
  void operator()(SharedBuffer* buffer) const;
};
struct Capture {
  std::unique_ptr<SharedBuffer, SharedBufferEnd> shared;
  const uint8_t* pixels = nullptr;
  int width = 0, height = 0, stride = 0;
  bool blue_first = true;  // XRGB in memory as B, G, R, X
  bool y_invert = false;
  int32_t transform = 0;  // the output's, to turn the picture as shown
};
Capture capture(Globals& g, const Output& output);

// A picture in red, green and blue.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};
// The picture shown, at a quarter of its size (each point the mean of a 4x4
// square), turned as the output shows it.
Picture quarter(const Capture& capture);
// JPEG quality 30, written whole to `path`.
void write_jpeg(const Picture& picture, const std::string& path);
// Captures for each path read on standard input, a line each, until it
// closes or `idle_seconds` pass without one.
int serve_captures(Globals& g, int idle_seconds);
// The size shown on a line, then the colours (RRGGBB) of COLUMNS x ROWS
// points of the picture shown.
std::string sample_text(const Capture& capture, int columns, int rows);

// Gamma ramps on every output, held until standard input closes.
int hold_gamma(Globals& g, const double channels[3]);
// Switches every output's power (`wanted` "on" or "off"), or prints the first
// output's when `wanted` is null.
int power(Globals& g, const char* wanted);

// Listeners for proxies of the hand-written interfaces.
template <typename Listener>
void listen(wl_proxy* proxy, const Listener& listener, void* data) {
  wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener)), data);
}

}  // namespace zdw
