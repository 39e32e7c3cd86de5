/*
 * Decodes JSON text into nlohmann::json values with a Reader that tracks a byte position, a
 * nesting depth and a running estimate of the memory its decoded values take. value() recurses
 * through objects and arrays and charges each part against the budget before building it.
 * begin_object/next_key and begin_array/next_element let a caller walk a container itself and
 * decode or skip each member. memory_of computes the same estimate for a finished value from the
 * same constants, and every error gets its line and column through error_at.
 */
#include "data/json_read.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "data/json_write.hpp"

namespace zd::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Picks one to four bytes by the code point's size; for example 0xE9 becomes 0xC3 0xA9 (0xC0|3,
// then 0x80|0x29). Within this file it only receives escape results, which are at most 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The shares of memory_of, close to what the library and the allocator take.
constexpr std::size_t value_bytes = sizeof(nlohmann::json);
constexpr std::size_t object_bytes = 64;   // the map behind an object
constexpr std::size_t member_bytes = 80;   // one node of that map, key object included
constexpr std::size_t array_bytes = 40;    // the vector behind an array
constexpr std::size_t element_bytes = 16;  // room a growing vector keeps
constexpr std::size_t string_bytes = 48;   // the string object behind a string value

// The heap block of a string's characters (short ones live inside it).
constexpr std::size_t characters(std::size_t length) { return length > 15 ? length + 17 : 0; }

}  // namespace

// A member adds member_bytes minus value_bytes because its value sits inside the map node that
// member_bytes already counts. Example: {"a":[]} comes to value_bytes + 64 + 80 + 40, since
// neither the one-byte key nor the empty array needs heap characters.
std::size_t memory_of(const nlohmann::json& value) {
  std::size_t bytes = value_bytes;
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      bytes += object_bytes;
      for (const auto& [key, member] : value.items()) {
        bytes += member_bytes + characters(key.size()) + memory_of(member) - value_bytes;
      }
      break;
    case nlohmann::json::value_t::array:
      bytes += array_bytes;
      for (const auto& element : value) bytes += element_bytes + memory_of(element);
      break;
    case nlohmann::json::value_t::string:
      bytes += string_bytes + characters(value.get_ref<const std::string&>().size());
      break;
    default: break;
  }
  return bytes;
}

// Charges happen before the values are built, so a message is refused as soon as its estimate
// passes the budget rather than after decoding; the total stays raised after a failure.
Result<void> Reader::charge(std::size_t bytes) {
  used_ += bytes;
  if (used_ > budget_) {
    return fail(error_at("the message would take more than " + std::to_string(budget_ >> 20) +
                             " MiB of memory when decoded",
                         pos_));
  }
  return {};
}

std::string position_suffix(std::string_view text, std::size_t pos) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start);
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + to_text(value) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + to_text(value) + "`";
    case nlohmann::json::value_t::string: return "string " + to_text(value);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// Only the four JSON whitespace bytes are skipped; any other control character is left for the
// caller to refuse.
void Reader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

Error Reader::error_at(std::string message, std::size_t pos) const {
  return Error{std::move(message) + position_suffix(text_, pos)};
}

Result<char> Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return fail(error_at("EOF while parsing a value", text_.size()));
  return text_[pos_];
}

// Consumes the opening brace or bracket and adds a level; reaching 129 fails. next_key and
// next_element undo the level at the closing character.
Result<void> Reader::enter() {
  ++pos_;
  if (++depth_ > max_depth) return fail(error_at("recursion limit exceeded", pos_));
  return {};
}

// peek only looked at the first letter, so the whole word is checked here. Trailing letters are
// not, so "trueX" fails later at the caller's separator or at finish.
Result<void> Reader::literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail(error_at("EOF while parsing a value", text_.size()));
    if (text_[pos_++] != expected) return fail(error_at("expected ident", pos_));
  }
  return {};
}

// Follows the JSON grammar: optional minus, a lone 0 or a digit run, then an optional fraction and
// exponent that each need at least one digit. "01" fails at the second digit.
Result<nlohmann::json> Reader::number() {
  const std::size_t start = pos_;
  auto at_end = [&] { return pos_ >= text_.size(); };
  auto eof = [&] { return fail(error_at("EOF while parsing a value", text_.size())); };
  auto invalid = [&](std::size_t at) { return fail(error_at("invalid number", at)); };
  if (!at_end() && text_[pos_] == '-') ++pos_;
  if (at_end()) return eof();
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return invalid(pos_ + 1);
  } else if (is_digit(text_[pos_])) {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  } else {
    return invalid(pos_ + 1);
  }
  bool integral = true;
  if (!at_end() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (at_end()) return eof();
    if (!is_digit(text_[pos_])) return invalid(pos_ + 1);
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return eof();
    if (!is_digit(text_[pos_])) return invalid(pos_ + 1);
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // from_chars fails on overflow, so 18446744073709551616 (2^64) falls through and becomes a
  // double.
  if (integral) {
    if (*first == '-') {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) return nlohmann::json(v);
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) return nlohmann::json(v);
    }
  }
  // Too large for a 64-bit integer, or written with a fraction or exponent.
  double d = 0;
  const auto res = std::from_chars(first, last, d);
  // A value beyond the double range, such as 1e400, is refused rather than stored as infinity.
  if (res.ec != std::errc{} || !std::isfinite(d)) return fail(error_at("number out of range", pos_));
  return nlohmann::json(d);
}

// run marks the start of the current stretch of unescaped bytes. flush checks that stretch as
// UTF-8 and appends it whole at each escape and at the closing quote.
Result<std::string> Reader::string() {
  skip_ws();
  if (pos_ >= text_.size()) return fail(error_at("EOF while parsing a value", text_.size()));
  if (text_[pos_] != '"') {
    ++pos_;
    return fail(error_at("expected string", pos_));
  }
  ++pos_;
  std::string out;
  std::size_t run = pos_;  // start of the current run of plain bytes
  // Appends the bytes since the last escape; fails at the first byte that is
  // not UTF-8.
  auto flush = [&]() -> Result<void> {
    const std::string_view plain = text_.substr(run, pos_ - run);
    const std::size_t valid = valid_utf8_prefix(plain);
    if (valid != plain.size()) return fail(error_at("invalid unicode code point", run + valid + 1));
    // A long string stops at the budget, before it has taken all of it.
    if (used_ + characters(out.size() + plain.size()) > budget_) return charge(characters(out.size() + plain.size()));
    out.append(plain);
    return {};
  };
  auto eof = [&] { return fail(error_at("EOF while parsing a string", text_.size())); };
  while (true) {
    if (pos_ >= text_.size()) return eof();
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ZD_CHECK(flush());
      ++pos_;
      return out;
    }
    if (c < 0x20) return fail(error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1));
    if (c != '\\') {
      ++pos_;
      continue;
    }
    ZD_CHECK(flush());
    ++pos_;
    if (pos_ >= text_.size()) return eof();
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto read_hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return eof();
            const int h = text::hex_value(text_[pos_++]);
            if (h < 0) return fail(error_at("invalid escape", pos_));
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        ZD_TRY(high, read_hex4());
        std::uint32_t cp = high;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_at("lone leading surrogate in hex escape", pos_));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return fail(error_at("unexpected end of hex escape", std::min(pos_ + 1, text_.size())));
          }
          pos_ += 2;
          ZD_TRY(low, read_hex4());
          if (low < 0xDC00 || low > 0xDFFF) return fail(error_at("lone leading surrogate in hex escape", pos_));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return fail(error_at("invalid escape", pos_));
    }
    // The next plain stretch starts after the escape, so escaped bytes are never appended twice.
    run = pos_;
  }
}

Result<void> Reader::begin_object() {
  ZD_TRY(c, peek());
  // On a wrong character, pos_ moves past it so the error column names that character.
  if (c != '{') {
    ++pos_;
    return fail(error_at("expected `{`", pos_));
  }
  return enter();
}

// After each key, the caller must consume the member's value with value or skip_value before
// calling again, because only a comma or the closing brace is looked for here. A comma followed by
// } is a trailing-comma error.
Result<std::optional<std::string>> Reader::next_key(bool& first) {
  skip_ws();
  if (pos_ >= text_.size()) return fail(error_at("EOF while parsing an object", text_.size()));
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  if (!first) {
    if (text_[pos_] != ',') return fail(error_at("expected `,` or `}`", pos_ + 1));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail(error_at("EOF while parsing a value", text_.size()));
    if (text_[pos_] == '}') return fail(error_at("trailing comma", pos_ + 1));
  }
  first = false;
  if (text_[pos_] != '"') return fail(error_at("key must be a string", pos_ + 1));
  ZD_TRY(key, string());
  skip_ws();
  if (pos_ >= text_.size()) return fail(error_at("EOF while parsing an object", text_.size()));
  if (text_[pos_] != ':') return fail(error_at("expected `:`", pos_ + 1));
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

Result<void> Reader::begin_array() {
  ZD_TRY(c, peek());
  if (c != '[') {
    ++pos_;
    return fail(error_at("expected `[`", pos_));
  }
  return enter();
}

// Works like next_key: "[1,]" fails as a trailing comma, and after true the caller must read the
// element before calling again.
Result<bool> Reader::next_element(bool& first) {
  skip_ws();
  if (pos_ >= text_.size()) return fail(error_at("EOF while parsing a list", text_.size()));
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') return fail(error_at("expected `,` or `]`", pos_ + 1));
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return fail(error_at("trailing comma", pos_ + 1));
  }
  first = false;
  return true;
}

// Each piece is charged before it is created, so the charges add up to what memory_of reports for
// the result.
Result<nlohmann::json> Reader::value() {
  ZD_TRY(c, peek());
  switch (c) {
    case '{': {
      ZD_CHECK(enter());
      ZD_CHECK(charge(value_bytes + object_bytes));
      nlohmann::json out = nlohmann::json::object();
      bool first = true;
      while (true) {
        ZD_TRY(key, next_key(first));
        if (!key) return out;
        // The member's value charges its own share below.
        ZD_CHECK(charge(member_bytes - value_bytes + characters(key->size())));
        ZD_TRY(member, value());
        // Under Duplicates::mark, a repeated key becomes a discarded marker and stays one on any
        // later repeat; last_wins overwrites instead. The repeated value is still fully read and
        // charged.
        auto [at, inserted] = out.emplace(*key, nlohmann::json());
        if (!inserted && duplicates_ == Duplicates::mark) {
          *at = nlohmann::json(nlohmann::json::value_t::discarded);
        } else {
          *at = std::move(member);
        }
      }
    }
    case '[': {
      ZD_CHECK(enter());
      ZD_CHECK(charge(value_bytes + array_bytes));
      nlohmann::json out = nlohmann::json::array();
      bool first = true;
      while (true) {
        ZD_TRY(more, next_element(first));
        if (!more) return out;
        ZD_CHECK(charge(element_bytes));
        ZD_TRY(element, value());
        out.push_back(std::move(element));
      }
    }
    case '"': {
      ZD_TRY(s, string());
      ZD_CHECK(charge(value_bytes + string_bytes + characters(s.size())));
      return nlohmann::json(std::move(s));
    }
    case 't': ZD_CHECK(charge(value_bytes)); ZD_CHECK(literal("true")); return nlohmann::json(true);
    case 'f': ZD_CHECK(charge(value_bytes)); ZD_CHECK(literal("false")); return nlohmann::json(false);
    case 'n': ZD_CHECK(charge(value_bytes)); ZD_CHECK(literal("null")); return nlohmann::json(nullptr);
    default:
      if (c == '-' || is_digit(c)) {
        ZD_CHECK(charge(value_bytes));
        return number();
      }
      ++pos_;
      return fail(error_at("expected value", pos_));
  }
}

// The value is still decoded and then dropped, so a skipped member is checked for syntax, depth
// and memory all the same.
Result<void> Reader::skip_value() {
  ZD_CHECK(value());
  return {};
}

Result<void> Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return fail(error_at("trailing characters", pos_ + 1));
  return {};
}

// Starts at offset 0 and depth 0 with the default budget of SIZE_MAX, then allows only whitespace
// after the value.
Result<nlohmann::json> parse(std::string_view text, Duplicates duplicates) {
  Reader reader(text, 0, 0, duplicates);
  ZD_TRY(value, reader.value());
  ZD_CHECK(reader.finish());
  return std::move(value);
}

}  // namespace zd::json
