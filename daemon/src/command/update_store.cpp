/*
 * Reads and writes the update's files for both the daemon and the helper, with every path relative
 * to the working directory. The record and the result pass through encode() and outcome() and are
 * written with replace_settings_file after make_dir() has created the update directory. The lock
 * is an flock on update.lock held through the returned descriptor, and the file also holds the
 * holder's pid. The highest version read back never falls below the running one.
 */
#include "command/update_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/system.hpp"
#include "base/text.hpp"
#include "command/settings.hpp"

namespace zd::update {
namespace {

namespace fs = std::filesystem;

// create_directories also succeeds when the directory is already there, so every writer calls this
// first.
Result<void> make_dir() {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot make the directory {}: {}", dir, ec.message()));
  return {};
}

}  // namespace

std::string package_path(std::string_view sha256) { return fmt::format("{}/package-{}.deb", dir, sha256); }

// A file that cannot be read and text that decode() refuses both give nothing.
std::optional<Record> load_record() {
  const auto text = read_file(record_file);
  if (!text) return std::nullopt;
  return decode(*text);
}

Result<void> save_record(const Record& record) {
  ZD_CHECK(make_dir());
  return replace_settings_file(record_file, encode(record));
}

// When outcome() gives nothing, nothing is written and the call still succeeds.
Result<void> save_result(const Record& record) {
  const auto ended = outcome(record);
  if (!ended) return {};
  const nlohmann::ordered_json j = {
      {"from", record.from}, {"to", record.to}, {"result", ended->result}, {"reason", ended->reason}};
  ZD_CHECK(make_dir());
  // The replace handler turns invalid UTF-8 in a version or reason into replacement characters
  // instead of throwing.
  return replace_settings_file(result_file, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The lock lasts as long as the returned descriptor stays open; LOCK_NB makes a held lock give
// nothing at once instead of waiting.
std::optional<UniqueFd> try_lock() {
  if (!make_dir()) return std::nullopt;
  UniqueFd fd(::open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // The holder's pid, for whoever must stop it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a shorter pid from leaving the digits of the one before; a failed write
  // still keeps the lock.
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] const auto written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  }
  return fd;
}

// The file is not created here, so no file means no holder; a lock that can be taken is released
// at once, and any error but EWOULDBLOCK counts as no holder.
bool someone_holds_lock() {
  const UniqueFd fd(::open(lock_file, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::flock(fd.get(), LOCK_UN);
  return false;
}

std::string highest_version(std::string_view running) {
  const auto text = read_file(highest_file);
  if (!text) return std::string(running);
  const std::string written(text::trim(*text));
  // With `running` "0.3.0", a written "0.2.0" or unreadable text gives "0.3.0".
  if (!valid_version(written) || compare_versions(written, running) < 0) return std::string(running);
  return written;
}

Result<void> raise_highest(std::string_view version, std::string_view running) {
  const std::string highest = highest_version(running);
  const auto written = read_file(highest_file);
  const bool higher = compare_versions(version, highest) > 0;
  // The file is rewritten even when `version` is not higher if it differs from the highest:
  // running "0.3.0", file "0.2.0", version "0.2.5" writes "0.3.0".
  if (!higher && written && text::trim(*written) == highest) return {};
  ZD_CHECK(make_dir());
  return replace_settings_file(highest_file, std::string(higher ? version : std::string_view(highest)) + "\n");
}

std::optional<std::string> confirmed_version() {
  const auto text = read_file(confirmed_file);
  if (!text) return std::nullopt;
  return std::string(text::trim(*text));
}

void remove_stale_downloads(const std::optional<Record>& record) {
  // Only a record past downloading that has not ended keeps its package; a downloading record's
  // package is removed too.
  const bool in_flight = record && !ended(record->step) && record->step != Step::downloading;
  std::error_code ec;
  // An error while listing ends the loop without a word.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool download = (name.starts_with("package-") && name.ends_with(".deb")) || name == "download.deb" ||
                          name == "download.sig" || name == "pending.json";
    if (!download) continue;
    if (in_flight && fs::path(record->package).filename() == name) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

void note(std::string_view line) {
  const UniqueFd fd(::open(log_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  // When strftime fails, n is 0 and the line goes out without a time.
  const auto n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  (void)write_all(fd.get(), fmt::format("{} zendrix-update: {}\n", std::string_view(stamp, n), line));
}

}  // namespace zd::update
