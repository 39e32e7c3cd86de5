#pragma once
// A text the server gives that must never be shown: read and written as a
// JSON string, but "***" in diagnostic text (so in every log line).

#include <string>

#include <nlohmann/json.hpp>

#include "data/record.hpp"

namespace zd::data {

struct Secret {
  std::string value;
  friend bool operator==(const Secret&, const Secret&) = default;
};

template <>
struct Codec<Secret> {
  static Result<Secret> read(const nlohmann::json& v) {
    if (!v.is_string()) return fail(record_detail::type_error(v, "a string"));
    return Secret{v.get<std::string>()};
  }
  static void text(std::string& out, const Secret& s) { json::write_string(out, s.value); }
  static nlohmann::json to_json(const Secret& s) { return s.value; }
  static void diag(std::string& out, const Secret&) { out += "***"; }
  static nlohmann::json shape() { return "string"; }
};

}  // namespace zd::data
