/*
 * Turns a value back into compact JSON text by recursion. write dispatches on the type, arrays and
 * objects comma-join their parts, and write_string escapes every string and key. Object members
 * come out in the order the value iterates them. Floats go through numbers::json, which gives null
 * for values that are not finite.
 */
#include "data/json_write.hpp"

#include "base/text.hpp"
#include "data/numbers.hpp"

namespace zd::json {

void write_string(std::string& out, std::string_view s) {
  constexpr auto& hex = text::lower_hex_digits;
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case T::number_float: out += numbers::json(value.get<double>()); break;
    case T::string: write_string(out, value.get_ref<const std::string&>()); break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write(out, element);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write(out, member);
      }
      out += '}';
      break;
    }
    default: out += "null"; break;  // binary and discarded values never occur here
  }
}

std::string to_text(const nlohmann::json& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace zd::json
