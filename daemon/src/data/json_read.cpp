#include "data/json_read.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/utf8.hpp"
#include "data/json_write.hpp"

namespace zd::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

}  // namespace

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

void Reader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool Reader::fail_at(std::string message, std::size_t pos) {
  error_.message = std::move(message) + position_suffix(text_, pos);
  return false;
}

bool Reader::fail_here(std::string message) { return fail_at(std::move(message), pos_); }

bool Reader::peek(char& c) {
  skip_ws();
  if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
  c = text_[pos_];
  return true;
}

bool Reader::enter() {
  ++pos_;
  if (++depth_ > max_depth) return fail_at("recursion limit exceeded", pos_);
  return true;
}

bool Reader::literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
    if (text_[pos_++] != expected) return fail_at("expected ident", pos_);
  }
  return true;
}

bool Reader::number(nlohmann::json& out) {
  const std::size_t start = pos_;
  auto at_end = [&] { return pos_ >= text_.size(); };
  if (!at_end() && text_[pos_] == '-') ++pos_;
  if (at_end()) return fail_at("EOF while parsing a value", text_.size());
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return fail_at("invalid number", pos_ + 1);
  } else if (is_digit(text_[pos_])) {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail_at("invalid number", pos_ + 1);
  }
  bool integral = true;
  if (!at_end() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (at_end()) return fail_at("EOF while parsing a value", text_.size());
    if (!is_digit(text_[pos_])) return fail_at("invalid number", pos_ + 1);
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return fail_at("EOF while parsing a value", text_.size());
    if (!is_digit(text_[pos_])) return fail_at("invalid number", pos_ + 1);
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integral) {
    if (*first == '-') {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        out = v;
        return true;
      }
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        out = v;
        return true;
      }
    }
  }
  // Too large for a 64-bit integer, or written with a fraction or exponent.
  double d = 0;
  const auto res = std::from_chars(first, last, d);
  if (res.ec != std::errc{} || !std::isfinite(d)) return fail_at("number out of range", pos_);
  out = d;
  return true;
}

bool Reader::string(std::string& out) {
  skip_ws();
  if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
  if (text_[pos_] != '"') {
    ++pos_;
    return fail_at("expected string", pos_);
  }
  ++pos_;
  out.clear();
  std::size_t run = pos_;  // start of the current run of plain bytes
  // Appends the bytes since the last escape; fails at the first byte that is
  // not UTF-8.
  auto flush = [&] {
    const std::string_view plain = text_.substr(run, pos_ - run);
    const std::size_t valid = valid_utf8_prefix(plain);
    if (valid != plain.size()) return fail_at("invalid unicode code point", run + valid + 1);
    out.append(plain);
    return true;
  };
  while (true) {
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a string", text_.size());
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (!flush()) return false;
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
    if (c != '\\') {
      ++pos_;
      continue;
    }
    if (!flush()) return false;
    ++pos_;
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a string", text_.size());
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
        auto read_hex4 = [&](std::uint32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return fail_at("EOF while parsing a string", text_.size());
            const int h = hex_value(text_[pos_++]);
            if (h < 0) return fail_at("invalid escape", pos_);
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return fail_at("unexpected end of hex escape", std::min(pos_ + 1, text_.size()));
          }
          pos_ += 2;
          std::uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return fail_at("invalid escape", pos_);
    }
    run = pos_;
  }
}

bool Reader::begin_object() {
  char c = 0;
  if (!peek(c)) return false;
  if (c != '{') {
    ++pos_;
    return fail_at("expected `{`", pos_);
  }
  return enter();
}

bool Reader::next_key(bool& first, std::string& key, bool& done) {
  done = false;
  skip_ws();
  if (pos_ >= text_.size()) return fail_at("EOF while parsing an object", text_.size());
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    done = true;
    return true;
  }
  if (!first) {
    if (text_[pos_] != ',') return fail_at("expected `,` or `}`", pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail_at("EOF while parsing a value", text_.size());
    if (text_[pos_] == '}') return fail_at("trailing comma", pos_ + 1);
  }
  first = false;
  if (text_[pos_] != '"') return fail_at("key must be a string", pos_ + 1);
  if (!string(key)) return false;
  skip_ws();
  if (pos_ >= text_.size()) return fail_at("EOF while parsing an object", text_.size());
  if (text_[pos_] != ':') return fail_at("expected `:`", pos_ + 1);
  ++pos_;
  return true;
}

bool Reader::begin_array() {
  char c = 0;
  if (!peek(c)) return false;
  if (c != '[') {
    ++pos_;
    return fail_at("expected `[`", pos_);
  }
  return enter();
}

bool Reader::next_element(bool& first, bool& done) {
  done = false;
  skip_ws();
  if (pos_ >= text_.size()) return fail_at("EOF while parsing a list", text_.size());
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    done = true;
    return true;
  }
  if (!first) {
    if (text_[pos_] != ',') return fail_at("expected `,` or `]`", pos_ + 1);
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return fail_at("trailing comma", pos_ + 1);
  }
  first = false;
  return true;
}

bool Reader::value(nlohmann::json& out) {
  char c = 0;
  if (!peek(c)) return false;
  switch (c) {
    case '{': {
      if (!enter()) return false;
      out = nlohmann::json::object();
      bool first = true, done = false;
      std::string key;
      while (true) {
        if (!next_key(first, key, done)) return false;
        if (done) return true;
        nlohmann::json member;
        if (!value(member)) return false;
        const bool again = out.contains(key);
        if (again && duplicates_ == Duplicates::mark) {
          out[key] = nlohmann::json(nlohmann::json::value_t::discarded);
        } else {
          out[key] = std::move(member);
        }
      }
    }
    case '[': {
      if (!enter()) return false;
      out = nlohmann::json::array();
      bool first = true, done = false;
      while (true) {
        if (!next_element(first, done)) return false;
        if (done) return true;
        nlohmann::json element;
        if (!value(element)) return false;
        out.push_back(std::move(element));
      }
    }
    case '"': {
      std::string s;
      if (!string(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't': out = true; return literal("true");
    case 'f': out = false; return literal("false");
    case 'n': out = nullptr; return literal("null");
    default:
      if (c == '-' || is_digit(c)) return number(out);
      ++pos_;
      return fail_at("expected value", pos_);
  }
}

bool Reader::skip_value() {
  nlohmann::json ignored;
  return value(ignored);
}

bool Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return fail_at("trailing characters", pos_ + 1);
  return true;
}

}  // namespace zd::json
