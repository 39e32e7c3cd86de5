#include "command/app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/system.hpp"
#include "command/settings.hpp"

extern char** environ;

namespace zd {
namespace {

using namespace std::chrono_literals;

// The app may write this much before it has to wait for the next drain.
constexpr int pipe_bytes = 1 << 20;
// How long a stop waits for the app's processes to be gone.
constexpr auto stop_bound = 5s;

void set_variable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (auto& entry : env) {
    if (entry.starts_with(prefix)) {
      entry = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

// A descriptor that becomes readable when the process ends (Linux 5.3 and
// later); none on older kernels.
UniqueFd end_descriptor(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

}  // namespace

std::vector<std::string> app_environment(const data::App& app) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (auto vars = read_config<data::AppVars>(settings_file::app_vars)) {
    set_variable(env, "CAMERA", vars->camera);
    set_variable(env, "KIOSK_URL", vars->kiosk_url);
  }
  for (const auto& [name, value] : app.env) set_variable(env, name, value);
  return env;
}

AppProcess::AppProcess(pid_t pid, UniqueFd end_fd, UniqueFd output, UniqueFd null_out)
    : pid_(pid), end_fd_(std::move(end_fd)), output_(std::move(output)), null_out_(std::move(null_out)) {}

AppProcess::AppProcess(AppProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      end_fd_(std::move(other.end_fd_)),
      output_(std::move(other.output_)),
      null_out_(std::move(other.null_out_)) {}

AppProcess::~AppProcess() { stop(); }

Result<AppProcess> AppProcess::spawn(const data::App& app) {
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail(os_error_text(errno));
  ZD_TRY(output, make_pipe());
  SpawnOptions options;
  options.program = app.exe;
  options.search_path = true;
  options.args = app.args;
  options.env = app_environment(app);
  options.stdin_fd = null_fd.get();
  options.stdout_fd = output.write.get();
  options.stderr_fd = null_fd.get();
  options.new_process_group = true;
  ZD_TRY(pid, spawn_process(options));
  // A full pipe must never hold the app up for long, nor a read hold us.
  const int read_end = output.read.get();
  ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);
  ::fcntl(read_end, F_SETPIPE_SZ, pipe_bytes);
  return AppProcess(pid, end_descriptor(pid), std::move(output.read), std::move(null_fd));
}

void AppProcess::drain_output() {
  if (!output_) return;
  std::array<char, 65536> buf;
  while (true) {
    // From the pipe to the null device inside the kernel; a plain read when
    // the system cannot splice.
    ssize_t got = ::splice(output_.get(), nullptr, null_out_.get(), nullptr, pipe_bytes, SPLICE_F_NONBLOCK);
    if (got < 0 && errno != EAGAIN && errno != EINTR) got = ::read(output_.get(), buf.data(), buf.size());
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      output_.reset();  // the app closed its end
      return;
    }
    if (got < 0 && errno == EAGAIN) return;  // drained for now
  }
}

std::optional<int> AppProcess::poll_end() {
  if (pid_ < 0 || reaped_) return std::nullopt;
  auto status = try_wait_process(pid_);
  if (!status) {
    // It cannot be waited for (nothing else reaps our children): watched no
    // more, it is ended with the rest at the next start.
    log::error(log::target::command, "Error occuered while checking process status {}", status.error().message);
    reaped_ = true;
    end_fd_.reset();
    return std::nullopt;
  }
  if (*status) {
    reaped_ = true;
    end_fd_.reset();
  }
  return *status;
}

void AppProcess::stop() {
  if (pid_ < 0) return;
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    reap_killed(pid_);
    reaped_ = true;
  }
  // What left the group, or outlived the first process, goes too.
  end_leftovers(pid_, stop_bound);
  pid_ = -1;
  end_fd_.reset();
  output_.reset();
}

}  // namespace zd
