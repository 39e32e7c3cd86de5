/*
 * Runs a script under `sh -c` and collects its output. run_shell makes the pipes, spawns the shell
 * as the leader of a new process group and closes the daemon's copies of the child's ends.
 * exchange then polls standard output and standard error, and feeds any input, until both outputs
 * close, the deadline passes or standard output exceeds its bound. A late or oversized run has its
 * whole group killed and reaped; otherwise wait_process supplies the exit status and the bytes
 * become lossy UTF-8. strict turns a nonzero exit into a failure carrying standard error, and
 * shell_quote wraps text as one single-quoted word.
 */
#include "base/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <cerrno>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace zd {
namespace {

using Clock = std::chrono::steady_clock;

// done: both outputs closed or poll failed; late: the deadline passed; too_much: standard output
// went past max_output.
enum class Exchanged { done, late, too_much };

// Feeds `input` to the script's standard input (when there is one) and reads
// both output pipes until they are closed, the deadline passes or the
// standard output grows beyond `max_output`.
Exchanged exchange(UniqueFd& in, std::string_view input, UniqueFd& out, UniqueFd& err, std::string& out_bytes,
                   std::string& err_bytes, Clock::time_point deadline, std::size_t max_output) {
  // One 64 KiB buffer serves every read and also caps each write.
  std::array<char, 65536> buf;
  // The loop ends only when both output ends have closed; the input end may still be open, and the
  // caller closes it.
  while (out || err) {
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    // Rounding up keeps a deadline 0.4 ms away as a 1 ms wait instead of reporting the run late at
    // once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Exchanged::late;
    // Caps the wait at 2^30 ms so a very large limit cannot overflow the int that poll takes.
    const int timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    const int n = ::poll(fds, 3, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Reporting done sends run_shell to wait_process without killing, so a failed poll counts as
      // a finished exchange.
      return Exchanged::done;  // cannot wait any more; what was read stays
    }
    if (n == 0) continue;  // the deadline is checked at the top
    UniqueFd* ends[2] = {&out, &err};
    std::string* sinks[2] = {&out_bytes, &err_bytes};
    for (int i = 0; i < 2; ++i) {
      // revents also reports hang-up and errors, so a closed writer leads to a read of 0 that
      // closes the end.
      if (!*ends[i] || fds[i].revents == 0) continue;
      const ssize_t got = ::read(ends[i]->get(), buf.data(), buf.size());
      if (got > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
        // Only standard output is bounded: with max_output 100, a 150-byte total ends the run as
        // too_much even if the script was about to exit.
        if (i == 0 && out_bytes.size() > max_output) return Exchanged::too_much;
      } else if (got == 0 || errno != EINTR) {
        // End of file, or a read error other than EINTR, closes this end; EINTR leaves it for the
        // next poll.
        ends[i]->reset();
      }
    }
    if (in && fds[2].revents != 0) {
      // The pipe is non-blocking; a script that stops reading (EPIPE) just
      // gets no more.
      const ssize_t put = ::write(in.get(), input.data(), std::min<std::size_t>(input.size(), buf.size()));
      if (put > 0) input.remove_prefix(static_cast<std::size_t>(put));
      // Closing the input once it is all written gives the script end of file; EAGAIN only means
      // the pipe is full for now.
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) in.reset();
    }
  }
  return Exchanged::done;
}

// Writing to a pipe whose reader is gone raises SIGPIPE; the daemon ignores
// it, and this keeps a caller that does not (a test) alive too.
class PipeSignalBlocked {
 public:
  // Blocks SIGPIPE in the calling thread only, saving that thread's earlier mask.
  PipeSignalBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved_);
  }
  // A SIGPIPE raised while blocked stays pending; when the thread did not block it before, it is
  // taken here with a zero wait so that restoring the mask does not deliver it.
  ~PipeSignalBlocked() {
    sigset_t pipe, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&saved_, SIGPIPE) != 1) {
      const timespec now{0, 0};
      (void)sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  // A copy would restore the saved mask twice.
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

 private:
  sigset_t saved_;
};


// The daemon's environment with `changes` made ("NAME=value" sets, "NAME"
// removes).
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    const auto eq = change.find('=');
    // The prefix keeps its "=" so that "PATH" removes PATH but not PATHEXT; "PATH=/x" removes the
    // old PATH entry and appends the new one, while a bare "PATH" only removes.
    const std::string prefix = change.substr(0, eq) + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

}  // namespace

namespace {
// Kept as a raw count in an atomic because other threads read the limit; it starts at 30 s.
std::atomic<TimeLimit::rep> default_limit{std::chrono::duration_cast<TimeLimit>(std::chrono::seconds(30)).count()};
}  // namespace

TimeLimit default_script_limit() { return TimeLimit(default_limit.load()); }
void set_default_script_limit(TimeLimit limit) { default_limit.store(limit.count()); }

Result<ShellOutput> run_shell(std::string_view script, TimeLimit limit) {
  ShellRun how;
  how.limit = limit;
  return run_shell(script, how);
}

Result<ShellOutput> run_shell(std::string_view script, const ShellRun& how) {
  const auto& input = how.input;
  // An argument string ends at its first NUL, so the shell would run only part of the script.
  if (script.find('\0') != std::string_view::npos) return fail("the script holds a NUL byte");
  ZD_TRY(out_pipe, make_pipe());
  ZD_TRY(err_pipe, make_pipe());
  Pipe in_pipe;
  // Without input, in_pipe stays empty and the script keeps the daemon's standard input. With
  // input, the write end becomes non-blocking below so a full pipe never stalls the poll loop.
  if (input) {
    ZD_TRY(made, make_pipe());
    in_pipe = std::move(made);
    ::fcntl(in_pipe.write.get(), F_SETFL, O_NONBLOCK);
  }

  SpawnOptions options;
  options.program = "sh";
  options.search_path = true;
  options.args = {"-c", std::string(script)};
  options.stdout_fd = out_pipe.write.get();
  options.stderr_fd = err_pipe.write.get();
  if (input) options.stdin_fd = in_pipe.read.get();
  if (!how.env.empty()) options.env = environment_with(how.env);
  // A group of its own lets kill(-pid) reach everything the script started.
  options.new_process_group = true;
  auto pid = spawn_process(options);
  // The daemon must drop its copies of the write ends, or the read ends never see end of file and
  // exchange would run to the deadline; this is done before pid is checked, so a failed spawn
  // closes them too.
  out_pipe.write.reset();
  err_pipe.write.reset();
  in_pipe.read.reset();
  if (!pid) return fail(pid.error());
  UniqueFd& out_r = out_pipe.read;
  UniqueFd& err_r = err_pipe.read;

  std::string out_bytes, err_bytes;
  Exchanged how_it_went = Exchanged::done;
  {
    // Covers the exchange and the closing of the input, the only writes to the script's pipe.
    const PipeSignalBlocked quiet;
    how_it_went = exchange(in_pipe.write, input.value_or(std::string_view{}), out_r, err_r, out_bytes, err_bytes,
                           Clock::now() + how.limit, how.max_output);
    in_pipe.write.reset();
  }
  if (how_it_went != Exchanged::done) {
    // The shell and everything it started.
    ::kill(-*pid, SIGKILL);
    out_r.reset();
    err_r.reset();
    reap_killed(*pid);
    if (how_it_went == Exchanged::too_much) {
      return fail(ErrorKind::output_too_large, "The output is larger than " + std::to_string(how.max_output) + " bytes");
    }
    return fail(ErrorKind::timed_out, "Timed out after " + text::duration_text(how.limit));
  }
  ZD_TRY(status, wait_process(*pid));
  ShellOutput result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.stdout_text = utf8_lossy(out_bytes);
  result.stderr_text = utf8_lossy(err_bytes);
  return result;
}

// A runner error passes through unchanged; an exit code other than 0 becomes a failure whose text
// is the script's standard error.
Result<std::string> strict(Result<ShellOutput> run) {
  if (!run) return fail(std::move(run).error());
  if (run->exit_code != 0) return fail(std::move(run->stderr_text));
  return std::move(run->stdout_text);
}

Result<std::string> run_strict(std::string_view script, TimeLimit limit) { return strict(run_shell(script, limit)); }

Result<std::string> shell_quote(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return fail("the text holds a NUL byte, which cannot be passed to a program");
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Result<std::string> shell_quote_words(std::string_view words) {
  std::string out;
  // next_word returns empty only once nothing but white space is left, so "a  b'c" gives 'a'
  // 'b'\''c'.
  for (std::string_view word = text::next_word(words); !word.empty(); word = text::next_word(words)) {
    ZD_TRY(quoted, shell_quote(word));
    if (!out.empty()) out += ' ';
    out += quoted;
  }
  return out;
}

}  // namespace zd
