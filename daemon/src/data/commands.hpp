#pragma once
// The command catalogue: every command the server can send, the records and
// enumerations they carry, and the records the display handlers return.
// Each type is described once, beside its declaration (see data/record.hpp):
// its JSON form, its settings text and its diagnostic text follow from that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "data/record.hpp"
#include "data/secret.hpp"

namespace zd::data {

enum class Orientation { Normal, Inverted, Left, Right };
constexpr auto describe(std::type_identity<Orientation>) {
  return enumeration<Orientation>("Orientation", unit(Orientation::Normal, "normal", "Normal"),
                                  unit(Orientation::Inverted, "inverted", "Inverted"),
                                  unit(Orientation::Left, "left", "Left"), unit(Orientation::Right, "right", "Right"));
}

struct XrandrRotation {
  std::string screen;
  Orientation orientation = Orientation::Normal;
  friend bool operator==(const XrandrRotation&, const XrandrRotation&) = default;
};
constexpr auto describe(std::type_identity<XrandrRotation>) {
  return record<XrandrRotation>("XrandrRotation", field("screen", &XrandrRotation::screen),
                                field("orientation", &XrandrRotation::orientation));
}

struct CustomTransformation {
  std::string name;
  std::string transform;
  friend bool operator==(const CustomTransformation&, const CustomTransformation&) = default;
};
constexpr auto describe(std::type_identity<CustomTransformation>) {
  return record<CustomTransformation>("CustomTransformation", field("name", &CustomTransformation::name),
                                      field("transform", &CustomTransformation::transform));
}

// A touch controller: one of the known kinds, or a device named by the server
// with its own matrix.
struct XInput {
  enum class Kind { Zytronic, USBest, Silicon, Vantrel, Other, Another, Custom };
  Kind kind = Kind::Zytronic;
  CustomTransformation custom;  // only for Kind::Custom
  friend bool operator==(const XInput&, const XInput&) = default;
};
constexpr auto describe(std::type_identity<XInput>) {
  using K = XInput::Kind;
  return tagged("XInput", &XInput::kind, unit(K::Zytronic, "zytronic", "Zytronic"), unit(K::USBest, "usbest", "USBest"),
                unit(K::Silicon, "silicon", "Silicon"), unit(K::Vantrel, "vantrel", "Vantrel"),
                unit(K::Other, "other", "Other"), unit(K::Another, "another", "Another"),
                with_data(K::Custom, "custom", "Custom", &XInput::custom));
}

struct XinputTransform {
  XInput xinput;
  friend bool operator==(const XinputTransform&, const XinputTransform&) = default;
};
constexpr auto describe(std::type_identity<XinputTransform>) {
  return record<XinputTransform>("XinputTransform", field("xinput", &XinputTransform::xinput));
}

struct RGB {
  float red = 1, green = 1, blue = 1;
  friend bool operator==(const RGB&, const RGB&) = default;
};
constexpr auto describe(std::type_identity<RGB>) {
  return record<RGB>("RGB", field("red", &RGB::red), field("green", &RGB::green), field("blue", &RGB::blue));
}

struct Gamma {
  enum class Kind { Value, RGB };
  Kind kind = Kind::Value;
  float value = 1;  // Kind::Value
  RGB rgb;          // Kind::RGB
  friend bool operator==(const Gamma&, const Gamma&) = default;
};
constexpr auto describe(std::type_identity<Gamma>) {
  return tagged("Gamma", &Gamma::kind, with_data(Gamma::Kind::Value, "value", "Value", &Gamma::value),
                with_data(Gamma::Kind::RGB, "rgb", "RGB", &Gamma::rgb));
}

struct SetGamma {
  Gamma gamma;
  friend bool operator==(const SetGamma&, const SetGamma&) = default;
};
constexpr auto describe(std::type_identity<SetGamma>) {
  return record<SetGamma>("SetGamma", field("gamma", &SetGamma::gamma));
}

struct RtspInput {
  std::string rtsp;
  friend bool operator==(const RtspInput&, const RtspInput&) = default;
};
constexpr auto describe(std::type_identity<RtspInput>) {
  return record<RtspInput>("RtspInput", field("rtsp", &RtspInput::rtsp));
}

struct App {
  std::string app;
  std::vector<std::string> args;
  std::string exe;
  std::map<std::string, std::string> env;
  friend bool operator==(const App&, const App&) = default;
};
constexpr auto describe(std::type_identity<App>) {
  return record<App>("App", field("app", &App::app), optional_field("args", &App::args), field("exe", &App::exe),
                     optional_field("env", &App::env));
}

struct AppVars {
  std::string camera;
  std::string kiosk_url;
  friend bool operator==(const AppVars&, const AppVars&) = default;
};
constexpr auto describe(std::type_identity<AppVars>) {
  return record<AppVars>("AppVars", field("camera", &AppVars::camera), field("kiosk_url", &AppVars::kiosk_url));
}

enum class Power { On, Off };
constexpr auto describe(std::type_identity<Power>) {
  return enumeration<Power>("Power", unit(Power::On, "on", "On"), unit(Power::Off, "off", "Off"));
}

struct DisplayPower {
  Power power = Power::On;
  friend bool operator==(const DisplayPower&, const DisplayPower&) = default;
};
constexpr auto describe(std::type_identity<DisplayPower>) {
  return record<DisplayPower>("DisplayPower", field("power", &DisplayPower::power));
}

// A package of the daemon to install: where to fetch it, its SHA-256 (64 hex
// digits) and the Base64 of a signature over its bytes.
struct UpdatePackage {
  std::string url;
  std::string sha256;
  std::string signature;
  friend bool operator==(const UpdatePackage&, const UpdatePackage&) = default;
};
constexpr auto describe(std::type_identity<UpdatePackage>) {
  return record<UpdatePackage>("UpdatePackage", field("url", &UpdatePackage::url),
                               field("sha256", &UpdatePackage::sha256), field("signature", &UpdatePackage::signature));
}

// The device's own credential, given by the server once it admitted the
// device: presented at every connection from then on.
struct DeviceToken {
  Secret token;
  friend bool operator==(const DeviceToken&, const DeviceToken&) = default;
};
constexpr auto describe(std::type_identity<DeviceToken>) {
  return record<DeviceToken>("DeviceToken", field("token", &DeviceToken::token));
}

// How many of the log's newest lines the server asks for (1 to 1000).
struct LogLines {
  std::uint32_t lines = 0;
  friend bool operator==(const LogLines&, const LogLines&) = default;
};
constexpr auto describe(std::type_identity<LogLines>) {
  return record<LogLines>("LogLines", field("lines", &LogLines::lines));
}

struct Output {
  std::string name;
  bool connected = false;
  bool primary = false;
  friend bool operator==(const Output&, const Output&) = default;
};
constexpr auto describe(std::type_identity<Output>) {
  return record<Output>("Output", field("name", &Output::name), field("connected", &Output::connected),
                        field("primary", &Output::primary));
}

struct Screen {
  std::vector<Output> outputs;
  friend bool operator==(const Screen&, const Screen&) = default;
};
constexpr auto describe(std::type_identity<Screen>) {
  return record<Screen>("Screen", field("outputs", &Screen::outputs));
}

// --- the commands ------------------------------------------------------------

// A command's name on the wire, as a template argument.
template <std::size_t N>
struct CommandName {
  char text[N]{};
  constexpr CommandName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// "set_xinput_transform" -> "SetXinputTransform": the name in diagnostic text.
template <std::size_t N>
struct CamelCase {
  std::array<char, N> text{};
  std::size_t size = 0;
  constexpr explicit CamelCase(const char (&name)[N]) {
    bool upper = true;
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const char c = name[i];
      if (c == '_') {
        upper = true;
        continue;
      }
      text[size++] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  constexpr std::string_view view() const { return {text.data(), size}; }
};

struct NoParams {
  friend bool operator==(NoParams, NoParams) = default;
};

// When a command is answered: after its work (every command but one), or
// before it, when the work ends the daemon (the reboot).
enum class Answered { after_work, before_work };

// How long a command's work may take: a few scripts and a transfer to the
// server (every command but one), or a download as large as a package.
enum class Lasts { scripts, a_download };

template <CommandName Name, class Params = NoParams, Answered When = Answered::after_work,
          Lasts How_long = Lasts::scripts>
struct Command {
  using ParamsType = Params;
  static constexpr std::string_view name = Name.view();
  static constexpr CamelCase<sizeof(Name.text)> variant_text{Name.text};
  static constexpr std::string_view variant = variant_text.view();
  static constexpr bool answered_before_work = When == Answered::before_work;
  static constexpr Lasts lasts = How_long;
  [[no_unique_address]] Params params{};
  friend bool operator==(const Command&, const Command&) = default;
};

// The catalogue, in the order of the wire's variant list. A command is one
// line here and one handler (`handle` for `command<"name">`, beside the
// handler in command/): the reader, the names, the diagnostic text, the
// development server's catalogue and the dispatch follow from this list. A
// command whose parameters cannot be read, or that has no handler, does not
// compile.
using CommandType = std::variant<                            //
    Command<"list_display">,                                 //
    Command<"set_xrandr_rotation", XrandrRotation>,          //
    Command<"list_xinput">,                                  //
    Command<"set_default_xinputs">,                          //
    Command<"set_xinput_transform", XinputTransform>,        //
    Command<"set_gamma", SetGamma>,                          //
    Command<"keyboard", std::string>,                        // the keys to press
    Command<"force_restart", NoParams, Answered::before_work>,  // the reboot
    Command<"update_screenshot">,                            //
    Command<"take_screenshot">,                              //
    Command<"take_rtsp_screenshot", RtspInput>,              //
    Command<"set_app", App>,                                 //
    Command<"set_app_vars", AppVars>,                        //
    Command<"set_display_power", DisplayPower>,              //
    Command<"update_daemon", UpdatePackage, Answered::after_work, Lasts::a_download>,  //
    Command<"set_device_token", DeviceToken>,                // never shown in the log
    Command<"get_log", LogLines>>;                           //

template <class C>
concept CommandWithParams = !std::is_same_v<typename C::ParamsType, NoParams>;

namespace catalogue_detail {
template <CommandName Name, class List>
struct Named;
template <CommandName Name, class... C>
struct Named<Name, std::variant<C...>> {
  static constexpr std::size_t index = [] {
    constexpr std::array<std::string_view, sizeof...(C)> names{C::name...};
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == Name.view()) return i;
    }
    return names.size();
  }();
  static_assert(index < sizeof...(C), "no command of this name in the catalogue");
  using type = std::variant_alternative_t<index, std::variant<C...>>;
};
}  // namespace catalogue_detail

// The command of the catalogue named `Name` on the wire: command<"set_gamma">.
template <CommandName Name>
using command = typename catalogue_detail::Named<Name, CommandType>::type;

// --- reading and showing commands -----------------------------------------------

// {"command":NAME,"params":P} or [NAME, P]. Values read with duplicate
// members marked (see json::Duplicates) have those members refused.
Result<CommandType> read_command(const nlohmann::json& value);

// SetGamma(SetGamma { gamma: Value(1.0) }), ListDisplay.
std::string diag(const CommandType& c);

// The command's JSON name: "list_display", "set_gamma", ...
std::string_view command_name(const CommandType& c);

// Whether the command is answered before its work is done (see Answered).
bool answered_before_work(const CommandType& c);

// How long the command's work may take (see Lasts).
Lasts lasts(const CommandType& c);

// The name of the command a request's payload names when its parameters
// hold a secret (set_device_token): its text is never logged.
std::optional<std::string_view> secret_command(const nlohmann::json& payload);

// Every command with the shape of its parameters, for other programs (the
// development server checks what it sends against it):
// {"commands":[{"name":"set_gamma","params":{"record":"SetGamma",...},
//   "answered_before_work":false}, ...]}
nlohmann::json catalogue();

// The text handed to xrandr: normal, inverted, left, right.
inline std::string_view xrandr_text(Orientation o) { return wire_name(o); }

}  // namespace zd::data
