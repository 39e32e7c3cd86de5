#include "data/diag.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "data/json_write.hpp"

namespace zd::diag {
namespace {

// Appends to a text up to a limit and counts what it leaves out, so that a
// huge value is not rendered whole only to be cut.
class Clipped {
 public:
  Clipped(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  Clipped& operator+=(std::string_view s) {
    const std::size_t room = out_.size() < limit_ ? limit_ - out_.size() : 0;
    if (s.size() <= room) {
      out_ += s;
    } else {
      out_.append(s.substr(0, room));
      left_out_ += s.size() - room;
    }
    return *this;
  }
  Clipped& operator+=(char c) { return *this += std::string_view(&c, 1); }
  std::size_t left_out() const { return left_out_; }
  bool full() const { return out_.size() >= limit_; }

 private:
  std::string& out_;
  std::size_t limit_;
  std::size_t left_out_ = 0;
};

template <class Out>
void quoted_to(Out& out, std::string_view s) {
  out += '"';
  std::size_t plain = 0;  // start of the run of characters taken as they are
  auto flush = [&](std::size_t end) {
    out += s.substr(plain, end - plain);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::string_view escaped;
    char code[16];
    switch (c) {
      case '"': escaped = "\\\""; break;
      case '\\': escaped = "\\\\"; break;
      case '\t': escaped = "\\t"; break;
      case '\r': escaped = "\\r"; break;
      case '\n': escaped = "\\n"; break;
      case '\0': escaped = "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          escaped = std::string_view(code, static_cast<std::size_t>(fmt::format_to(code, "\\u{{{:x}}}", c) - code));
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          // C1 control characters (U+0080..U+009F) are control characters too.
          const auto c1 = static_cast<unsigned char>(s[i + 1]);
          escaped = std::string_view(code, static_cast<std::size_t>(fmt::format_to(code, "\\u{{{:x}}}", c1) - code));
          flush(i);
          out += escaped;
          plain = i + 2;
          ++i;
          continue;
        } else {
          continue;
        }
    }
    flush(i);
    out += escaped;
    plain = i + 1;
  }
  flush(s.size());
  out += '"';
}

template <class Out>
void value_to(Out& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out += "Null"; break;
    case T::boolean: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; break;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: {
      out += "Number(";
      std::string number;
      json::write(number, v);
      out += number;
      out += ')';
      break;
    }
    case T::string:
      out += "String(";
      quoted_to(out, v.get_ref<const std::string&>());
      out += ')';
      break;
    case T::array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        value_to(out, e);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ", ";
        first = false;
        quoted_to(out, key);
        out += ": ";
        value_to(out, member);
      }
      out += '}';
      break;
    }
    default: out += "Null"; break;
  }
}

}  // namespace

void quoted(std::string& out, std::string_view s) { quoted_to(out, s); }

void value(std::string& out, const nlohmann::json& v) { value_to(out, v); }

std::size_t value(std::string& out, const nlohmann::json& v, std::size_t limit) {
  Clipped clipped(out, limit);
  value_to(clipped, v);
  return clipped.left_out();
}

std::string value(const nlohmann::json& v) {
  std::string out;
  value(out, v);
  return out;
}

}  // namespace zd::diag
