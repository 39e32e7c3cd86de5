#pragma once
// The command catalogue: every command the server can send, the records and
// enumerations they carry, and the records the display handlers return.
// Each type has one JSON form and one diagnostic text.

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zd::data {

enum class Orientation { Normal, Inverted, Left, Right };

struct XrandrRotation {
  std::string screen;
  Orientation orientation = Orientation::Normal;
  friend bool operator==(const XrandrRotation&, const XrandrRotation&) = default;
};

struct CustomTransformation {
  std::string name;
  std::string transform;
  friend bool operator==(const CustomTransformation&, const CustomTransformation&) = default;
};

struct XInput {
  enum class Kind { Zytronic, USBest, Silicon, Vantrel, Other, Another, Custom };
  Kind kind = Kind::Zytronic;
  CustomTransformation custom;  // only for Kind::Custom
  friend bool operator==(const XInput&, const XInput&) = default;
};

struct XinputTransform {
  XInput xinput;
  friend bool operator==(const XinputTransform&, const XinputTransform&) = default;
};

struct RGB {
  float red = 1, green = 1, blue = 1;
  friend bool operator==(const RGB&, const RGB&) = default;
};

struct Gamma {
  enum class Kind { Value, RGB };
  Kind kind = Kind::Value;
  float value = 1;  // Kind::Value
  RGB rgb;          // Kind::RGB
  friend bool operator==(const Gamma&, const Gamma&) = default;
};

struct SetGamma {
  Gamma gamma;
  friend bool operator==(const SetGamma&, const SetGamma&) = default;
};

struct RtspInput {
  std::string rtsp;
  friend bool operator==(const RtspInput&, const RtspInput&) = default;
};

struct App {
  std::string app;
  std::vector<std::string> args;
  std::string exe;
  std::map<std::string, std::string> env;
  friend bool operator==(const App&, const App&) = default;
};

struct AppVars {
  std::string camera;
  std::string kiosk_url;
  friend bool operator==(const AppVars&, const AppVars&) = default;
};

struct Output {
  std::string name;
  bool connected = false;
  bool primary = false;
  friend bool operator==(const Output&, const Output&) = default;
};

struct Screen {
  std::vector<Output> outputs;
  friend bool operator==(const Screen&, const Screen&) = default;
};

// The catalogue: one type per command, in the order of the wire's variant
// list. Each names itself on the wire (`name`) and in diagnostic text
// (`variant`); a command with parameters holds them in `params`, whose type
// decides how they are read and shown. Everything else (the reader, the
// names, the diagnostic text, the handler call) is derived from this list,
// so adding a command is one type here and one handler, and a command whose
// parameters cannot be read or that has no handler does not compile.
namespace cmd {
#define ZD_COMMAND(type, wire_name)                           \
  static constexpr std::string_view name = wire_name;         \
  static constexpr std::string_view variant = #type

struct ListDisplay { ZD_COMMAND(ListDisplay, "list_display"); };
struct SetXrandrRotation { ZD_COMMAND(SetXrandrRotation, "set_xrandr_rotation"); XrandrRotation params; };
struct ListXinput { ZD_COMMAND(ListXinput, "list_xinput"); };
struct SetDefaultXinputs { ZD_COMMAND(SetDefaultXinputs, "set_default_xinputs"); };
struct SetXinputTransform { ZD_COMMAND(SetXinputTransform, "set_xinput_transform"); XinputTransform params; };
struct SetGamma { ZD_COMMAND(SetGamma, "set_gamma"); data::SetGamma params; };
struct Keyboard { ZD_COMMAND(Keyboard, "keyboard"); std::string params; };  // the keys
struct ForceRestart { ZD_COMMAND(ForceRestart, "force_restart"); };
struct UpdateScreenshot { ZD_COMMAND(UpdateScreenshot, "update_screenshot"); };
struct TakeScreenshot { ZD_COMMAND(TakeScreenshot, "take_screenshot"); };
struct TakeRtspScreenshot { ZD_COMMAND(TakeRtspScreenshot, "take_rtsp_screenshot"); RtspInput params; };
struct SetApp { ZD_COMMAND(SetApp, "set_app"); App params; };
struct SetAppVars { ZD_COMMAND(SetAppVars, "set_app_vars"); AppVars params; };

#undef ZD_COMMAND
}  // namespace cmd

using CommandType =
    std::variant<cmd::ListDisplay, cmd::SetXrandrRotation, cmd::ListXinput, cmd::SetDefaultXinputs,
                 cmd::SetXinputTransform, cmd::SetGamma, cmd::Keyboard, cmd::ForceRestart, cmd::UpdateScreenshot,
                 cmd::TakeScreenshot, cmd::TakeRtspScreenshot, cmd::SetApp, cmd::SetAppVars>;

template <class C>
concept CommandWithParams = requires(const C& c) { c.params; };

// --- reading ---------------------------------------------------------------
// {"command":NAME,"params":P} or [NAME, P]. Values read with duplicate
// members marked (see json::Duplicates) have those members refused.
Result<CommandType> read_command(const nlohmann::json& value);

// A record from a JSON value, by the same rules as inside a command.
template <class R>
Result<R> read_record(const nlohmann::json& value);

// A record from JSON text: exactly one value, whitespace around it allowed.
template <class R>
Result<R> parse_record(std::string_view text);

// --- writing ---------------------------------------------------------------
// Compact text with the members in declared order (the settings files).
std::string record_text(const XrandrRotation& r);
std::string record_text(const XinputTransform& r);
std::string record_text(const SetGamma& r);
std::string record_text(const App& r);
std::string record_text(const AppVars& r);

// JSON values (objects keep their members sorted by key).
nlohmann::json to_json(Orientation o);
nlohmann::json to_json(const CustomTransformation& c);
nlohmann::json to_json(const XInput& x);
nlohmann::json to_json(const XrandrRotation& r);
nlohmann::json to_json(const XinputTransform& r);
nlohmann::json to_json(const App& r);
nlohmann::json to_json(const AppVars& r);
nlohmann::json to_json(const Output& o);
nlohmann::json to_json(const Screen& s);

// --- diagnostic text -------------------------------------------------------
std::string diag(Orientation o);
std::string diag(const CustomTransformation& c);
std::string diag(const XInput& x);
std::string diag(const XrandrRotation& r);
std::string diag(const XinputTransform& r);
std::string diag(const RGB& r);
std::string diag(const Gamma& g);
std::string diag(const SetGamma& r);
std::string diag(const RtspInput& r);
std::string diag(const App& r);
std::string diag(const AppVars& r);
std::string diag(const Output& o);
std::string diag(const Screen& s);
std::string diag(const CommandType& c);

// The command's JSON name: "list_display", "set_gamma", ...
std::string_view command_name(const CommandType& c);

// The text handed to xrandr: normal, inverted, left, right.
std::string_view xrandr_text(Orientation o);

}  // namespace zd::data
