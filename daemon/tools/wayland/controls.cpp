// Gamma ramps and output power: the two controls a client holds on an
// output (gamma lasts only while the client that set it stays connected).

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client.hpp"
#include "protocols.hpp"

namespace zdw {
namespace {

struct GammaState {
  uint32_t size = 0;
  bool failed = false;
};
void on_gamma_size(void* data, wl_proxy*, uint32_t size) { static_cast<GammaState*>(data)->size = size; }
void on_gamma_failed(void* data, wl_proxy*) { static_cast<GammaState*>(data)->failed = true; }
struct GammaListener {
  void (*size)(void*, wl_proxy*, uint32_t);
  void (*failed)(void*, wl_proxy*);
};
const GammaListener gamma_listener = {on_gamma_size, on_gamma_failed};

// The three ramps of `size` steps in a file to hand over, as xgamma makes
// them: each step raised to 1/gamma.
int ramps_file(uint32_t size, const double channels[3]) {
  const std::size_t bytes = static_cast<std::size_t>(size) * 3 * sizeof(uint16_t);
  const int fd = ::memfd_create("zendrix-gamma", MFD_CLOEXEC);
  if (fd < 0) throw Failure("no memory for the gamma ramps");
  void* mapped = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0
                     ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
  if (mapped == MAP_FAILED) {
    ::close(fd);
    throw Failure("no memory for the gamma ramps");
  }
  auto* ramps = static_cast<uint16_t*>(mapped);
  for (int c = 0; c < 3; ++c) {
    for (uint32_t k = 0; k < size; ++k) {
      const double x = size > 1 ? static_cast<double>(k) / (size - 1) : 1.0;
      ramps[c * size + k] = static_cast<uint16_t>(std::lround(65535.0 * std::pow(x, 1.0 / channels[c])));
    }
  }
  ::munmap(mapped, bytes);
  return fd;
}

struct PowerState {
  int mode = -1;
  bool failed = false;
};
void on_power_mode(void* data, wl_proxy*, uint32_t mode) { static_cast<PowerState*>(data)->mode = static_cast<int>(mode); }
void on_power_failed(void* data, wl_proxy*) { static_cast<PowerState*>(data)->failed = true; }
struct PowerListener {
  void (*mode)(void*, wl_proxy*, uint32_t);
  void (*failed)(void*, wl_proxy*);
};
const PowerListener power_listener = {on_power_mode, on_power_failed};

// One control of `manager`'s (its request 0 takes a new id and an output)
// for each output, each told to `listener` with its state in `states`.
template <class State, class Listener>
std::vector<wl_proxy*> control_each_output(Globals& g, wl_proxy* manager, const wl_interface& control,
                                           const Listener& listener, std::vector<State>& states) {
  states.assign(g.outputs.size(), State{});
  std::vector<wl_proxy*> controls;
  for (std::size_t i = 0; i < g.outputs.size(); ++i) {
    auto* proxy = wl_proxy_marshal_flags(manager, 0, &control, 1, 0, nullptr, g.outputs[i].proxy);
    listen(proxy, listener, &states[i]);
    controls.push_back(proxy);
  }
  roundtrip(g);
  return controls;
}

}  // namespace

int hold_gamma(Globals& g, const double channels[3]) {
  if (!g.gamma) throw Unsupported("the compositor offers no gamma control (zwlr_gamma_control_manager_v1)");
  std::vector<GammaState> states;
  const auto controls = control_each_output(g, g.gamma, gamma_control, gamma_listener, states);
  bool asked = false;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    // A ramp of more than 64 Ki steps is no display's.
    if (states[i].failed || states[i].size == 0 || states[i].size > 65536) continue;
    const int fd = ramps_file(states[i].size, channels);
    wl_proxy_marshal_flags(controls[i], 0, nullptr, 1, 0, fd);
    ::close(fd);
    asked = true;
  }
  roundtrip(g);
  std::size_t set = 0;
  for (const auto& s : states) set += !s.failed && s.size > 0 && s.size <= 65536;
  if (!asked || set == 0) throw Unsupported("no output of the compositor accepts gamma ramps");
  std::printf("ok\n");
  std::fflush(stdout);
  // Held for as long as the daemon keeps this process: until its end of
  // standard input closes (the daemon ended, or sets another gamma).
  pollfd fds[2] = {{0, POLLIN, 0}, {wl_display_get_fd(g.display), POLLIN, 0}};
  while (true) {
    wl_display_flush(g.display);
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 0;
    if (fds[0].revents) {
      char c;
      if (::read(0, &c, 1) <= 0) return 0;
    }
    if (fds[1].revents && wl_display_dispatch(g.display) < 0) return 1;
  }
}

int power(Globals& g, const char* wanted) {
  if (!g.power) throw Unsupported("the compositor offers no output power management (zwlr_output_power_manager_v1)");
  std::vector<PowerState> states;
  const auto controls = control_each_output(g, g.power, output_power, power_listener, states);
  if (!wanted) {
    const int mode = states.front().mode;
    std::printf("%s\n", mode == 1 ? "on" : mode == 0 ? "off" : "unknown");
    return 0;
  }
  const int mode = std::strcmp(wanted, "on") == 0 ? 1 : 0;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (!states[i].failed) wl_proxy_marshal_flags(controls[i], 0, nullptr, 1, 0, static_cast<uint32_t>(mode));
  }
  roundtrip(g);
  // The compositor says the mode it took; one that could not commit it
  // (sway's headless outputs) keeps the old one without a word.
  for (const auto& s : states) {
    if (s.failed) throw Unsupported("the compositor cannot switch an output's power");
  }
  roundtrip(g);
  bool switched = true;
  for (const auto& s : states) switched = switched && s.mode == mode;
  if (!switched) {
    // Asked back to the mode each kept: a compositor that could not commit
    // the switch (sway's headless outputs) would otherwise hold it pending
    // and fail every later change of the output without a word.
    for (std::size_t i = 0; i < controls.size(); ++i) {
      if (!states[i].failed && states[i].mode >= 0 && states[i].mode != mode) {
        wl_proxy_marshal_flags(controls[i], 0, nullptr, 1, 0, static_cast<uint32_t>(states[i].mode));
      }
    }
    roundtrip(g);
    throw Unsupported("the compositor did not switch the output's power");
  }
  return 0;
}

}  // namespace zdw
