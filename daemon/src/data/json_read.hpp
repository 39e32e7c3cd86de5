#pragma once
// A strict pull reader of JSON text. Unlike a plain parser it lets the caller
// walk objects member by member (so a record can see duplicate and missing
// members), limits nesting to 128 levels, and reports every error with the
// position where it was found: "<message> at line L column C".

#include <cstddef>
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

class Reader {
 public:
  // Reads `text` from byte `offset` on; `depth` is the nesting level at that
  // point (for re-reading a value that sits inside a container).
  explicit Reader(std::string_view text, std::size_t offset = 0, int depth = 0,
                  Duplicates duplicates = Duplicates::mark)
      : text_(text), pos_(offset), depth_(depth), duplicates_(duplicates) {}

  // The next significant character, without consuming it; an error at the
  // end of the text.
  bool peek(char& c);
  std::size_t offset() { skip_ws(); return pos_; }
  int depth() const { return depth_; }

  // Any value; duplicate members as the reader was told.
  bool value(nlohmann::json& out);
  bool skip_value();
  bool string(std::string& out);

  bool begin_object();
  // The next member's key (the colon is consumed), or false with `done` set
  // at the closing brace.
  bool next_key(bool& first, std::string& key, bool& done);
  bool begin_array();
  // True with `done` unset when another element follows.
  bool next_element(bool& first, bool& done);

  // Only whitespace may follow.
  bool finish();

  // Fails with `message` at the current position (after the last consumed
  // character).
  bool fail_here(std::string message);
  bool fail_with(Error e) {
    error_ = std::move(e);
    return false;
  }
  std::string_view text() const { return text_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

 private:
  void skip_ws();
  bool fail_at(std::string message, std::size_t pos);
  bool literal(std::string_view word);
  bool number(nlohmann::json& out);
  bool enter();

  std::string_view text_;
  std::size_t pos_;
  int depth_;
  Duplicates duplicates_;
  Error error_;
};

// "... at line L column C" for a byte offset of `text` (the column counts the
// bytes of the line up to and including that offset).
std::string position_suffix(std::string_view text, std::size_t pos);

// How a value is named in an "invalid type" message: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const nlohmann::json& value);

}  // namespace zd::json
