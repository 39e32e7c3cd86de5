#pragma once
// A helper program the daemon keeps between requests and talks to a line at
// a time: a request on its standard input, an answer on its standard output
// (the screen capture, the gamma ramps a compositor keeps only while their
// client stays). Its owner ends it; nothing of it outlives the owner.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace zd {

class LineHelper {
 public:
  LineHelper() = default;
  LineHelper(const LineHelper&) = delete;
  LineHelper& operator=(const LineHelper&) = delete;
  ~LineHelper() { end(); }

  // Starts `options` with its standard input and output (and, with
  // `errors_too`, its standard error) on pipes to this owner. `name` is what
  // errors call it ("the screen capture").
  Result<void> start(SpawnOptions options, std::string name, bool errors_too = false);
  bool running() const { return pid_ > 0; }

  // Whether it ended by itself; it is reaped then, and its wait status kept.
  bool ended_by_itself();

  Result<void> send(std::string_view line);

  // Its next line, within `deadline` ("The screen capture timed out after
  // 30 s" past it, of kind timed_out).
  // Nothing when it closed its output first.
  Result<std::optional<std::string>> read_line(std::chrono::steady_clock::time_point deadline,
                                               std::chrono::milliseconds limit);

  // Ends it: its input is closed, and a helper that does not end by itself
  // within `grace` is killed. Reaped either way; its wait status is kept.
  void end(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // The wait status of the helper that ended last, if it was learnt.
  std::optional<int> status() const { return status_; }

 private:
  pid_t pid_ = -1;
  UniqueFd requests_, answers_;
  std::string name_;
  std::string unread_;  // what it said beyond the last line read
  std::optional<int> status_;
};

}  // namespace zd
