#pragma once
// The `.env` file: NAME=VALUE lines with comments, quotes and ${VAR}
// substitution, loaded before anything reads the environment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

struct EnvEntry {
  std::string name;
  std::string value;
  friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The entries in file order, up to the first malformed line. `lookup` gives
// a variable's value for substitution; a name it does not know takes the
// value of an earlier entry of the file, else the empty text.
std::vector<EnvEntry> parse_env_file(std::string_view text, const EnvLookup& lookup);

// The first `.env` in `start` or one of its parents.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// Finds, parses and applies the file; variables already set keep their
// values. Silent.
void load_env_file();

}  // namespace zd
