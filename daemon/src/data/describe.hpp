#pragma once
// The vocabulary types are described with, once, beside each type: a record
// lists its fields (the JSON name, the member, whether it may be absent when
// read); an enumeration lists its alternatives (the name on the wire, the
// name in diagnostic text, and the data an alternative may carry). A type is
// described by an overload of `describe(std::type_identity<T>)` beside it,
// found by argument-dependent lookup. What follows from a description is in
// data/record.hpp.

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "data/json_read.hpp"

namespace zd::data {

// --- the vocabulary of descriptions ------------------------------------------

template <class R, class T>
struct Field {
  using Type = T;
  std::string_view name;
  T R::*member;
  bool optional;  // may be absent when read (it keeps its default then)
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member, false};
}
template <class R, class T>
constexpr Field<R, T> optional_field(std::string_view name, T R::*member) {
  return {name, member, true};
}

template <class R, class... F>
struct RecordDescription {
  using Type = R;
  std::string_view name;
  std::tuple<F...> fields;
};

template <class R, class... F>
constexpr RecordDescription<R, F...> record(std::string_view name, F... fields) {
  return {name, {fields...}};
}

// An alternative of an enumeration: without data, or with the member that
// holds its data.
template <class K>
struct Unit {
  K kind;
  std::string_view name;     // on the wire
  std::string_view variant;  // in diagnostic text
};

template <class K, class T, class D>
struct WithData {
  using Data = D;
  K kind;
  std::string_view name;
  std::string_view variant;
  D T::*data;
};

template <class K>
constexpr Unit<K> unit(K kind, std::string_view name, std::string_view variant) {
  return {kind, name, variant};
}
template <class K, class T, class D>
constexpr WithData<K, T, D> with_data(K kind, std::string_view name, std::string_view variant, D T::*data) {
  return {kind, name, variant, data};
}

// An enumeration: a plain enum (T is K), or a record whose `kind` member
// says which alternative it holds and whose other members hold the data.
template <class T, class K, bool = std::is_enum_v<T>>
struct KindMemberOf {
  using type = K T::*;
};
template <class T, class K>
struct KindMemberOf<T, K, true> {
  using type = std::nullptr_t;
};
template <class T, class K>
using KindMember = typename KindMemberOf<T, K>::type;

template <class T, class K, class... A>
struct EnumDescription {
  using Type = T;
  std::string_view name;
  KindMember<T, K> kind;  // nullptr for a plain enum
  std::tuple<A...> alternatives;
};

template <class E, class... A>
constexpr EnumDescription<E, E, A...> enumeration(std::string_view name, A... alternatives) {
  return {name, nullptr, {alternatives...}};
}
template <class T, class K, class... A>
  requires std::is_class_v<T>
constexpr EnumDescription<T, K, A...> tagged(std::string_view name, K T::*kind, A... alternatives) {
  return {name, kind, {alternatives...}};
}

template <class T>
concept Described = requires { describe(std::type_identity<T>{}); };

template <class T>
constexpr auto description_of() {
  return describe(std::type_identity<T>{});
}

// --- reading helpers -----------------------------------------------------------

namespace record_detail {

using Json = nlohmann::json;

inline std::string type_error(const Json& v, std::string_view expected) {
  return "invalid type: " + json::describe(v) + ", expected " + std::string(expected);
}

inline std::string backticked_list(const std::vector<std::string_view>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

template <class T>
struct IsDescription : std::false_type {};
template <class R, class... F>
struct IsDescription<RecordDescription<R, F...>> : std::true_type {
  static constexpr bool is_record = true;
};
template <class T, class K, class... A>
struct IsDescription<EnumDescription<T, K, A...>> : std::true_type {
  static constexpr bool is_record = false;
};

template <class A>
constexpr bool has_data = requires { typename A::Data; };

// A member of an object: nullptr when it is absent and may be; an error when
// it is absent but required, or given twice.
inline Result<const Json*> member(const Json& object, std::string_view name, bool required) {
  const auto it = object.find(name);
  if (it == object.end()) {
    if (required) return fail("missing field `" + std::string(name) + "`");
    return nullptr;
  }
  if (json::is_duplicate(*it)) return fail("duplicate field `" + std::string(name) + "`");
  return &*it;
}

}  // namespace record_detail

}  // namespace zd::data
