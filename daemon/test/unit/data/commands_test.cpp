/*
 * Tests the command and record layer. It checks how envelopes are read in each accepted form and
 * the exact error text for rejected input. It checks the three text forms of each record (settings
 * text, sorted JSON value, diagnostic) and round-trips through parse_record. It also covers strict
 * integer reading and the catalogue that describes every command. read_text runs the JSON reader
 * and then read_command, so a syntax error fails an EXPECT before read_command sees a value.
 * Adding a command needs a row in EveryCommandInBothForms, because that test compares the names it
 * covers with the catalogue.
 */
#include "data/commands.hpp"

#include <gtest/gtest.h>

#include <set>

#include "data/json_read.hpp"
#include "data/json_write.hpp"

namespace zd::data {
namespace {

namespace json = zd::json;

// Collects the "name" of each entry in the catalogue's "commands" array, so the case table can be
// checked for completeness.
std::set<std::string> every_command_name() {
  std::set<std::string> names;
  const auto all = catalogue();
  for (const auto& c : all["commands"]) names.insert(c["name"].get<std::string>());
  return names;
}

// A command as the envelope reader hands it over (duplicates marked).
Result<CommandType> read_text(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  // When parsing fails, a null JSON value is passed on so the caller still gets a Result; the
  // EXPECT above has already reported the text.
  return read_command(v ? *v : nlohmann::json());
}

TEST(CommandRead, EveryCommandInBothForms) {
  const struct {
    const char* name;
    const char* params;  // nullptr: a command without parameters
    // The expected diagnostic text, which names the variant and its fields.
    const char* diag;
  } cases[] = {
      {"list_display", nullptr, "ListDisplay"},
      {"set_xrandr_rotation", R"({"screen":"DP-1","orientation":"left"})",
       R"(SetXrandrRotation(XrandrRotation { screen: "DP-1", orientation: Left }))"},
      {"list_xinput", nullptr, "ListXinput"},
      {"set_default_xinputs", nullptr, "SetDefaultXinputs"},
      {"set_xinput_transform", R"({"xinput":"zytronic"})", "SetXinputTransform(XinputTransform { xinput: Zytronic })"},
      {"set_gamma", R"({"gamma":{"rgb":{"red":1,"green":0.9,"blue":0.8}}})",
       "SetGamma(SetGamma { gamma: RGB(RGB { red: 1.0, green: 0.9, blue: 0.8 }) })"},
      {"keyboard", R"("F5")", R"(Keyboard("F5"))"},
      {"force_restart", nullptr, "ForceRestart"},
      {"update_screenshot", nullptr, "UpdateScreenshot"},
      {"take_screenshot", nullptr, "TakeScreenshot"},
      {"take_rtsp_screenshot", R"({"rtsp":"rtsp://cam/1"})", R"(TakeRtspScreenshot(RtspInput { rtsp: "rtsp://cam/1" }))"},
      {"set_app", R"({"app":"kiosk","exe":"/usr/bin/kiosk","args":["-f"],"env":{"B":"2","A":"1"}})",
       R"(SetApp(App { app: "kiosk", args: ["-f"], exe: "/usr/bin/kiosk", env: {"A": "1", "B": "2"} }))"},
      {"set_app_vars", R"({"camera":"rtsp://c","kiosk_url":"https://k"})",
       R"(SetAppVars(AppVars { camera: "rtsp://c", kiosk_url: "https://k" }))"},
      {"set_display_power", R"({"power":"off"})", "SetDisplayPower(DisplayPower { power: Off })"},
      {"update_daemon", R"({"url":"https://s/p.deb","sha256":"ab","signature":"c2ln"})",
       "UpdateDaemon(UpdatePackage { url: \"https://s/p.deb\", sha256: \"ab\", signature: \"c2ln\" })"},
      // A secret is never shown.
      {"set_device_token", R"({"token":"s3cr3t-t0ken-value"})", "SetDeviceToken(DeviceToken { token: *** })"},
      {"get_log", R"({"lines":20})", "GetLog(LogLines { lines: 20 })"},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    covered.insert(c.name);
    // A command without parameters is written with "params":null in the first three forms.
    const std::string params = c.params ? c.params : "null";
    // The forms are: an object with command first; an object with params first plus an unknown
    // member "x", which must be ignored; and a two-element array [name, params]. For list_display
    // the third is ["list_display",null].
    std::vector<std::string> forms = {
        std::string(R"({"command":")") + c.name + R"(","params":)" + params + "}",
        std::string(R"({"x":[1],"params":)") + params + R"(,"command":")" + c.name + R"("})",
        std::string(R"([")") + c.name + R"(",)" + params + "]",
    };
    // Only a parameterless command may leave params out of the object form.
    if (!c.params) forms.push_back(std::string(R"({"command":")") + c.name + R"("})");
    for (const auto& text : forms) {
      auto got = read_text(text);
      ASSERT_TRUE(got) << text << ": " << got.error().message;
      // The set_app row shows that env keys come out sorted (A before B) and args before exe,
      // whatever order the input uses.
      EXPECT_EQ(diag(*got), c.diag) << text;
      EXPECT_EQ(command_name(*got), c.name);
    }
  }
  // Fails if a catalogue command has no row here, or if a row names a command the catalogue lacks.
  EXPECT_EQ(covered, every_command_name());
}

TEST(CommandRead, OnlyCommandsWithASecretAreNamedAsSuch) {
  // Each text is paired with the name secret_command must report, or nullptr for none. A bare
  // string is not an envelope, so it gives no name even though it spells set_device_token.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"command":"set_device_token","params":{"token":"x"}})", "set_device_token"},
      {R"(["set_device_token",{"token":"x"}])", "set_device_token"},
      {R"({"command":"set_device_token","params":5})", "set_device_token"},  // unreadable: still not shown
      {R"({"command":"set_app_vars","params":{"camera":"c","kiosk_url":"k"}})", nullptr},
      {R"({"command":5})", nullptr},
      {R"("set_device_token")", nullptr},
  };
  for (const auto& [text, name] : cases) {
    // The result is dereferenced without checking because every case is well-formed JSON.
    const auto secret = secret_command(*json::parse(text));
    EXPECT_EQ(secret.has_value(), name != nullptr) << text;
    if (name && secret) EXPECT_EQ(*secret, name) << text;
  }
}

TEST(CommandRead, Rejections) {
  // Only the start of each actual message is compared, so a row may give a prefix, such as the
  // list of expected variants cut after the first one.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"command":"list_display","params":5})", "invalid type: integer `5`, expected unit variant"},
      {R"({"command":"set_gamma","other":{"gamma":{"value":1}}})", "missing field `params`"},
      {R"({"params":null})", "missing field `command`"},
      {R"({"command":"reboot"})", "unknown variant `reboot`, expected one of `list_display`, "},
      {R"({"command":"List_Display"})", "unknown variant `List_Display`"},
      {R"({"command":"list_display","command":"list_display"})", "duplicate field `command`"},
      {R"({"command":"keyboard","params":"a","params":"b"})", "duplicate field `params`"},
      {R"({"command":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"(["list_display"])", "invalid length 1, expected adjacently tagged enum CommandType"},
      {R"(["list_display",null,null])", "invalid length 3"},
      {R"("list_display")", "invalid type: string \"list_display\", expected adjacently tagged enum CommandType"},
      {R"({"command":"keyboard","params":5})", "invalid type: integer `5`, expected a string"},
      {R"({"command":"set_xinput_transform","params":{"xinput":"Vantrel"}})", "unknown variant `Vantrel`"},
      {R"({"command":"set_xinput_transform","params":{"xinput":"custom"}})", "invalid type: unit variant"},
      {R"({"command":"set_xinput_transform","params":{"xinput":{"other":1}}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"command":"set_xinput_transform","params":{"xinput":{"custom":{"name":"T"}}}})", "missing field `transform`"},
      {R"({"command":"set_gamma","params":{"gamma":{"rgb":{"red":1,"green":1}}}})", "missing field `blue`"},
      {R"({"command":"set_gamma","params":{"gamma":{"value":1,"rgb":{"red":1,"green":1,"blue":1}}}})", "invalid length 2"},
      {R"({"command":"set_gamma","params":{"gamma":{"value":"1"}}})", "invalid type: string \"1\", expected f32"},
      {R"({"command":"set_gamma","params":{"gamma":"value"}})", "invalid type: unit variant"},
      {R"({"command":"set_gamma","params":{"gamma":{"value":-1e100}}})", "invalid value: -1e100, expected a 32-bit number"},
      {R"({"command":"set_xrandr_rotation","params":{"screen":"DP-1","orientation":"Left"}})", "unknown variant `Left`"},
      {R"({"command":"set_xrandr_rotation","params":{"screen":"DP-1","screen":"DP-2","orientation":"left"}})", "duplicate field `screen`"},
      {R"({"command":"set_app","params":{"app":"a","args":[]}})", "missing field `exe`"},
      {R"({"command":"set_app","params":{"app":"a","exe":"/x","args":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"command":"set_app","params":{"app":"a","exe":"/x","env":{"A":1}}})", "invalid type: integer `1`, expected a string"},
      {R"({"command":"set_app","params":{"app":"a","exe":"/x","args":null}})", "invalid type: null, expected a sequence"},
      {R"({"command":"set_app_vars","params":{"camera":"c"}})", "missing field `kiosk_url`"},
      {R"({"command":"take_rtsp_screenshot","params":[]})", "invalid type: sequence, expected struct RtspInput"},
  };
  for (const auto& [text, message] : cases) {
    auto got = read_text(text);
    ASSERT_FALSE(got) << text;
    // Takes the prefix of the actual message that has the expected message's length; a shorter
    // actual message cannot match.
    EXPECT_EQ(got.error().message.substr(0, std::string_view(message).size()), message) << text;
  }
}

TEST(CommandRead, EnumerationForms) {
  // A plain string selects a unit kind, and an object {"other":null} is also accepted for kind
  // other; unknown members such as "extra" are ignored.
  auto xinput = [](const char* text) { return read_record<XinputTransform>(nlohmann::json::parse(text)); };
  EXPECT_EQ(xinput(R"({"xinput":"vantrel"})")->xinput.kind, XInput::Kind::Vantrel);
  EXPECT_EQ(xinput(R"({"xinput":{"other":null}})")->xinput.kind, XInput::Kind::Other);
  EXPECT_EQ(xinput(R"({"xinput":"usbest","extra":1})")->xinput.kind, XInput::Kind::USBest);
  // Gamma is read as an object with one key naming the kind: {"value":1} selects Value and stores
  // the number as a float.
  auto gamma = read_record<SetGamma>(nlohmann::json::parse(R"({"gamma":{"value":1}})"));
  ASSERT_TRUE(gamma);
  EXPECT_EQ(gamma->gamma.kind, Gamma::Kind::Value);
  EXPECT_EQ(gamma->gamma.value, 1.0f);
  // args and env are optional in App, so members left out read as empty.
  auto app = read_record<App>(nlohmann::json::parse(R"({"exe":"/x","app":"a"})"));
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->args.empty());
  EXPECT_TRUE(app->env.empty());
}

// Each record's three forms: the settings file, the JSON value (members
// sorted) and the diagnostic text.
struct RecordForms {
  // The record_text (settings file) form, which keeps the fields in declaration order.
  std::string text;
  // The to_json value written by json::to_text, in which members come out sorted by name.
  std::string value;
  std::string diag;
  // The defaulted equality compares all three forms.
  friend bool operator==(const RecordForms&, const RecordForms&) = default;
};
template <class R>
RecordForms forms_of(const R& record) {
  // Builds all three forms from one record so that a case row stays compact.
  return {record_text(record), json::to_text(to_json(record)), diag(record)};
}

TEST(Records, SettingsTextJsonValueAndDiag) {
  const XinputTransform custom{{XInput::Kind::Custom, {"Touch \"x\"\t\x1b'", "1 0 0 0 1 0 0 0 1"}}};
  // The fields in order are app, args, exe and env, matching the settings text below.
  const App app{"kiosk", {"--a", "b"}, "/usr/bin/kiosk", {{"K", "v"}}};
  const struct {
    const char* name;
    RecordForms got;
    RecordForms expected;
  } cases[] = {
      {"rotation", forms_of(XrandrRotation{"HDMI-1", Orientation::Left}),
       {R"({"screen":"HDMI-1","orientation":"left"})", R"({"orientation":"left","screen":"HDMI-1"})",
        R"(XrandrRotation { screen: "HDMI-1", orientation: Left })"}},
      {"custom touch device", forms_of(custom),
       {R"({"xinput":{"custom":{"name":"Touch \"x\"\t\u001b'","transform":"1 0 0 0 1 0 0 0 1"}}})",
        R"({"xinput":{"custom":{"name":"Touch \"x\"\t\u001b'","transform":"1 0 0 0 1 0 0 0 1"}}})",
        R"(XinputTransform { xinput: Custom(CustomTransformation { name: "Touch \"x\"\t\u{1b}'", transform: "1 0 0 0 1 0 0 0 1" }) })"}},
      {"app", forms_of(app),
       {R"({"app":"kiosk","args":["--a","b"],"exe":"/usr/bin/kiosk","env":{"K":"v"}})",
        R"({"app":"kiosk","args":["--a","b"],"env":{"K":"v"},"exe":"/usr/bin/kiosk"})",
        R"(App { app: "kiosk", args: ["--a", "b"], exe: "/usr/bin/kiosk", env: {"K": "v"} })"}},
      {"app vars", forms_of(AppVars{"c", "k"}),
       {R"({"camera":"c","kiosk_url":"k"})", R"({"camera":"c","kiosk_url":"k"})",
        R"(AppVars { camera: "c", kiosk_url: "k" })"}},
  };
  for (const auto& c : cases) {
    // The forms are compared one at a time so that a failure shows which form differs.
    EXPECT_EQ(c.got.text, c.expected.text) << c.name;
    EXPECT_EQ(c.got.value, c.expected.value) << c.name;
    EXPECT_EQ(c.got.diag, c.expected.diag) << c.name;
  }
}

TEST(Records, GammaTextsAndRoundTrips) {
  // Each case holds a record, its settings text and its diagnostic text. JSON writes 1e-5 as
  // 0.00001, while the diagnostic uses 1e-5. In the RGB case the scalar 1 does not appear in
  // either text.
  const std::pair<SetGamma, std::pair<const char*, const char*>> cases[] = {
      {SetGamma{{Gamma::Kind::Value, 1.0f, {}}}, {R"({"gamma":{"value":1.0}})", "SetGamma { gamma: Value(1.0) }"}},
      {SetGamma{{Gamma::Kind::Value, 1.2f, {}}}, {R"({"gamma":{"value":1.2}})", "SetGamma { gamma: Value(1.2) }"}},
      {SetGamma{{Gamma::Kind::Value, 1e-5f, {}}}, {R"({"gamma":{"value":0.00001}})", "SetGamma { gamma: Value(1e-5) }"}},
      {SetGamma{{Gamma::Kind::RGB, 1, {1.0f, 0.9f, 0.8f}}},
       {R"({"gamma":{"rgb":{"red":1.0,"green":0.9,"blue":0.8}}})", "SetGamma { gamma: RGB(RGB { red: 1.0, green: 0.9, blue: 0.8 }) }"}},
  };
  for (const auto& [record, texts] : cases) {
    EXPECT_EQ(record_text(record), texts.first);
    EXPECT_EQ(diag(record), texts.second);
    // Reading the text back must give an equal record and then the same text again, so the float
    // digits survive the round trip.
    auto back = parse_record<SetGamma>(texts.first);
    ASSERT_TRUE(back) << texts.first;
    EXPECT_EQ(*back, record);
    EXPECT_EQ(record_text(*back), texts.first);
  }
}

TEST(Records, EveryRecordRoundTripsThroughItsText) {
  // Strings with a space, an apostrophe and a newline, and env keys given out of order, exercise
  // escaping and map ordering in the round trip.
  const App app{"a", {"x y", "'"}, "/bin/a", {{"Z", "1"}, {"A", "\n"}}};
  EXPECT_EQ(*parse_record<App>(record_text(app)), app);
  // Query characters and a non-ASCII letter in the URLs must also survive.
  const AppVars vars{"rtsp://c?a=1&b", "https://k/ü"};
  EXPECT_EQ(*parse_record<AppVars>(record_text(vars)), vars);
  const XrandrRotation rot{"DP-1", Orientation::Inverted};
  EXPECT_EQ(*parse_record<XrandrRotation>(record_text(rot)), rot);
  // Each kind that carries no payload; Custom is covered in the previous test because it needs a
  // name and a transform.
  for (auto kind : {XInput::Kind::Zytronic, XInput::Kind::USBest, XInput::Kind::Silicon, XInput::Kind::Vantrel,
                    XInput::Kind::Other, XInput::Kind::Another}) {
    const XinputTransform x{{kind, {}}};
    EXPECT_EQ(*parse_record<XinputTransform>(record_text(x)), x);
  }
}

// A whole number (a count, a size) is an integer in JSON and nothing else.
TEST(Records, AWholeNumberIsReadStrictly) {
  const struct {
    const char* text;
    // nullopt means the read must fail with the error text given beside it.
    std::optional<std::uint32_t> value;
    const char* error;
  } cases[] = {
      {"5", 5, ""},
      {"0", 0, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected u32"},
      {"5.0", std::nullopt, "invalid type: floating point `5.0`, expected u32"},
      {"\"5\"", std::nullopt, "invalid type: string \"5\", expected u32"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected u32"},
  };
  for (const auto& c : cases) {
    const auto got = read_record<std::uint32_t>(*json::parse(c.text));
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_EQ(*got, *c.value) << c.text;
      std::string text;
      // For every accepted value, the settings text written by the codec must equal the input
      // digits exactly.
      Codec<std::uint32_t>::text(text, *got);
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
  // shape is the word the catalogue uses for this type of parameter.
  EXPECT_EQ(Codec<std::uint32_t>::shape(), "integer");
}

TEST(Records, ParseRecordIsStrictAboutText) {
  // Whitespace around the value and unknown members are accepted.
  EXPECT_TRUE(parse_record<AppVars>(" {\"camera\":\"c\",\"kiosk_url\":\"k\",\"more\":[1]}\n\t"));
  // A trailing second value, a duplicate member, empty input and an unclosed object are all
  // rejected.
  EXPECT_FALSE(parse_record<AppVars>(R"({"camera":"c","kiosk_url":"k"} {})"));
  EXPECT_FALSE(parse_record<AppVars>(R"({"camera":"c","camera":"d","kiosk_url":"k"})"));
  EXPECT_FALSE(parse_record<AppVars>(""));
  EXPECT_FALSE(parse_record<AppVars>(R"({"camera":"c","kiosk_url":"k")"));
}

TEST(Screens, JsonValueAndDiag) {
  // A default Screen has no outputs, which is written as an empty array.
  const Screen none;
  EXPECT_EQ(json::to_text(to_json(none)), R"({"outputs":[]})");
  // Output fields are name, connected and primary; the JSON value sorts them, while the diagnostic
  // keeps that order.
  const Screen two{{{"HDMI-1", true, true}, {"DP-1", false, false}}};
  EXPECT_EQ(json::to_text(to_json(two)),
            R"({"outputs":[{"connected":true,"name":"HDMI-1","primary":true},{"connected":false,"name":"DP-1","primary":false}]})");
  EXPECT_EQ(diag(two), R"(Screen { outputs: [Output { name: "HDMI-1", connected: true, primary: true }, Output { name: "DP-1", connected: false, primary: false }] })");
}

// What other programs (the development server) read of the catalogue: each
// command's name, the shape of its parameters and when it is answered.
TEST(Catalogue, ShapesOfParameters) {
  const auto commands = catalogue()["commands"];
  // The catalogue has one entry per alternative of the CommandType variant.
  ASSERT_EQ(commands.size(), std::variant_size_v<CommandType>);
  auto find = [&](std::string_view name) {
    for (const auto& c : commands) {
      if (c["name"] == name) return json::to_text(c);
    }
    // Returns an empty string when no entry has that name, so a missing command shows as a
    // mismatch with the expected text.
    return std::string();
  };
  // params is null for a command without parameters and a word such as "string" for a scalar. A
  // record lists its fields with optional flags, and an enum lists its variants with each one's
  // data shape.
  EXPECT_EQ(find("list_display"), R"({"answered_before_work":false,"name":"list_display","params":null})");
  // force_restart is answered before its work runs, unlike list_display.
  EXPECT_EQ(find("force_restart"), R"({"answered_before_work":true,"name":"force_restart","params":null})");
  EXPECT_EQ(find("keyboard"), R"({"answered_before_work":false,"name":"keyboard","params":"string"})");
  EXPECT_EQ(find("set_gamma"),
            R"({"answered_before_work":false,"name":"set_gamma","params":{"fields":[{"name":"gamma","optional":false,)"
            R"("shape":{"enum":"Gamma","variants":[{"data":"number","name":"value"},{"data":{"fields":[)"
            R"({"name":"red","optional":false,"shape":"number"},{"name":"green","optional":false,"shape":"number"},)"
            R"({"name":"blue","optional":false,"shape":"number"}],"record":"RGB"},"name":"rgb"}]}}],"record":"SetGamma"}})");
  // args and env are optional here, which matches the empty defaults checked in EnumerationForms.
  EXPECT_EQ(find("set_app"),
            R"({"answered_before_work":false,"name":"set_app","params":{"fields":[{"name":"app","optional":false,)"
            R"("shape":"string"},{"name":"args","optional":true,"shape":{"list":"string"}},{"name":"exe","optional":false,)"
            R"("shape":"string"},{"name":"env","optional":true,"shape":{"map":"string"}}],"record":"App"}})");
}

TEST(Catalogue, CommandsByName) {
  // These checks run at compile time on the command type picked by its name.
  static_assert(command<"set_gamma">::name == "set_gamma");
  static_assert(command<"set_xinput_transform">::variant == "SetXinputTransform");
  static_assert(std::is_same_v<command<"set_app">::ParamsType, App>);
  // A CommandType can be built directly from the command type picked by name.
  EXPECT_TRUE(answered_before_work(CommandType{command<"force_restart">{}}));
  EXPECT_FALSE(answered_before_work(CommandType{command<"set_app">{}}));
}

TEST(Orientations, XrandrText) {
  // xrandr_text gives the lowercase word used in xrandr's rotation argument.
  EXPECT_EQ(xrandr_text(Orientation::Normal), "normal");
  EXPECT_EQ(xrandr_text(Orientation::Right), "right");
}

}  // namespace
}  // namespace zd::data
