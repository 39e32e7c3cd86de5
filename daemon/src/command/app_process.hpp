#pragma once
// One started app: its first process, which leads a process group of its
// own, the read end of its standard output, and a descriptor to wait on.
// No shell is involved: the executable gets its argument list as it is.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "data/commands.hpp"

namespace zd {

// The app's environment: the daemon's own, then CAMERA and KIOSK_URL from
// app-vars.json when it holds a record, then the app's own `env` (which wins).
std::vector<std::string> app_environment(const data::App& app);
// The same with `vars` in place of the file's.
std::vector<std::string> app_environment(const data::App& app, const std::optional<data::AppVars>& vars);

// Whether the system would run `program` (a path) at all, as far as its
// first bytes tell: a program image, or a script whose #! line names an
// interpreter that exists and can be run. Formats the system was taught
// besides (binfmt_misc) are left to it.
Result<void> check_program_format(const std::string& program);

// Whether arguments and environment fit what the system passes to a
// program: each text at most 128 KiB, all together within ARG_MAX. `what`
// names the texts in the error ("the arguments and environment").
Result<void> check_exec_size(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The most one argument or environment entry may hold, its NUL included.
inline constexpr std::size_t max_exec_string_bytes = 32 * 4096;

class AppProcess {
 public:
  // Starts the app in the daemon's working directory, standard input and
  // error on the null device, standard output into a pipe of ours.
  static Result<AppProcess> spawn(const data::App& app);

  AppProcess(AppProcess&& other) noexcept;
  AppProcess& operator=(AppProcess&&) = delete;
  ~AppProcess();  // stops the app (see stop)

  pid_t pid() const { return pid_; }
  // Readable once the first process has ended; -1 when the kernel offers no
  // such descriptor (then poll now and then).
  int end_fd() const { return end_fd_.get(); }
  // Readable when the app wrote something; -1 once the app closed it.
  int output_fd() const { return output_.get(); }

  // Throws away what the app wrote so far, without copying it (an app that
  // writes without pause never has to wait for us).
  void drain_output();

  // The first process's wait status once it has ended (it is reaped then);
  // nothing while it runs.
  std::optional<int> poll_end();

  // Ends the app: its process group, and every process it started that left
  // the group (adopted by the daemon once their parents ended). Returns once
  // they are gone, or after a few seconds for a process stuck in the kernel,
  // which is reaped later.
  void stop();

 private:
  AppProcess(pid_t pid, UniqueFd end_fd, UniqueFd output, UniqueFd null_out);

  pid_t pid_ = -1;  // -1 once stopped (or moved from)
  bool reaped_ = false;
  UniqueFd end_fd_;
  UniqueFd output_;
  UniqueFd null_out_;  // where its output goes
};

}  // namespace zd
