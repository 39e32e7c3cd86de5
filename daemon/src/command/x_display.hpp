#pragma once
// Scripts of the X tools (xrandr, xinput, xgamma, import, xdotool). Besides
// running them, this notices when the X display cannot be opened at all: one
// warn line when it becomes unreachable and one info line when a tool can
// use it again, never a line per run.

#include <string>
#include <string_view>

#include "base/shell.hpp"

namespace zd {

// run_shell for a script of the X tool `tool`.
Result<ShellOutput> run_x_tool(std::string_view tool, std::string_view script,
                               TimeLimit limit = default_script_limit());

// run_strict for a script of the X tool `tool`.
Result<std::string> run_x_strict(std::string_view tool, std::string_view script,
                                 TimeLimit limit = default_script_limit());

// The display the tools use (DISPLAY), as the lines above name it. Set once
// at start.
void set_x_display_name(std::string name);

// Whether a tool's standard error says that the display could not be opened
// (each tool words it its own way). Pure.
bool cannot_open_display(std::string_view stderr_text);

}  // namespace zd
