/*
 * Reads files and facts about the machine. read_regular_file opens without waiting, checks the
 * file's type and size with fstat, then reads to the end while enforcing the bound. read_file and
 * read_machine_id build on it and treat any failure as nothing. The rest finds helper programs
 * next to the executable, reads the host name and adjusts the C library's allocator.
 */
#include "base/system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                     std::string_view too_large) {
  // With max_bytes 100 and a 150-byte file the failure reads "150 bytes, more than 100".
  auto larger = [&](std::size_t bytes) {
    return std::to_string(bytes) + " bytes, " +
           (too_large.empty() ? "more than " + std::to_string(max_bytes) : std::string(too_large));
  };
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for ever.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // A missing file, or a path through something that is not a directory, gives an empty optional
    // rather than an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Refuses a large regular file before reading any of it.
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return fail(larger(static_cast<std::size_t>(st.st_size)));
  // Files of /proc say 0 bytes and have more: read until the end, within the bound.
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most 8 KiB beyond the bound is read, and the size reported
    // is what was read so far.
    if (out.size() > max_bytes) return fail(larger(out.size()));
  }
  return std::optional<std::string>(std::move(out));
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // 16 MiB; read errors and absence both fold into nothing.
  auto read = read_regular_file(path, std::size_t{16} << 20);
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

std::string companion_program(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For a daemon at /usr/bin/zd this tries /usr/bin/name, then /usr/lib/zendrix-daemon/name.
    for (const auto& candidate : {self.parent_path() / name, self.parent_path().parent_path() / "lib/zendrix-daemon" / name}) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return std::string(name);
}

// An argument of 0 keeps no padding at the top of the heap.
void give_memory_back() { ::malloc_trim(0); }

void tune_memory_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_ARENA_MAX, 2);
}

std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    auto text = read_file(file);
    // A file that is not UTF-8 is skipped and the next one tried; an empty or blank file still
    // gives an empty id.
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
  // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
  buf.back() = '\0';
  return utf8_lossy(buf.data());
}

}  // namespace zd
