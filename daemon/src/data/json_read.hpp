#pragma once
// A strict pull reader of JSON text. Unlike a plain parser it lets the caller
// walk objects member by member (the envelope reader does, to see duplicate
// and missing members where they are), can mark a member given twice in the
// values it builds (for the record readers), limits nesting to 128 levels,
// and reports every error with the position where it was found:
// "<message> at line L column C".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zd::json {

inline constexpr int max_depth = 128;

// What value() does with a member that an object already has.
enum class Duplicates {
  last_wins,  // the later value replaces the earlier one
  mark,       // the member becomes a duplicate marker (see is_duplicate)
};

// A member given twice, in a value read with Duplicates::mark. Readers of
// records refuse it; everything else sees no value.
inline bool is_duplicate(const nlohmann::json& v) { return v.is_discarded(); }

// What a decoded value takes in memory, roughly: the value itself, and the
// heap blocks behind its strings, arrays and objects. Text of a few bytes can
// take many times its size ([{},{},...] takes some 30 times).
std::size_t memory_of(const nlohmann::json& value);

class Reader {
 public:
  // Reads `text` from byte `offset` on; `depth` is the nesting level at that
  // point (for re-reading a value that sits inside a container). The values
  // it decodes may take at most `memory_budget` bytes (see memory_of).
  explicit Reader(std::string_view text, std::size_t offset = 0, int depth = 0,
                  Duplicates duplicates = Duplicates::mark, std::size_t memory_budget = SIZE_MAX)
      : text_(text), pos_(offset), depth_(depth), duplicates_(duplicates), budget_(memory_budget) {}

  // The memory the values decoded so far take (see memory_of).
  std::size_t memory_used() const { return used_; }

  // The next significant character, without consuming it; an error at the
  // end of the text.
  Result<char> peek();
  std::size_t offset() {
    skip_ws();
    return pos_;
  }
  int depth() const { return depth_; }

  // Any value; duplicate members as the reader was told.
  Result<nlohmann::json> value();
  Result<void> skip_value();
  Result<std::string> string();

  Result<void> begin_object();
  // The next member's key (the colon is consumed), or nothing at the closing
  // brace. `first` is true before the first member and updated here.
  Result<std::optional<std::string>> next_key(bool& first);
  Result<void> begin_array();
  // True when another element follows, false at the closing bracket.
  Result<bool> next_element(bool& first);

  // Only whitespace may follow.
  Result<void> finish();

  // An error with `message` at the current position (after the last
  // consumed character).
  Error error_here(std::string message) const { return error_at(std::move(message), pos_); }
  std::string_view text() const { return text_; }

 private:
  void skip_ws();
  Error error_at(std::string message, std::size_t pos) const;
  Result<void> literal(std::string_view word);
  Result<nlohmann::json> number();
  Result<void> enter();
  Result<void> charge(std::size_t bytes);

  std::string_view text_;
  std::size_t pos_;
  int depth_;
  Duplicates duplicates_;
  std::size_t budget_;
  std::size_t used_ = 0;
};

// Exactly one value, whitespace around it allowed.
Result<nlohmann::json> parse(std::string_view text, Duplicates duplicates = Duplicates::mark);

// "... at line L column C" for a byte offset of `text` (the column counts the
// bytes of the line up to and including that offset).
std::string position_suffix(std::string_view text, std::size_t pos);

// How a value is named in an "invalid type" message: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const nlohmann::json& value);

}  // namespace zd::json
