#include "command/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/system.hpp"

namespace zd {

namespace settings_test {
int (*sync_directory)(int fd) = ::fsync;
}  // namespace settings_test

namespace {

namespace fs = std::filesystem;

constexpr mode_t new_file_mode = 0600;  // app-vars.json holds camera addresses, often with credentials
constexpr int max_links = 40;

// The file a write lands on: `path`, or the final target of the symbolic
// links it names, so that a settings file linked into persistent storage
// stays linked. The target need not exist yet.
Result<fs::path> final_target(const fs::path& path) {
  fs::path at = path;
  for (int i = 0; i < max_links; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return fail(os_error_text(ec.value()));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return fail(os_error_text(ELOOP));
}

}  // namespace

Result<void> replace_settings_file(const fs::path& path, std::string_view bytes) {
  ZD_TRY(target, final_target(path));
  // Only a regular file is replaced: a link to a device or a FIFO (or one
  // standing in the file's place) is someone else's, and stays as it is.
  struct stat existing {};
  const bool exists = ::lstat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    if (target == path) return fail(path.string() + " is not a regular file; it is left as it is");
    return fail(path.string() + " leads to " + target.string() + ", which is not a regular file; it is left as it is");
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));

  // Until the rename, a failure leaves the old file as it was and removes
  // the temporary one.
  const auto written = [&]() -> Result<void> {
    if (exists) {
      // The replacement keeps the file's owner (where the daemon may give
      // it away: as root) and mode. (The daemon's own ids never change.)
      static const uid_t own_uid = ::geteuid();
      static const gid_t own_gid = ::getegid();
      const struct stat& old = existing;
      if (old.st_uid != own_uid || old.st_gid != own_gid) {
        [[maybe_unused]] const int given = ::fchown(fd.get(), old.st_uid, old.st_gid);
      }
      if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(os_error_text(errno));
    } else if (::fchmod(fd.get(), new_file_mode) != 0) {
      return fail(os_error_text(errno));
    }
    ZD_CHECK(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
    ZD_CHECK(fd.close());
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Make the rename itself durable: a reboot right after must not bring the
  // old file back. The new content is in place either way, so a failure here
  // is only worth a warning.
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd || settings_test::sync_directory(dir_fd.get()) != 0) {
    log::warn(log::target::command, "Saved {}, but its directory could not be flushed to disk: {}", path.string(),
              os_error_text(errno));
  }
  return {};
}

namespace {

// Warned about once until it is usable again: the state report reads the
// files every five seconds.
class OversizeWarnings {
 public:
  bool first(const std::string& file) {
    std::lock_guard lock(mutex_);
    return warned_.insert(file).second;
  }
  void forget(const std::string& file) {
    std::lock_guard lock(mutex_);
    warned_.erase(file);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> warned_;
};

OversizeWarnings& oversize_warnings() {
  static OversizeWarnings w;
  return w;
}

}  // namespace

Result<std::optional<std::string>> load_settings_text(const std::filesystem::path& path) {
  return read_regular_file(path, max_settings_file_bytes, "more than any setting can take");
}

void note_unusable_settings(const std::filesystem::path& path, const Result<void>& usable) {
  const std::string file = path.string();
  if (usable) {
    oversize_warnings().forget(file);
    return;
  }
  // Another program's file in its place (a FIFO, a device) or one far too
  // large is worth a line; a file being written or malformed is not.
  const std::string& why = usable.error().message;
  const bool worth_a_line = why.ends_with("more than any setting can take") || why == "not a regular file";
  if (worth_a_line && oversize_warnings().first(file)) {
    log::warn(log::target::command, "{} is ignored: {}", file, usable.error().message);
  }
}

}  // namespace zd
