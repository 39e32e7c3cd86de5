#pragma once
// One daemon per working directory: two would both start the saved app and
// overwrite each other's screenshots.

#include <filesystem>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace zd {

inline constexpr const char* lock_file_name = "zendrix_daemon.lock";

// Takes an exclusive lock on `lock_file_name` in `dir` and writes this
// process's pid into it; the lock lasts as long as the returned descriptor.
// Fails only when another process holds the lock, naming the directory and,
// when it can be read, the holder's pid; a lock file that cannot be opened
// or locked at all is logged and gives no descriptor.
Result<UniqueFd> lock_working_directory(const std::filesystem::path& dir);

}  // namespace zd
