#pragma once
// The update's files in the state directory (the daemon's working directory;
// the helper changes into it first), shared by the daemon and the helper:
//   update/state.json     the record of the update in flight (update_machine)
//   update/result.json    how the last update ended, for the state report
//   update/highest        the highest version this device ran or accepted
//   update/update.lock    held by whoever works on the update
//   update/confirmed      the version whose daemon connected
//   update/kept.deb       the package of the version before
//   update/package-<sha256>.deb  the checked package, until it is kept

#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "command/update_machine.hpp"

namespace zd::update {

inline constexpr const char* dir = "update";
inline constexpr const char* record_file = "update/state.json";
inline constexpr const char* result_file = "update/result.json";
inline constexpr const char* highest_file = "update/highest";
inline constexpr const char* lock_file = "update/update.lock";
inline constexpr const char* confirmed_file = "update/confirmed";
inline constexpr const char* kept_file = "update/kept.deb";
inline constexpr const char* log_file = "update/update.log";

// Where the package with this SHA-256 is downloaded to and kept until it is
// installed: a name of its own for each package.
std::string package_path(std::string_view sha256);

// The record on disk; nothing when there is none or it cannot be read (an
// unreadable record is treated as no update: it is never acted upon).
std::optional<Record> load_record();

// Writes the record, flushed to disk before this returns.
Result<void> save_record(const Record& record);

// How an ended update turned out, for the state report; flushed to disk.
Result<void> save_result(const Record& record);

// The update's lock: held while the daemon downloads and checks, and by the
// helper for as long as it runs. Nothing when someone else holds it.
std::optional<UniqueFd> try_lock();
bool someone_holds_lock();

// The highest version this device has run or accepted, kept where no
// package content can reach it; `running` when none is written yet.
std::string highest_version(std::string_view running);
// Raises it to `version` when that is higher.
Result<void> raise_highest(std::string_view version, std::string_view running);

// The version of the daemon whose connection the file confirmed.
std::optional<std::string> confirmed_version();

// Removes downloaded packages that no update in flight names (a download cut
// short, or the files of an earlier version of the update).
void remove_stale_downloads(const std::optional<Record>& record);

// Appends a line to update/update.log with the time (UTC); best effort.
void note(std::string_view line);

}  // namespace zd::update
