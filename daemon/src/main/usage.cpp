/*
 * Builds the --help text: a fixed description with a table of settings spliced into its
 * environment section. settings_text writes each known setting as a two-space indent, its name
 * padded to column 27, and its help lines aligned at that column, with the default in brackets.
 */
#include "main/usage.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "main/config.hpp"

namespace zd {
namespace {

// "  NAME   help [default]": the help's further lines under the first, the
// default on a line of its own when it does not fit.
std::string settings_text() {
  constexpr std::size_t column = 27;
  constexpr std::size_t width = 79;
  std::string out;
  for (const auto& s : known_settings()) {
    std::vector<std::string> lines;
    for (std::string_view help = s.help; !help.empty();) lines.emplace_back(text::next_line(help));
    if (!s.default_value.empty()) {
      const std::string mark = fmt::format("[{}]", s.default_value);
      // The default joins the last help line only when the result stays within 79 columns: a
      // 40-character line with "[10]" gives 27+40+1+4 = 72, which fits.
      if (column + lines.back().size() + 1 + mark.size() <= width) {
        lines.back() += " " + mark;
      } else {
        lines.push_back(mark);
      }
    }
    out += "  ";
    out += s.name;
    // A name longer than 24 characters leaves no room before the column, so its help starts on the
    // next line.
    if (2 + s.name.size() + 1 > column) {
      out += '\n';
      out.append(column, ' ');
    } else {
      // A 10-character name gets 15 spaces, so the help starts at column 27.
      out.append(column - 2 - s.name.size(), ' ');
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out.append(column, ' ');
      out += lines[i];
      out += '\n';
    }
  }
  return out;
}

}  // namespace

std::string usage_text() {
  // The first placeholder takes the version, the second the settings table, whose lines each end
  // with a newline so that the DISPLAY line starts on its own.
  return fmt::format(R"(zendrix_daemon {} - device agent for kiosk and signage screens on Linux/X11

usage: zendrix_daemon [--help | --version | --catalogue]

Run without arguments, it keeps a WebSocket link to the management server,
carries out its commands and reports the device's state, until it is killed.
Settings are read from the environment, and from a .env file in the working
directory or one of its parents (variables already set win). The working
directory holds the saved settings. --catalogue prints every command the
server can send, with the shape of its parameters, as JSON.

Environment:
{}  DISPLAY, XAUTHORITY      the X display the tools act on
  NOTIFY_SOCKET, WATCHDOG_USEC, JOURNAL_STREAM
                           set by systemd: readiness, watchdog, journal

SIGTERM, SIGHUP and SIGINT stop the app and everything it started, then end
the daemon.

Exit status: 0 after SIGTERM, SIGHUP or SIGINT; 1 when another daemon runs in
the working directory or the run-time cannot be built; 2 for a bad argument;
70 when a task that must run for ever ended (the service manager starts it
again).
)",
                     daemon_version, settings_text());
}

}  // namespace zd
