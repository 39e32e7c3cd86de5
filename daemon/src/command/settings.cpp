#include "command/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.hpp"
#include "base/system.hpp"

namespace zd {
namespace {

// The process's umask, read without changing it (other threads may be
// creating files meanwhile).
mode_t current_umask() {
  if (auto status = read_file("/proc/self/status")) {
    const auto at = status->find("Umask:");
    if (at != std::string::npos) return static_cast<mode_t>(std::stoul(status->substr(at + 6), nullptr, 8));
  }
  return 022;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));

  // Until the rename, a failure leaves the old file as it was and removes
  // the temporary one.
  const auto written = [&]() -> Result<void> {
    if (::fchmod(fd.get(), 0666 & ~current_umask()) != 0) return fail(os_error_text(errno));
    ZD_CHECK(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
    ZD_CHECK(fd.close());
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Make the rename itself durable: a reboot right after must not bring the
  // old file back.
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail(os_error_text(errno));
  if (::fsync(dir_fd.get()) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

template <class R>
std::optional<R> read_config(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  auto record = data::parse_record<R>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

template <class R>
Result<void> write_config(const std::filesystem::path& path, const R& record) {
  return replace_file(path, data::record_text(record));
}

template std::optional<data::App> read_config(const std::filesystem::path&);
template std::optional<data::AppVars> read_config(const std::filesystem::path&);
template std::optional<data::SetGamma> read_config(const std::filesystem::path&);
template std::optional<data::XinputTransform> read_config(const std::filesystem::path&);
template std::optional<data::XrandrRotation> read_config(const std::filesystem::path&);
template Result<void> write_config(const std::filesystem::path&, const data::App&);
template Result<void> write_config(const std::filesystem::path&, const data::AppVars&);
template Result<void> write_config(const std::filesystem::path&, const data::SetGamma&);
template Result<void> write_config(const std::filesystem::path&, const data::XinputTransform&);
template Result<void> write_config(const std::filesystem::path&, const data::XrandrRotation&);

}  // namespace zd
