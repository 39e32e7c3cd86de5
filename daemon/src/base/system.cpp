#include "base/system.hpp"

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace zd {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void give_memory_back() { ::malloc_trim(0); }

void tune_memory_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_ARENA_MAX, 2);
}

std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    auto text = read_file(file);
    if (!text || !is_valid_utf8(*text)) continue;
    return std::string(text::trim(*text));
  }
  return std::nullopt;
}

std::optional<std::string> machine_id() {
  static const std::array<std::filesystem::path, 2> files = {"/var/lib/dbus/machine-id", "/etc/machine-id"};
  return read_machine_id(files);
}

std::optional<std::string> host_name() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
  buf.back() = '\0';
  return utf8_lossy(buf.data());
}

}  // namespace zd
