#include <cstdio>
#include <string_view>

#include "data/commands.hpp"
#include "main/startup.hpp"
#include "main/usage.hpp"

// With no arguments, runs the daemon and returns its exit status; with exactly one known option,
// prints the version, the command catalogue as JSON, or the usage, then returns 0.
int main(int argc, char** argv) {
  if (argc == 1) return zd::run_daemon();
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--version") {
    std::printf("zendrix_daemon %s\n", zd::daemon_version);
    return 0;
  }
  if (argc == 2 && arg == "--catalogue") {
    std::puts(zd::data::catalogue().dump(2).c_str());
    return 0;
  }
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(zd::usage_text().c_str(), stdout);
    return 0;
  }
  // Any other argument, or more than one, ends with status 2.
  std::fprintf(stderr, "zendrix_daemon: unknown argument '%s'\nusage: zendrix_daemon [--help | --version | --catalogue]\n", argv[1]);
  return 2;
}
