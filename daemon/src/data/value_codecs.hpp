/*
 * Gives each plain value type a Codec of five static functions: read turns a parsed JSON value
 * into the type or a failure, text appends compact JSON to a string, to_json builds a JSON value,
 * diag appends a readable form for messages, and shape names the type in a small JSON description.
 * The list and map codecs are templates that call the element type's codec for every item, so they
 * nest to any depth; a list of maps of counts, for example, has the shape
 * {"list":{"map":"integer"}}. The primary template is only declared, so a type with no
 * specialization cannot be used.
 */
#pragma once
// The codecs of the plain values a record is made of: text, 32-bit numbers,
// truth values, whole numbers, lists and maps (see data/record.hpp for what
// a codec gives, and for records and enumerations).

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "data/describe.hpp"
#include "data/diag.hpp"
#include "data/json_read.hpp"
#include "data/json_write.hpp"
#include "data/numbers.hpp"

namespace zd::data {

// --- the codecs --------------------------------------------------------------------

template <class T, class = void>
struct Codec;

// Text is accepted only as a JSON string; text writes it back as a JSON string literal, while diag
// hands it to diag::quoted.
template <>
struct Codec<std::string> {
  static Result<std::string> read(const nlohmann::json& v) {
    if (!v.is_string()) return fail(record_detail::type_error(v, "a string"));
    return v.get<std::string>();
  }
  static void text(std::string& out, const std::string& s) { json::write_string(out, s); }
  static nlohmann::json to_json(const std::string& s) { return s; }
  static void diag(std::string& out, const std::string& s) { diag::quoted(out, s); }
  static nlohmann::json shape() { return "string"; }
};

// A 32-bit number: written with the shortest digits that read back as the
// same 32-bit value.
template <>
struct Codec<float> {
  static Result<float> read(const nlohmann::json& v) {
    if (!v.is_number()) return fail(record_detail::type_error(v, "f32"));
    // The number is taken as a double and narrowed to float, so an integer such as 3 is accepted
    // as 3.0f and a longer fraction loses its extra digits.
    const auto value = static_cast<float>(v.get<double>());
    // A number beyond the 32-bit range would become infinite and could not
    // be written back.
    if (!std::isfinite(value)) return fail("invalid value: " + json::to_text(v) + ", expected a 32-bit number");
    return value;
  }
  // text appends the short digits directly. to_json below reaches the same printing by parsing
  // those digits back: widening 0.1f as it is would give 0.10000000149011612, which the JSON value
  // would print in full.
  static void text(std::string& out, float f) { out += numbers::json(f); }
  // The double nearest to the short text, so that the JSON value writes it
  // the same way.
  static nlohmann::json to_json(float f) { return std::strtod(numbers::json(f).c_str(), nullptr); }
  static void diag(std::string& out, float f) { out += numbers::debug(f); }
  static nlohmann::json shape() { return "number"; }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const nlohmann::json& v) {
    if (!v.is_boolean()) return fail(record_detail::type_error(v, "a boolean"));
    return v.get<bool>();
  }
  static void text(std::string& out, bool b) { out += b ? "true" : "false"; }
  static nlohmann::json to_json(bool b) { return b; }
  static void diag(std::string& out, bool b) { out += b ? "true" : "false"; }
  static nlohmann::json shape() { return "boolean"; }
};

// A whole number of 0 to 2^32 - 1 (a count, a size): an integer in JSON,
// never a fraction, a sign or text.
template <>
struct Codec<std::uint32_t> {
  // Traced: 7 passes this first test; 4294967296 and -1 are integers out of range and get the
  // invalid value message; 1.5, "7" and true are not integers at all and get the type error.
  static Result<std::uint32_t> read(const nlohmann::json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer() || v.is_number_unsigned()) {
      return fail("invalid value: " + json::describe(v) + ", expected u32");
    }
    return fail(record_detail::type_error(v, "u32"));
  }
  static void text(std::string& out, std::uint32_t n) { out += std::to_string(n); }
  static nlohmann::json to_json(std::uint32_t n) { return n; }
  static void diag(std::string& out, std::uint32_t n) { out += std::to_string(n); }
  static nlohmann::json shape() { return "integer"; }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const nlohmann::json& v) {
    if (!v.is_array()) return fail(record_detail::type_error(v, "a sequence"));
    std::vector<T> out;
    // The JSON array's size is known up front, so the vector allocates once. Each element goes
    // through its own type's codec, which is how lists of lists and lists of maps are read.
    out.reserve(v.size());
    for (const auto& element : v) {
      ZD_TRY(item, Codec<T>::read(element));
      out.push_back(std::move(item));
    }
    return out;
  }
  // Elements are joined by a bare comma here and by ", " in diag; an empty list gives [] in both.
  static void text(std::string& out, const std::vector<T>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      Codec<T>::text(out, list[i]);
    }
    out += ']';
  }
  static nlohmann::json to_json(const std::vector<T>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : list) out.push_back(Codec<T>::to_json(item));
    return out;
  }
  static void diag(std::string& out, const std::vector<T>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::diag(out, list[i]);
    }
    out += ']';
  }
  static nlohmann::json shape() { return {{"list", Codec<T>::shape()}}; }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  // The result is a std::map, so text and to_json later emit the keys in sorted order whatever
  // order the input had. An entry that json::is_duplicate marks fails the whole read, and the
  // message names its key.
  static Result<Map> read(const nlohmann::json& v) {
    if (!v.is_object()) return fail(record_detail::type_error(v, "a map"));
    Map out;
    for (const auto& [key, value] : v.items()) {
      if (json::is_duplicate(value)) return fail("duplicate entry `" + key + "`");
      ZD_TRY(item, Codec<T>::read(value));
      out.emplace(key, std::move(item));
    }
    return out;
  }
  static void text(std::string& out, const Map& map) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
      if (!first) out += ',';
      first = false;
      json::write_string(out, key);
      out += ':';
      Codec<T>::text(out, value);
    }
    out += '}';
  }
  static nlohmann::json to_json(const Map& map) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : map) out[key] = Codec<T>::to_json(value);
    return out;
  }
  // Keys go through diag::quoted with ": " and ", " between parts, so two counts show as {key: 1,
  // key: 2} in diagnostic form rather than compact JSON.
  static void diag(std::string& out, const Map& map) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
      if (!first) out += ", ";
      first = false;
      diag::quoted(out, key);
      out += ": ";
      Codec<T>::diag(out, value);
    }
    out += '}';
  }
  static nlohmann::json shape() { return {{"map", Codec<T>::shape()}}; }
};

}  // namespace zd::data
