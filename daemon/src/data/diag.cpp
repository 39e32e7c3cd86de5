#include "data/diag.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "data/json_write.hpp"

namespace zd::diag {

void quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          // C1 control characters (U+0080..U+009F) are control characters too.
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void value(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: out += "Null"; break;
    case T::boolean: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; break;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      out += "Number(";
      json::write(out, v);
      out += ')';
      break;
    case T::string:
      out += "String(";
      quoted(out, v.get_ref<const std::string&>());
      out += ')';
      break;
    case T::array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        value(out, e);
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
        quoted(out, key);
        out += ": ";
        value(out, member);
      }
      out += '}';
      break;
    }
    default: out += "Null"; break;
  }
}

std::string value(const nlohmann::json& v) {
  std::string out;
  value(out, v);
  return out;
}

}  // namespace zd::diag
