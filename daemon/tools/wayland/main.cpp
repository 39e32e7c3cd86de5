// zendrix-wayland: the daemon's hands on a wlroots Wayland compositor (sway,
// labwc, cage, Wayfire), in a process of its own so that nothing of the
// compositor's can reach the daemon. It speaks the standard wlroots
// protocols through libwayland-client, on the display WAYLAND_DISPLAY names
// (a name under XDG_RUNTIME_DIR, or an absolute path).
//
//   zendrix-wayland outputs               one line per output: NAME TRANSFORM WIDTH HEIGHT
//   zendrix-wayland capture FILE          the first output as JPEG (a quarter of
//                                         its size, quality 30, turned as shown)
//   zendrix-wayland capture --serve IDLE  the same for each path read from
//                                         standard input, answering "ok" or
//                                         "error WHY" a line each; ends after
//                                         IDLE seconds without one
//   zendrix-wayland sample COLUMNS ROWS   the width and height shown, then the
//                                         colours (RRGGBB) of a grid of points
//   zendrix-wayland gamma R G B           sets the gamma ramps of every output
//                                         and holds them: "ok" once set, then
//                                         until standard input closes
//   zendrix-wayland power [on|off]        switches every output's power, or
//                                         prints the first output's ("on", "off")
//
// Exit status 1 with a message on standard error when the display cannot be
// reached or a request fails, 3 when the compositor lacks what is asked, 2
// for a wrong command line.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client.hpp"

namespace {

int run(int argc, char** argv) {
  using namespace zdw;
  const std::string what = argc > 1 ? argv[1] : "";
  const std::string second = argc > 2 ? argv[2] : "";
  Globals g;
  if (what == "outputs" && argc == 2) {
    connect(g);
    for (const auto& o : g.outputs) std::printf("%s %d %d %d\n", o.name.c_str(), o.transform, o.width, o.height);
    return 0;
  }
  if (what == "capture" && argc == 4 && second == "--serve") {
    connect(g);
    return serve_captures(g, std::max(1, std::atoi(argv[3])));
  }
  if (what == "capture" && argc == 3) {
    connect(g);
    write_jpeg(quarter(capture(g, g.outputs.front())), second);
    return 0;
  }
  if (what == "sample" && argc == 4) {
    const int columns = std::atoi(argv[2]), rows = std::atoi(argv[3]);
    if (columns < 1 || rows < 1 || columns > 64 || rows > 64) throw Failure("usage: sample COLUMNS ROWS (1 to 64 each)");
    connect(g);
    std::fputs(sample_text(capture(g, g.outputs.front()), columns, rows).c_str(), stdout);
    return 0;
  }
  if (what == "gamma" && argc == 5) {
    double channels[3];
    for (int i = 0; i < 3; ++i) {
      channels[i] = std::atof(argv[2 + i]);
      if (!(channels[i] >= 0.1 && channels[i] <= 10.0)) throw Failure("gamma values must be between 0.1 and 10");
    }
    connect(g);
    return hold_gamma(g, channels);
  }
  if (what == "power" && (argc == 2 || (argc == 3 && (second == "on" || second == "off")))) {
    connect(g);
    return power(g, argc == 3 ? argv[2] : nullptr);
  }
  std::fprintf(stderr,
               "usage: zendrix-wayland outputs | capture FILE | capture --serve IDLE | sample COLUMNS ROWS |\n"
               "       gamma R G B | power [on|off]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const zdw::Unsupported& failure) {
    std::fprintf(stderr, "zendrix-wayland: %s\n", failure.what());
    return 3;
  } catch (const zdw::Failure& failure) {
    std::fprintf(stderr, "zendrix-wayland: %s\n", failure.what());
    return 1;
  }
}
