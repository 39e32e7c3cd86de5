#include "main/usage.hpp"

#include <fmt/format.h>

namespace zd {

std::string usage_text() {
  return fmt::format(R"(zendrix_daemon {} - device agent for kiosk and signage screens on Linux/X11

usage: zendrix_daemon [--help | --version | --catalogue]

Run without arguments, it keeps a WebSocket link to the management server,
carries out its commands and reports the device's state, until it is killed.
Settings are read from the environment, and from a .env file in the working
directory or one of its parents (variables already set win). The working
directory holds the saved settings. --catalogue prints every command the
server can send, with the shape of its parameters, as JSON.

Environment:
  ZENDRIK_SERVER           server base URL (https gives a wss link)
                           [https://manage.zendrix.io]
  ZENDRIK_CA_FILE          PEM file of extra roots to trust, for the link and
                           the screenshot upload
  ZENDRIK_CLIENT_CERT      PEM certificate (chain) the device presents
  ZENDRIK_CLIENT_KEY       PEM key of that certificate
  ZENDRIK_LOG              log filter: a level (error, warn, info, debug,
                           trace, off) and/or target=level pairs [info]
  ZENDRIK_LOG_STYLE        auto, always or never: colour on a terminal [auto]
  ZENDRIK_SCRIPT_TIMEOUT   seconds a display tool may take [30]
  ZENDRIK_APP_RESTART      never, on-failure or always: start the app again
                           when it ends by itself [never]
  ZENDRIK_DISPLAY_HEAL     off or on: apply the saved rotation, gamma and touch
                           calibration again when the screen comes back [off]
  ZENDRIK_SCREEN_WATCH     off, or seconds between samples of the screen for
                           the state report's "screen" member [off]
  ZENDRIK_SCREEN_BLACK_RESTART
                           seconds of a black screen after which the app is
                           started again (with ZENDRIK_SCREEN_WATCH) [unset]
  DISPLAY, XAUTHORITY      the X display the tools act on
  NOTIFY_SOCKET, WATCHDOG_USEC, JOURNAL_STREAM
                           set by systemd: readiness, watchdog, journal

Exit status: 0 never in practice; 1 when another daemon runs in the working
directory or the run-time cannot be built; 2 for a bad argument; 70 when a
task that must run for ever ended (the service manager starts it again).
)",
                     daemon_version);
}

}  // namespace zd
