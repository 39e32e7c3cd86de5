#include "main/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/log.hpp"
#include "base/system.hpp"
#include "base/text.hpp"

namespace zd {

Result<UniqueFd> lock_working_directory(const std::filesystem::path& dir) {
  const auto path = dir / lock_file_name;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    // A directory the daemon cannot write to (where no settings can be saved
    // either) is no reason to stop it.
    log::warn(log::target::main, "Cannot open {}: {}", path.string(), os_error_text(errno));
    return UniqueFd();
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      log::warn(log::target::main, "Cannot lock {}: {}", path.string(), os_error_text(err));
      return UniqueFd();
    }
    const auto holder = read_file(path);
    const std::string pid = holder ? std::string(text::trim(*holder)) : "";
    return fail("Another zendrix_daemon (pid " + (pid.empty() ? std::string("unknown") : pid) + ") already runs in " +
                dir.string());
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The pid only helps a second daemon say who holds the lock.
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] const auto written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  }
  return fd;
}

}  // namespace zd
