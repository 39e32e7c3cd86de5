#pragma once
// Types described once (data/describe.hpp). Everything else follows from
// that one description, through Codec<T>:
//   read     a JSON value of the type's form, with the reader's error texts
//   text     the compact JSON text of the settings files (declared order)
//   to_json  a JSON value (object members sorted by name)
//   diag     the diagnostic text: Name { field: value }, Variant(data)
//   shape    the type as the catalogue shows it to other programs

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "data/describe.hpp"
#include "data/value_codecs.hpp"
#include "data/diag.hpp"
#include "data/json_read.hpp"
#include "data/json_write.hpp"
#include "data/numbers.hpp"

namespace zd::data {

// --- records and enumerations (the plain values' codecs: data/value_codecs.hpp) ---

// Records.
template <class R>
  requires Described<R> && record_detail::IsDescription<decltype(description_of<R>())>::is_record
struct Codec<R> {
  static constexpr auto description = description_of<R>();

  static Result<R> read(const nlohmann::json& v) {
    if (!v.is_object()) return fail(record_detail::type_error(v, "struct " + std::string(description.name)));
    R out{};
    Result<void> failed;
    auto read_field = [&](const auto& f) -> bool {
      using T = typename std::decay_t<decltype(f)>::Type;
      const auto found = record_detail::member(v, f.name, !f.optional);
      if (!found) {
        failed = fail(found.error());
        return false;
      }
      if (!*found) return true;  // absent, and it may be
      auto value = Codec<T>::read(**found);
      if (!value) {
        failed = fail(std::move(value).error());
        return false;
      }
      out.*f.member = std::move(*value);
      return true;
    };
    // In declared order; the first failure is the answer.
    std::apply([&](const auto&... f) { (void)(read_field(f) && ...); }, description.fields);
    if (!failed) return fail(std::move(failed).error());
    return out;
  }

  static void text(std::string& out, const R& r) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ",", first = false, json::write_string(out, f.name), out += ':',
            Codec<typename std::decay_t<decltype(f)>::Type>::text(out, r.*f.member)),
           ...);
        },
        description.fields);
    out += '}';
  }

  static nlohmann::json to_json(const R& r) {
    nlohmann::json out = nlohmann::json::object();
    std::apply(
        [&](const auto&... f) {
          ((out[std::string(f.name)] = Codec<typename std::decay_t<decltype(f)>::Type>::to_json(r.*f.member)), ...);
        },
        description.fields);
    return out;
  }

  static void diag(std::string& out, const R& r) {
    out += description.name;
    out += " {";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? " " : ", ", first = false, out += f.name, out += ": ",
            Codec<typename std::decay_t<decltype(f)>::Type>::diag(out, r.*f.member)),
           ...);
        },
        description.fields);
    out += " }";
  }

  static nlohmann::json shape() {
    nlohmann::json fields = nlohmann::json::array();
    std::apply(
        [&](const auto&... f) {
          (fields.push_back({{"name", std::string(f.name)},
                             {"shape", Codec<typename std::decay_t<decltype(f)>::Type>::shape()},
                             {"optional", f.optional}}),
           ...);
        },
        description.fields);
    return {{"record", std::string(description.name)}, {"fields", std::move(fields)}};
  }
};

// Enumerations: a bare string names an alternative without data; an object
// with exactly one member names an alternative and holds its data (null for
// one without).
template <class T>
  requires Described<T> && (!record_detail::IsDescription<decltype(description_of<T>())>::is_record)
struct Codec<T> {
  static constexpr auto description = description_of<T>();

  static auto kind_of(const T& value) {
    if constexpr (std::is_enum_v<T>) {
      return value;
    } else {
      return value.*description.kind;
    }
  }

  // Calls `f` with the alternative that `value` holds.
  template <class F>
  static void with_alternative(const T& value, F&& f) {
    const auto kind = kind_of(value);
    std::apply([&](const auto&... a) { (void)((a.kind == kind ? (f(a), true) : false) || ...); },
               description.alternatives);
  }

  static std::vector<std::string_view> names() {
    return std::apply([](const auto&... a) { return std::vector<std::string_view>{a.name...}; },
                      description.alternatives);
  }

  static Result<T> read(const nlohmann::json& v) {
    using record_detail::type_error;
    std::string_view name;
    const nlohmann::json* data = nullptr;  // nullptr when written as a bare string
    if (v.is_string()) {
      name = v.get_ref<const std::string&>();
    } else if (v.is_object()) {
      if (v.size() != 1) {
        return fail("invalid length " + std::to_string(v.size()) + ", expected enum " + std::string(description.name) +
                    " with a single member");
      }
      name = v.begin().key();
      data = &v.begin().value();
      if (json::is_duplicate(*data)) return fail("duplicate field `" + std::string(name) + "`");
    } else {
      return fail(type_error(v, "enum " + std::string(description.name)));
    }
    std::optional<Result<T>> found;
    auto try_alternative = [&](const auto& a) -> bool {
      if (a.name != name) return false;
      T out{};
      if constexpr (std::is_enum_v<T>) {
        out = a.kind;
      } else {
        out.*description.kind = a.kind;
      }
      if constexpr (record_detail::has_data<std::decay_t<decltype(a)>>) {
        if (!data) {
          found = fail("invalid type: unit variant, expected struct variant " + std::string(description.name) +
                       "::" + std::string(a.variant));
          return true;
        }
        auto value = Codec<typename std::decay_t<decltype(a)>::Data>::read(*data);
        if (!value) {
          found = fail(std::move(value).error());
          return true;
        }
        out.*a.data = std::move(*value);
      } else {
        if (data && !data->is_null()) {
          found = fail(type_error(*data, "unit variant"));
          return true;
        }
      }
      found = std::move(out);
      return true;
    };
    std::apply([&](const auto&... a) { (void)(try_alternative(a) || ...); }, description.alternatives);
    if (!found) {
      return fail("unknown variant `" + std::string(name) + "`, expected " + record_detail::backticked_list(names()));
    }
    return std::move(*found);
  }

  static void text(std::string& out, const T& value) {
    with_alternative(value, [&](const auto& a) {
      if constexpr (record_detail::has_data<std::decay_t<decltype(a)>>) {
        out += '{';
        json::write_string(out, a.name);
        out += ':';
        Codec<typename std::decay_t<decltype(a)>::Data>::text(out, value.*a.data);
        out += '}';
      } else {
        json::write_string(out, a.name);
      }
    });
  }

  static nlohmann::json to_json(const T& value) {
    nlohmann::json out;
    with_alternative(value, [&](const auto& a) {
      if constexpr (record_detail::has_data<std::decay_t<decltype(a)>>) {
        out = {{std::string(a.name), Codec<typename std::decay_t<decltype(a)>::Data>::to_json(value.*a.data)}};
      } else {
        out = std::string(a.name);
      }
    });
    return out;
  }

  static void diag(std::string& out, const T& value) {
    with_alternative(value, [&](const auto& a) {
      out += a.variant;
      if constexpr (record_detail::has_data<std::decay_t<decltype(a)>>) {
        out += '(';
        Codec<typename std::decay_t<decltype(a)>::Data>::diag(out, value.*a.data);
        out += ')';
      }
    });
  }

  static nlohmann::json shape() {
    nlohmann::json variants = nlohmann::json::array();
    std::apply(
        [&](const auto&... a) {
          (
              [&] {
                nlohmann::json v = {{"name", std::string(a.name)}};
                if constexpr (record_detail::has_data<std::decay_t<decltype(a)>>) {
                  v["data"] = Codec<typename std::decay_t<decltype(a)>::Data>::shape();
                }
                variants.push_back(std::move(v));
              }(),
              ...);
        },
        description.alternatives);
    return {{"enum", std::string(description.name)}, {"variants", std::move(variants)}};
  }
};

template <class T>
concept Coded = requires(const T& t) { Codec<T>::shape(); };

// --- the entry points ------------------------------------------------------------

// A value from JSON, by the same rules as inside a command.
template <Coded T>
Result<T> read_record(const nlohmann::json& value) {
  return Codec<T>::read(value);
}

// A value from JSON text: exactly one value, whitespace around it allowed;
// a member given twice is refused.
template <Coded T>
Result<T> parse_record(std::string_view text) {
  ZD_TRY(value, json::parse(text, json::Duplicates::mark));
  return Codec<T>::read(value);
}

// Compact text with the members in declared order (the settings files).
template <Described T>
std::string record_text(const T& value) {
  std::string out;
  Codec<T>::text(out, value);
  return out;
}

// A JSON value (objects keep their members sorted by key).
template <Described T>
nlohmann::json to_json(const T& value) {
  return Codec<T>::to_json(value);
}

template <Described T>
std::string diag(const T& value) {
  std::string out;
  Codec<T>::diag(out, value);
  return out;
}

// The name an enumeration's alternative has on the wire: "left", "zytronic".
template <Described T>
std::string_view wire_name(const T& value) {
  std::string_view name;
  Codec<T>::with_alternative(value, [&](const auto& a) { name = a.name; });
  return name;
}

}  // namespace zd::data
