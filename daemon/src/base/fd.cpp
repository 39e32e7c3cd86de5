/*
 * Owns descriptors so they are closed on every path, makes close-on-exec pipes and writes whole
 * buffers, turning each system failure into a Result that carries the system's error text.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/system.hpp"

namespace zd {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close() {
  if (fd_ < 0) return {};
  // Cleared before closing, so the descriptor is never closed twice, even when close fails.
  const int fd = std::exchange(fd_, -1);
  // EINTR counts as closed.
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
  return {};
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // A short write advances the view: 10 bytes with 4 written leaves 6 for the next write.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zd
