#include "data/commands.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "data/diag.hpp"
#include "data/json_read.hpp"
#include "data/json_write.hpp"
#include "data/numbers.hpp"

namespace zd::data {

namespace {

using Json = nlohmann::json;

// --- reading helpers ---------------------------------------------------------

std::string type_error(const Json& v, std::string_view expected) {
  return "invalid type: " + json::describe(v) + ", expected " + std::string(expected);
}

// A member of a record object: nullptr when absent and optional.
Result<const Json*> member(const Json& object, std::string_view name, bool required) {
  const auto it = object.find(name);
  if (it == object.end()) {
    if (required) return fail("missing field `" + std::string(name) + "`");
    return nullptr;
  }
  if (json::is_duplicate(*it)) return fail("duplicate field `" + std::string(name) + "`");
  return &*it;
}

Result<const Json*> record_object(const Json& v, std::string_view record) {
  if (!v.is_object()) return fail(type_error(v, "struct " + std::string(record)));
  return &v;
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(type_error(v, "a string"));
  return v.get<std::string>();
}

Result<float> read_f32(const Json& v) {
  if (!v.is_number()) return fail(type_error(v, "f32"));
  const auto value = static_cast<float>(v.get<double>());
  // A number beyond the 32-bit range would become infinite and could not be
  // written back.
  if (!std::isfinite(value)) return fail("invalid value: " + json::to_text(v) + ", expected a 32-bit number");
  return value;
}

Result<std::string> string_member(const Json& object, std::string_view name) {
  ZD_TRY(m, member(object, name, true));
  return read_string(*m);
}

Result<float> f32_member(const Json& object, std::string_view name) {
  ZD_TRY(m, member(object, name, true));
  return read_f32(*m);
}

// An enumeration value: a string naming a variant without data, or an object
// with exactly one member naming the variant. `data` is the variant's data
// (null for a variant without data written as an object).
struct EnumValue {
  std::size_t index;
  const Json* data;  // nullptr when written as a bare string
};

template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

template <std::size_t N>
Result<EnumValue> read_enum(const Json& v, const std::array<std::string_view, N>& names, std::string_view type) {
  std::string_view name;
  const Json* data = nullptr;
  if (v.is_string()) {
    name = v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    if (v.size() != 1) return fail("invalid length " + std::to_string(v.size()) + ", expected enum " + std::string(type) + " with a single member");
    name = v.begin().key();
    data = &v.begin().value();
    if (json::is_duplicate(*data)) return fail("duplicate field `" + std::string(name) + "`");
  } else {
    return fail(type_error(v, "enum " + std::string(type)));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return EnumValue{i, data};
  }
  return fail("unknown variant `" + std::string(name) + "`, expected " + expected_names(names));
}

// For a variant without data: a bare string, or an object member whose value is null.
Result<void> expect_unit(const EnumValue& e) {
  if (e.data && !e.data->is_null()) return fail(type_error(*e.data, "unit variant"));
  return {};
}

// For a variant with data: never a bare string.
Result<const Json*> expect_data(const EnumValue& e, std::string_view variant) {
  if (!e.data) return fail("invalid type: unit variant, expected struct variant " + std::string(variant));
  return e.data;
}

constexpr std::array<std::string_view, 4> orientation_names = {"normal", "inverted", "left", "right"};
constexpr std::array<std::string_view, 7> xinput_names = {"zytronic", "usbest", "silicon", "vantrel",
                                                          "other", "another", "custom"};
constexpr std::array<std::string_view, 7> xinput_variants = {"Zytronic", "USBest", "Silicon", "Vantrel",
                                                             "Other", "Another", "Custom"};
constexpr std::array<std::string_view, 4> orientation_variants = {"Normal", "Inverted", "Left", "Right"};
constexpr std::array<std::string_view, 2> gamma_names = {"value", "rgb"};
Result<Orientation> read_orientation(const Json& v) {
  ZD_TRY(e, read_enum(v, orientation_names, "Orientation"));
  ZD_CHECK(expect_unit(e));
  return static_cast<Orientation>(e.index);
}

Result<CustomTransformation> read_custom(const Json& v) {
  ZD_TRY(object, record_object(v, "CustomTransformation"));
  ZD_TRY(name, string_member(*object, "name"));
  ZD_TRY(transform, string_member(*object, "transform"));
  return CustomTransformation{std::move(name), std::move(transform)};
}

Result<XInput> read_xinput(const Json& v) {
  ZD_TRY(e, read_enum(v, xinput_names, "XInput"));
  XInput x;
  x.kind = static_cast<XInput::Kind>(e.index);
  if (x.kind == XInput::Kind::Custom) {
    ZD_TRY(data, expect_data(e, "XInput::Custom"));
    ZD_TRY(custom, read_custom(*data));
    x.custom = std::move(custom);
  } else {
    ZD_CHECK(expect_unit(e));
  }
  return x;
}

Result<RGB> read_rgb(const Json& v) {
  ZD_TRY(object, record_object(v, "RGB"));
  ZD_TRY(red, f32_member(*object, "red"));
  ZD_TRY(green, f32_member(*object, "green"));
  ZD_TRY(blue, f32_member(*object, "blue"));
  return RGB{red, green, blue};
}

Result<Gamma> read_gamma(const Json& v) {
  ZD_TRY(e, read_enum(v, gamma_names, "Gamma"));
  Gamma g;
  if (e.index == 0) {
    ZD_TRY(data, expect_data(e, "Gamma::Value"));
    ZD_TRY(value, read_f32(*data));
    g.kind = Gamma::Kind::Value;
    g.value = value;
  } else {
    ZD_TRY(data, expect_data(e, "Gamma::RGB"));
    ZD_TRY(rgb, read_rgb(*data));
    g.kind = Gamma::Kind::RGB;
    g.rgb = rgb;
  }
  return g;
}

Result<std::vector<std::string>> read_string_list(const Json& v) {
  if (!v.is_array()) return fail(type_error(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    ZD_TRY(s, read_string(element));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::map<std::string, std::string>> read_string_map(const Json& v) {
  if (!v.is_object()) return fail(type_error(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.items()) {
    if (json::is_duplicate(value)) return fail("duplicate entry `" + key + "`");
    ZD_TRY(s, read_string(value));
    out.emplace(key, std::move(s));
  }
  return out;
}

// The parameters of a command, by the type of its `params`.
Result<XrandrRotation> read_value(const Json& v, std::type_identity<XrandrRotation>);
Result<XinputTransform> read_value(const Json& v, std::type_identity<XinputTransform>);
Result<SetGamma> read_value(const Json& v, std::type_identity<SetGamma>);
Result<RtspInput> read_value(const Json& v, std::type_identity<RtspInput>);
Result<App> read_value(const Json& v, std::type_identity<App>);
Result<AppVars> read_value(const Json& v, std::type_identity<AppVars>);
Result<std::string> read_value(const Json& v, std::type_identity<std::string>) { return read_string(v); }

// Parameters absent or null for a command without; required and of the
// command's form for the others.
template <class C>
Result<CommandType> read_params(const Json* params) {
  if constexpr (CommandWithParams<C>) {
    if (!params) return fail("missing field `params`");
    ZD_TRY(p, read_value(*params, std::type_identity<decltype(C::params)>{}));
    return CommandType{C{.params = std::move(p)}};
  } else {
    if (params && !params->is_null()) return fail(type_error(*params, "unit variant"));
    return CommandType{C{}};
  }
}

// The catalogue as tables indexed like CommandType's alternatives.
template <std::size_t... I>
constexpr auto command_names_of(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, CommandType>::name...};
}
constexpr auto command_indices = std::make_index_sequence<std::variant_size_v<CommandType>>{};
constexpr auto command_names = command_names_of(command_indices);

using ParamsReader = Result<CommandType> (*)(const Json*);
template <std::size_t... I>
constexpr auto params_readers_of(std::index_sequence<I...>) {
  return std::array<ParamsReader, sizeof...(I)>{&read_params<std::variant_alternative_t<I, CommandType>>...};
}
constexpr auto params_readers = params_readers_of(command_indices);

Result<std::size_t> read_command_name(const Json& v) {
  if (!v.is_string()) return fail(type_error(v, "variant identifier"));
  const auto& name = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < command_names.size(); ++i) {
    if (command_names[i] == name) return i;
  }
  return fail("unknown variant `" + name + "`, expected " + expected_names(command_names));
}

// --- text helpers ------------------------------------------------------------

std::string quote_text(std::string_view s) {
  std::string out;
  diag::quoted(out, s);
  return out;
}

// "Name { a: x, b: y }"
class RecordDiag {
 public:
  explicit RecordDiag(std::string_view name) : out_(name) { out_ += " {"; }
  RecordDiag& field(std::string_view name, std::string_view value) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  std::string done() { return out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

std::string wrap(std::string_view variant, std::string_view inner) {
  return std::string(variant) + "(" + std::string(inner) + ")";
}

std::string f32_text(float v) { return numbers::json(v); }

void write_member(std::string& out, bool& first, std::string_view name) {
  if (!first) out += ',';
  first = false;
  json::write_string(out, name);
  out += ':';
}

std::string xinput_text(const XInput& x) {
  std::string out;
  if (x.kind != XInput::Kind::Custom) {
    json::write_string(out, xinput_names[static_cast<std::size_t>(x.kind)]);
    return out;
  }
  out += R"({"custom":{"name":)";
  json::write_string(out, x.custom.name);
  out += R"(,"transform":)";
  json::write_string(out, x.custom.transform);
  out += "}}";
  return out;
}

// --- reading records -----------------------------------------------------------

Result<XrandrRotation> read_value(const Json& v, std::type_identity<XrandrRotation>) {
  ZD_TRY(object, record_object(v, "XrandrRotation"));
  ZD_TRY(screen, string_member(*object, "screen"));
  ZD_TRY(o, member(*object, "orientation", true));
  ZD_TRY(orientation, read_orientation(*o));
  return XrandrRotation{std::move(screen), orientation};
}

Result<XinputTransform> read_value(const Json& v, std::type_identity<XinputTransform>) {
  ZD_TRY(object, record_object(v, "XinputTransform"));
  ZD_TRY(x, member(*object, "xinput", true));
  ZD_TRY(xinput, read_xinput(*x));
  return XinputTransform{std::move(xinput)};
}

Result<SetGamma> read_value(const Json& v, std::type_identity<SetGamma>) {
  ZD_TRY(object, record_object(v, "SetGamma"));
  ZD_TRY(g, member(*object, "gamma", true));
  ZD_TRY(gamma, read_gamma(*g));
  return SetGamma{gamma};
}

Result<RtspInput> read_value(const Json& v, std::type_identity<RtspInput>) {
  ZD_TRY(object, record_object(v, "RtspInput"));
  ZD_TRY(rtsp, string_member(*object, "rtsp"));
  return RtspInput{std::move(rtsp)};
}

Result<App> read_value(const Json& v, std::type_identity<App>) {
  ZD_TRY(object, record_object(v, "App"));
  App app;
  ZD_TRY(name, string_member(*object, "app"));
  app.app = std::move(name);
  ZD_TRY(args, member(*object, "args", false));
  if (args) {
    ZD_TRY(list, read_string_list(*args));
    app.args = std::move(list);
  }
  ZD_TRY(exe, string_member(*object, "exe"));
  app.exe = std::move(exe);
  ZD_TRY(env, member(*object, "env", false));
  if (env) {
    ZD_TRY(map, read_string_map(*env));
    app.env = std::move(map);
  }
  return app;
}

Result<AppVars> read_value(const Json& v, std::type_identity<AppVars>) {
  ZD_TRY(object, record_object(v, "AppVars"));
  ZD_TRY(camera, string_member(*object, "camera"));
  ZD_TRY(kiosk_url, string_member(*object, "kiosk_url"));
  return AppVars{std::move(camera), std::move(kiosk_url)};
}

}  // namespace

// --- reading -------------------------------------------------------------------

template <class R>
Result<R> read_record(const Json& value) {
  return read_value(value, std::type_identity<R>{});
}

template <class R>
Result<R> parse_record(std::string_view text) {
  ZD_TRY(value, json::parse(text, json::Duplicates::mark));
  return read_record<R>(value);
}

template Result<XrandrRotation> read_record<XrandrRotation>(const Json&);
template Result<XinputTransform> read_record<XinputTransform>(const Json&);
template Result<SetGamma> read_record<SetGamma>(const Json&);
template Result<RtspInput> read_record<RtspInput>(const Json&);
template Result<App> read_record<App>(const Json&);
template Result<AppVars> read_record<AppVars>(const Json&);
template Result<XrandrRotation> parse_record<XrandrRotation>(std::string_view);
template Result<XinputTransform> parse_record<XinputTransform>(std::string_view);
template Result<SetGamma> parse_record<SetGamma>(std::string_view);
template Result<RtspInput> parse_record<RtspInput>(std::string_view);
template Result<App> parse_record<App>(std::string_view);
template Result<AppVars> parse_record<AppVars>(std::string_view);

Result<CommandType> read_command(const Json& value) {
  if (value.is_object()) {
    ZD_TRY(name, member(value, "command", true));
    ZD_TRY(index, read_command_name(*name));
    ZD_TRY(params, member(value, "params", false));
    return params_readers[index](params);
  }
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected adjacently tagged enum CommandType");
    }
    ZD_TRY(index, read_command_name(value[0]));
    return params_readers[index](&value[1]);
  }
  return fail(type_error(value, "adjacently tagged enum CommandType"));
}

// --- writing -------------------------------------------------------------------

std::string record_text(const XrandrRotation& r) {
  std::string out = R"({"screen":)";
  json::write_string(out, r.screen);
  out += R"(,"orientation":)";
  json::write_string(out, orientation_names[static_cast<std::size_t>(r.orientation)]);
  out += '}';
  return out;
}

std::string record_text(const XinputTransform& r) { return R"({"xinput":)" + xinput_text(r.xinput) + "}"; }

std::string record_text(const SetGamma& r) {
  if (r.gamma.kind == Gamma::Kind::Value) return R"({"gamma":{"value":)" + f32_text(r.gamma.value) + "}}";
  return R"({"gamma":{"rgb":{"red":)" + f32_text(r.gamma.rgb.red) + R"(,"green":)" + f32_text(r.gamma.rgb.green) +
         R"(,"blue":)" + f32_text(r.gamma.rgb.blue) + "}}}";
}

std::string record_text(const App& r) {
  std::string out = "{";
  bool first = true;
  write_member(out, first, "app");
  json::write_string(out, r.app);
  write_member(out, first, "args");
  out += '[';
  for (std::size_t i = 0; i < r.args.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, r.args[i]);
  }
  out += ']';
  write_member(out, first, "exe");
  json::write_string(out, r.exe);
  write_member(out, first, "env");
  out += '{';
  bool first_env = true;
  for (const auto& [key, value] : r.env) {
    write_member(out, first_env, key);
    json::write_string(out, value);
  }
  out += "}}";
  return out;
}

std::string record_text(const AppVars& r) {
  std::string out = R"({"camera":)";
  json::write_string(out, r.camera);
  out += R"(,"kiosk_url":)";
  json::write_string(out, r.kiosk_url);
  out += '}';
  return out;
}

Json to_json(Orientation o) { return orientation_names[static_cast<std::size_t>(o)]; }

Json to_json(const CustomTransformation& c) { return {{"name", c.name}, {"transform", c.transform}}; }

Json to_json(const XInput& x) {
  if (x.kind == XInput::Kind::Custom) return {{"custom", to_json(x.custom)}};
  return xinput_names[static_cast<std::size_t>(x.kind)];
}

Json to_json(const XrandrRotation& r) { return {{"orientation", to_json(r.orientation)}, {"screen", r.screen}}; }
Json to_json(const XinputTransform& r) { return {{"xinput", to_json(r.xinput)}}; }

Json to_json(const App& r) {
  Json env = Json::object();
  for (const auto& [key, value] : r.env) env[key] = value;
  return {{"app", r.app}, {"args", r.args}, {"env", std::move(env)}, {"exe", r.exe}};
}

Json to_json(const AppVars& r) { return {{"camera", r.camera}, {"kiosk_url", r.kiosk_url}}; }

Json to_json(const Output& o) { return {{"connected", o.connected}, {"name", o.name}, {"primary", o.primary}}; }

Json to_json(const Screen& s) {
  Json outputs = Json::array();
  for (const auto& o : s.outputs) outputs.push_back(to_json(o));
  return {{"outputs", std::move(outputs)}};
}

// --- diagnostic text -------------------------------------------------------------

std::string diag(Orientation o) { return std::string(orientation_variants[static_cast<std::size_t>(o)]); }

std::string diag(const CustomTransformation& c) {
  return RecordDiag("CustomTransformation").field("name", quote_text(c.name)).field("transform", quote_text(c.transform)).done();
}

std::string diag(const XInput& x) {
  const auto name = xinput_variants[static_cast<std::size_t>(x.kind)];
  if (x.kind == XInput::Kind::Custom) return wrap(name, diag(x.custom));
  return std::string(name);
}

std::string diag(const XrandrRotation& r) {
  return RecordDiag("XrandrRotation").field("screen", quote_text(r.screen)).field("orientation", diag(r.orientation)).done();
}

std::string diag(const XinputTransform& r) { return RecordDiag("XinputTransform").field("xinput", diag(r.xinput)).done(); }

std::string diag(const RGB& r) {
  return RecordDiag("RGB")
      .field("red", numbers::debug(r.red))
      .field("green", numbers::debug(r.green))
      .field("blue", numbers::debug(r.blue))
      .done();
}

std::string diag(const Gamma& g) {
  if (g.kind == Gamma::Kind::Value) return wrap("Value", numbers::debug(g.value));
  return wrap("RGB", diag(g.rgb));
}

std::string diag(const SetGamma& r) { return RecordDiag("SetGamma").field("gamma", diag(r.gamma)).done(); }

std::string diag(const RtspInput& r) { return RecordDiag("RtspInput").field("rtsp", quote_text(r.rtsp)).done(); }

std::string diag(const App& r) {
  std::string args = "[";
  for (std::size_t i = 0; i < r.args.size(); ++i) {
    if (i) args += ", ";
    args += quote_text(r.args[i]);
  }
  args += ']';
  std::string env = "{";
  bool first = true;
  for (const auto& [key, value] : r.env) {
    if (!first) env += ", ";
    first = false;
    env += quote_text(key) + ": " + quote_text(value);
  }
  env += '}';
  return RecordDiag("App").field("app", quote_text(r.app)).field("args", args).field("exe", quote_text(r.exe)).field("env", env).done();
}

std::string diag(const AppVars& r) {
  return RecordDiag("AppVars").field("camera", quote_text(r.camera)).field("kiosk_url", quote_text(r.kiosk_url)).done();
}

std::string diag(const Output& o) {
  return RecordDiag("Output")
      .field("name", quote_text(o.name))
      .field("connected", o.connected ? "true" : "false")
      .field("primary", o.primary ? "true" : "false")
      .done();
}

std::string diag(const Screen& s) {
  std::string outputs = "[";
  for (std::size_t i = 0; i < s.outputs.size(); ++i) {
    if (i) outputs += ", ";
    outputs += diag(s.outputs[i]);
  }
  outputs += ']';
  return RecordDiag("Screen").field("outputs", outputs).done();
}

namespace {
// Keys are shown as a quoted string; every other parameter by its own type.
std::string params_diag(const std::string& keys) { return quote_text(keys); }
template <class P>
std::string params_diag(const P& params) {
  return diag(params);
}
}  // namespace

std::string diag(const CommandType& c) {
  return std::visit(
      [](const auto& command) -> std::string {
        using C = std::decay_t<decltype(command)>;
        if constexpr (CommandWithParams<C>) {
          return wrap(C::variant, params_diag(command.params));
        } else {
          return std::string(C::variant);
        }
      },
      c);
}

std::string_view command_name(const CommandType& c) { return command_names[c.index()]; }

std::string_view xrandr_text(Orientation o) { return orientation_names[static_cast<std::size_t>(o)]; }

}  // namespace zd::data
