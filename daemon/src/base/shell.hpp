#pragma once
// The shell runner: device work is done by short scripts for `sh`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zd {

struct ShellOutput {
  int exit_code = 0;        // -1 when a signal ended the shell
  std::string stdout_text;  // UTF-8, invalid sequences as U+FFFD
  std::string stderr_text;
};

using TimeLimit = std::chrono::milliseconds;

// The limit of a script that does not name one: 30 s unless set otherwise
// at start (ZENDRIK_SCRIPT_TIMEOUT). A hung X server must not hold the
// dispatch, the start-up or a job for ever.
TimeLimit default_script_limit();
void set_default_script_limit(TimeLimit limit);

// Runs `script` under sh in the daemon's working directory, with its
// environment and standard input, capturing both output streams at once.
// The script leads a process group of its own; when it runs longer than
// `limit`, the whole group is killed and the run fails with
// "Timed out after N s". Otherwise an error only when the script could not
// be run at all. With `input`, the script reads those bytes on its standard
// input instead of the daemon's.
Result<ShellOutput> run_shell(std::string_view script, TimeLimit limit = default_script_limit());

// The same with more said about the run.
struct ShellRun {
  TimeLimit limit = default_script_limit();
  // Bytes for the script's standard input, instead of the daemon's.
  std::optional<std::string_view> input;
  // A script whose standard output grows beyond this many bytes is killed
  // the way a late one is, and the run fails with "The output is larger than
  // N bytes".
  std::size_t max_output = SIZE_MAX;
  // Changes to the environment the script inherits: "NAME=value" sets, a
  // bare "NAME" removes. (Unlike the script's text, an environment is not
  // shown to other users of the machine.)
  std::vector<std::string> env;
};
Result<ShellOutput> run_shell(std::string_view script, const ShellRun& how);

// The handlers' way of running a script: the runner's error, or the script's
// standard error exactly as captured when it exits with a code other than 0;
// otherwise its standard output.
Result<std::string> run_strict(std::string_view script, TimeLimit limit = default_script_limit());

// The same judgement of a run made otherwise.
Result<std::string> strict(Result<ShellOutput> run);

// `text` as one shell word: in single quotes, a quote inside as '\''.
// A text holding a NUL byte cannot reach a program unchanged and is refused.
Result<std::string> shell_quote(std::string_view text);

// `text` split at white space, each piece quoted as one shell word, the
// words joined by single spaces ("" for a text of only white space).
Result<std::string> shell_quote_words(std::string_view text);

}  // namespace zd
