#include "data/commands.hpp"

#include <utility>

namespace zd::data {

namespace {

using Json = nlohmann::json;

// The catalogue as tables indexed like CommandType's alternatives.
template <class... C>
constexpr auto names_of(std::type_identity<std::variant<C...>>) {
  return std::array<std::string_view, sizeof...(C)>{C::name...};
}
constexpr auto command_names = names_of(std::type_identity<CommandType>{});

// Parameters absent or null for a command without; required and of the
// command's form for the others.
template <class C>
Result<CommandType> read_params(const Json* params) {
  if constexpr (CommandWithParams<C>) {
    if (!params) return fail("missing field `params`");
    ZD_TRY(p, Codec<typename C::ParamsType>::read(*params));
    return CommandType{C{.params = std::move(p)}};
  } else {
    if (params && !params->is_null()) return fail(record_detail::type_error(*params, "unit variant"));
    return CommandType{C{}};
  }
}

using ParamsReader = Result<CommandType> (*)(const Json*);
template <class... C>
constexpr auto readers_of(std::type_identity<std::variant<C...>>) {
  return std::array<ParamsReader, sizeof...(C)>{&read_params<C>...};
}
constexpr auto params_readers = readers_of(std::type_identity<CommandType>{});

Result<std::size_t> read_command_name(const Json& v) {
  if (!v.is_string()) return fail(record_detail::type_error(v, "variant identifier"));
  const auto& name = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < command_names.size(); ++i) {
    if (command_names[i] == name) return i;
  }
  return fail("unknown variant `" + name + "`, expected " +
              record_detail::backticked_list({command_names.begin(), command_names.end()}));
}

// Whether a type holds a Secret, itself or in a field (records only: no
// secret sits in a list or a variant).
template <class T>
constexpr bool secret_inside() {
  if constexpr (std::is_same_v<T, Secret>) {
    return true;
  } else if constexpr (requires { describe(std::type_identity<T>{}).fields; }) {
    return std::apply([](auto... f) { return (secret_inside<typename decltype(f)::Type>() || ...); },
                      describe(std::type_identity<T>{}).fields);
  } else {
    return false;
  }
}
template <class... C>
constexpr auto secrets_of(std::type_identity<std::variant<C...>>) {
  return std::array<bool, sizeof...(C)>{secret_inside<typename C::ParamsType>()...};
}
constexpr auto holds_secrets = secrets_of(std::type_identity<CommandType>{});

}  // namespace

Result<CommandType> read_command(const Json& value) {
  if (value.is_object()) {
    ZD_TRY(name, record_detail::member(value, "command", true));
    ZD_TRY(index, read_command_name(*name));
    ZD_TRY(params, record_detail::member(value, "params", false));
    return params_readers[index](params);
  }
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected adjacently tagged enum CommandType");
    }
    ZD_TRY(index, read_command_name(value[0]));
    return params_readers[index](&value[1]);
  }
  return fail(record_detail::type_error(value, "adjacently tagged enum CommandType"));
}

std::string diag(const CommandType& c) {
  return std::visit(
      [](const auto& command) -> std::string {
        using C = std::decay_t<decltype(command)>;
        std::string out(C::variant);
        if constexpr (CommandWithParams<C>) {
          out += '(';
          Codec<typename C::ParamsType>::diag(out, command.params);
          out += ')';
        }
        return out;
      },
      c);
}

std::string_view command_name(const CommandType& c) { return command_names[c.index()]; }

bool answered_before_work(const CommandType& c) {
  return std::visit([](const auto& command) { return std::decay_t<decltype(command)>::answered_before_work; }, c);
}

Lasts lasts(const CommandType& c) {
  return std::visit([](const auto& command) { return std::decay_t<decltype(command)>::lasts; }, c);
}

std::optional<std::string_view> secret_command(const Json& payload) {
  const Json* name = nullptr;
  if (payload.is_object()) {
    const auto it = payload.find("command");
    if (it != payload.end()) name = &*it;
  } else if (payload.is_array() && !payload.empty()) {
    name = &payload[0];
  }
  if (!name || !name->is_string()) return std::nullopt;
  for (std::size_t i = 0; i < command_names.size(); ++i) {
    if (command_names[i] == name->get_ref<const std::string&>() && holds_secrets[i]) return command_names[i];
  }
  return std::nullopt;
}

namespace {
template <class... C>
Json catalogue_of(std::type_identity<std::variant<C...>>) {
  Json commands = Json::array();
  (
      [&] {
        Json params = nullptr;
        if constexpr (CommandWithParams<C>) params = Codec<typename C::ParamsType>::shape();
        commands.push_back({{"name", std::string(C::name)},
                            {"params", std::move(params)},
                            {"answered_before_work", C::answered_before_work}});
      }(),
      ...);
  return commands;
}
}  // namespace

Json catalogue() { return {{"commands", catalogue_of(std::type_identity<CommandType>{})}}; }

}  // namespace zd::data
