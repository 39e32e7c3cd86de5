#pragma once
// The settings files: the last settings applied successfully, one small JSON
// file each in the working directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "data/commands.hpp"

namespace zd {

namespace settings_file {
inline constexpr const char* app_config = "app-config.json";        // App
inline constexpr const char* app_vars = "app-vars.json";            // AppVars
inline constexpr const char* gamma_config = "gamma-config.json";    // SetGamma
inline constexpr const char* xinput_config = "xinput-config.json";  // XinputTransform
inline constexpr const char* rotation_config = "rotation-config.json";  // XrandrRotation
}  // namespace settings_file

// No record is this large: a larger file is not read.
inline constexpr std::size_t max_settings_file_bytes = std::size_t{1} << 20;

// The text of the settings file `path`; nothing when the file is absent; an
// error saying why when it exists but cannot be read or is larger than any
// record.
Result<std::optional<std::string>> load_settings_text(const std::filesystem::path& path);

// The record in `path`; nothing when the file is absent; an error saying why
// when it exists but cannot be read, is larger than any record, or does not
// hold exactly one value of the record's form.
template <class R>
Result<std::optional<R>> load_config(const std::filesystem::path& path) {
  ZD_TRY(text, load_settings_text(path));
  if (!text) return std::optional<R>();
  ZD_TRY(record, data::parse_record<R>(*text));
  return std::optional<R>(std::move(record));
}

// Says (once, until it is usable again) why a settings file is ignored when
// that is worth a line: it is larger than any record. Every other reason is
// silent.
void note_unusable_settings(const std::filesystem::path& path, const Result<void>& usable);

// The record in `path`, or nothing when load_config gives none or an error:
// every caller can only handle a record or an absent file. Silent, except
// for one warn line about a file larger than any record (until it is usable
// again).
template <class R>
std::optional<R> read_config(const std::filesystem::path& path) {
  auto loaded = load_config<R>(path);
  if (!loaded) {
    note_unusable_settings(path, fail(std::move(loaded).error()));
    return std::nullopt;
  }
  note_unusable_settings(path, {});
  return std::move(*loaded);
}

// Replaces the file with `bytes` (see write_config).
Result<void> replace_settings_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file with the record's compact JSON. The new content goes to
// a temporary file beside it, which is flushed to disk and then renamed over
// the old one, so the file always holds either the old or the new record;
// the error is the system's. A symbolic link is written through (the
// temporary file goes beside its final target), an existing file keeps its
// mode and owner, and a new file is readable by its owner only. Once the new
// content is in place, a failure to flush the directory is logged at warn
// level and the write counts as done.
template <class R>
Result<void> write_config(const std::filesystem::path& path, const R& record) {
  return replace_settings_file(path, data::record_text(record));
}

namespace settings_test {
// How a directory is flushed to disk (fsync); tests replace it to make it fail.
extern int (*sync_directory)(int fd);
}  // namespace settings_test

}  // namespace zd
