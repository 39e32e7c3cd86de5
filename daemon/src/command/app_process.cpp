#include "command/app_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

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

// Whether the system was taught other program formats (binfmt_misc): then a
// file that is neither may still be runnable.
bool other_formats_known() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/sys/fs/binfmt_misc", ec)) {
    const auto name = entry.path().filename();
    if (name != "register" && name != "status") return true;
  }
  return false;
}

}  // namespace

Result<void> check_program_format(const std::string& program) {
  const UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {};  // not readable here (execute-only): the system will tell
  std::array<char, 256> head{};
  ssize_t got;
  do {
    got = ::read(fd.get(), head.data(), head.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return {};
  const std::string_view start(head.data(), static_cast<std::size_t>(got));
  if (start.starts_with("\x7f" "ELF")) return {};
  if (start.starts_with("#!")) {
    std::string_view line = start.substr(2, start.find('\n') - 2);
    const auto begin = line.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return fail("Executable cannot be run: its #! line names no interpreter");
    line.remove_prefix(begin);
    const std::string interpreter(line.substr(0, line.find_first_of(" \t\r")));
    struct stat st {};
    if (::stat(interpreter.c_str(), &st) != 0) {
      return fail("Executable cannot be run: its interpreter " + interpreter + " does not exist");
    }
    if (S_ISDIR(st.st_mode) || ::access(interpreter.c_str(), X_OK) != 0) {
      return fail("Executable cannot be run: its interpreter " + interpreter + " cannot be run");
    }
    return {};
  }
  if (other_formats_known()) return {};
  return fail("Executable cannot be run: it is neither a program nor a script with a #! line");
}

Result<void> check_exec_size(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::size_t total = 0;
  for (const auto* texts : {&argv, &env}) {
    for (const auto& text : *texts) {
      if (text.size() + 1 > max_exec_string_bytes) {
        const bool variable = texts == &env;
        const std::string name = variable ? text.substr(0, text.find('=')) : std::string();
        return fail(fmt::format("{} of {} bytes is more than a program can be given ({} bytes)",
                                variable ? "The environment variable " + name : std::string("An argument"),
                                text.size(), max_exec_string_bytes - 1));
      }
      total += text.size() + 1 + sizeof(char*);
    }
    total += sizeof(char*);  // the list's end
  }
  // The system's limit follows the daemon's stack limit, which it never
  // changes: read once.
  static const long limit = ::sysconf(_SC_ARG_MAX);
  if (limit > 0 && total > static_cast<std::size_t>(limit)) {
    return fail(fmt::format("The arguments and environment take {} bytes, more than the system's limit of {}", total,
                            limit));
  }
  return {};
}

std::vector<std::string> app_environment(const data::App& app, const std::optional<data::AppVars>& vars) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (vars) {
    set_variable(env, "CAMERA", vars->camera);
    set_variable(env, "KIOSK_URL", vars->kiosk_url);
  }
  for (const auto& [name, value] : app.env) set_variable(env, name, value);
  return env;
}

std::vector<std::string> app_environment(const data::App& app) {
  return app_environment(app, read_config<data::AppVars>(settings_file::app_vars));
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
