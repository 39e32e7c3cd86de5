#include "command/x_display.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "base/log.hpp"
#include "base/text.hpp"

namespace zd {
namespace {

std::atomic<bool> reachable{true};

std::string& display() {
  static std::string name = "(DISPLAY not set)";
  return name;
}
const std::string& display_name() { return display(); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void note(std::string_view tool, const Result<ShellOutput>& run) {
  if (!run) return;  // the runner's own trouble says nothing about the display
  if (cannot_open_display(run->stderr_text)) {
    if (reachable.exchange(false)) {
      std::string_view rest = run->stderr_text;
      log::warn(log::target::command, "Cannot open the X display {} ({}: {})", display_name(), tool,
                text::trim(text::next_line(rest)));
    }
  } else if (run->exit_code == 0 && !reachable.exchange(true)) {
    log::info(log::target::command, "The X display {} can be opened again", display_name());
  }
}

}  // namespace

void set_x_display_name(std::string name) { display() = std::move(name); }

bool cannot_open_display(std::string_view stderr_text) {
  const std::string text = lower(stderr_text);
  for (std::string_view words : {"can't open display", "unable to open display", "unable to connect to x server",
                                 "unable to open x server"}) {
    if (text.find(words) != std::string::npos) return true;
  }
  return false;
}

Result<ShellOutput> run_x_tool(std::string_view tool, std::string_view script, TimeLimit limit) {
  auto run = run_shell(script, limit);
  note(tool, run);
  return run;
}

Result<std::string> run_x_strict(std::string_view tool, std::string_view script, TimeLimit limit) {
  return strict(run_x_tool(tool, script, limit));
}

}  // namespace zd
