/*
 * Runs a helper process on pipes to its standard input and output, sends it text, reads its
 * answers a line at a time within a deadline, and ends it by closing its input, waiting out a
 * grace period and killing it if it is still running. start ends any earlier helper first.
 * ended_by_itself and end reap the process and keep its wait status. Bytes read past a line feed
 * stay in unread_ for the next read_line.
 */
#include "base/line_helper.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/system.hpp"
#include "base/text.hpp"

namespace zd {
namespace {

// The longest line a helper may answer.
constexpr std::size_t most_line_bytes = 64 * 1024;

}  // namespace

Result<void> LineHelper::start(SpawnOptions options, std::string name, bool errors_too) {
  // Frees the pipes and reaps any earlier helper before new ones are made.
  end();
  name_ = std::move(name);
  ZD_TRY(to, make_pipe());
  ZD_TRY(from, make_pipe());
  options.stdin_fd = to.read.get();
  options.stdout_fd = from.write.get();
  if (errors_too) options.stderr_fd = from.write.get();
  // The child's ends, to.read and from.write, stay in `to` and `from` and close when those go out
  // of scope, so read_line sees end of file once the child has exited.
  ZD_TRY(pid, spawn_process(options));
  pid_ = pid;
  requests_ = std::move(to.write);
  answers_ = std::move(from.read);
  unread_.clear();
  status_.reset();
  return {};
}

bool LineHelper::ended_by_itself() {
  if (pid_ <= 0) return true;
  auto ended = try_wait_process(pid_);
  // An empty value means the helper is still running; an error is treated as ended, with no wait
  // status learnt.
  if (ended && !*ended) return false;
  if (ended) status_ = **ended;
  pid_ = -1;  // reaped (or not ours to wait for any more)
  requests_.reset();
  answers_.reset();
  return true;
}

Result<void> LineHelper::send(std::string_view line) {
  if (pid_ <= 0) return fail(name_ + " is not running");
  // Adds no line feed: `line` must carry its own.
  return write_all(requests_.get(), line);
}

Result<std::optional<std::string>> LineHelper::read_line(std::chrono::steady_clock::time_point deadline,
                                                         std::chrono::milliseconds limit) {
  while (true) {
    if (const auto at = unread_.find('\n'); at != std::string::npos) {
      std::string line = unread_.substr(0, at);
      unread_.erase(0, at + 1);
      return std::optional<std::string>(std::move(line));
    }
    if (!answers_) return std::optional<std::string>();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::string message = name_ + " timed out after " + text::duration_text(limit);
      // Capitalises the name at the start: "the screen capture" becomes "The screen capture timed
      // out after …".
      if (!message.empty() && message[0] >= 'a' && message[0] <= 'z') message[0] = static_cast<char>(message[0] - 'a' + 'A');
      return fail(ErrorKind::timed_out, std::move(message));
    }
    pollfd p{answers_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return fail("cannot wait for " + name_ + ": " + os_error_text(errno));
    // A timeout or EINTR goes round again, and the deadline check above ends the wait.
    if (ready <= 0) continue;
    char buffer[1024];
    const ssize_t got = ::read(answers_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file (or a read error) returns nothing; unterminated bytes stay in unread_.
    if (got <= 0) return std::optional<std::string>();
    unread_.append(buffer, static_cast<std::size_t>(got));
    if (unread_.size() > most_line_bytes) return fail(name_ + " answered with too long a line");
  }
}

void LineHelper::end(std::chrono::milliseconds grace) {
  // Closing its input is what lets a helper that reads lines end by itself.
  requests_.reset();
  answers_.reset();
  if (pid_ <= 0) return;
  const auto until = std::chrono::steady_clock::now() + grace;
  while (true) {
    auto ended = try_wait_process(pid_);
    if (!ended || *ended) {
      if (ended) status_ = **ended;
      pid_ = -1;
      return;
    }
    // With the default grace of zero, there is one check and then the kill.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  reap_killed(pid_);
  status_ = SIGKILL;  // the wait status of a process killed by it
  pid_ = -1;
}

}  // namespace zd
