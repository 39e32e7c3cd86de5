/*
 * Tests the touch-calibration commands against FakeTools, which records each external program call
 * as its argument words and answers with the output, stderr and exit code it was given.
 * device_argument and matrix_argument give the quoted text for each kind. list_xinput reports the
 * device listing plus the properties of a saved device, and set_default_xinputs applies one matrix
 * to three fixed devices. set_xinput applies a kind with one set-prop call and then saves it to
 * xinput-config.json. Custom names and matrices reach xinput as separate words, and texts xinput
 * would read as options are refused before any call.
 */
#include "command/touch.hpp"

#include <gtest/gtest.h>

#include "command/settings.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

using data::XInput;
using Call = test::FakeTools::Call;
using Kind = XInput::Kind;

// The exact device names that the fixed kinds must pass to xinput.
const std::string zytronic = "Zytronic Displays Limited Zytronic Touchscreen Controller";
const std::string usbest = "USBest Technology SiS HID Touch Controller";
const std::string silicon = "Silicon Integrated System Co. SiS HID Touch Controller";
const std::string property = "Coordinate Transformation Matrix";

// Builds the expected words of one set-prop call: the device, the float type, the property name,
// then the matrix words.
Call set_prop(const std::string& device, std::vector<std::string> matrix) {
  Call call = {"xinput", "set-prop", device, "--type=float", property};
  call.insert(call.end(), matrix.begin(), matrix.end());
  return call;
}

class Touch : public ::testing::Test {
 protected:
  test::TempWorkDir dir;
  test::FakeTools tools;
};

TEST_F(Touch, DeviceArgumentsAndMatrices) {
  // device_argument wraps named devices in double quotes, while Other and Another give the device
  // id 9 unquoted. Vantrel shares Silicon's device but has a different matrix.
  const auto quoted = [](const std::string& name) { return '"' + name + '"'; };
  const struct {
    Kind kind;
    std::string device;
    const char* matrix;
  } cases[] = {{Kind::Zytronic, quoted(zytronic), "0 -1 1 1 0 0 0 0 1"},
               {Kind::USBest, quoted(usbest), "0 -1 1 1 0 0 0 0 1"},
               {Kind::Silicon, quoted(silicon), "0 -1 1 1 0 0 0 0 1"},
               {Kind::Vantrel, quoted(silicon), "0 1 0 -1 0 1 0 0 1"},
               {Kind::Other, "9", "0 1 0 1 0 0 0 0 1"},
               {Kind::Another, "9", "0 -1 1 1 0 0 0 0 1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(*device_argument({c.kind, {}}), c.device) << c.device;
    EXPECT_EQ(*matrix_argument({c.kind, {}}), c.matrix) << c.device;
  }
  // A custom name is single-quoted shell-style, with an embedded quote closed, escaped and
  // reopened, so it's becomes 'it'\''s'.
  EXPECT_EQ(*device_argument({Kind::Custom, {"it's", ""}}), "'it'\\''s'");
  // The custom matrix is split on runs of spaces or tabs with leading and trailing blanks dropped,
  // and each word is quoted on its own.
  EXPECT_EQ(*matrix_argument({Kind::Custom, {"", " 1  0\t2 "}}), "'1' '0' '2'");
}

TEST_F(Touch, ListingWithoutAndWithASavedChoice) {
  // A single xinput fake answers both the listing call and list-props with the same text.
  tools.add("xinput", "device listing\n");
  auto none = list_xinput();
  ASSERT_TRUE(none) << none.error().message;
  // Without a saved choice, current_input is null and only the bare listing call is made.
  EXPECT_EQ(none->dump(), R"({"current_input":null,"input_list":"device listing\n"})");

  for (auto [kind, device] : {std::pair{Kind::Other, std::string("9")}, std::pair{Kind::Zytronic, zytronic}}) {
    tools.clear_calls();
    // Each pass saves a kind and then expects list-props on that kind's device. The call word
    // holds the name without the quotes that device_argument adds, since every word is passed on
    // its own.
    dir.write("xinput-config.json", data::record_text(data::XinputTransform{{kind, {}}}));
    auto saved = list_xinput();
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["current_input"], "device listing\n");
    EXPECT_EQ(tools.calls(), (std::vector<Call>{{"xinput"}, {"xinput", "list-props", device}}));
  }

  // The fake runs the given shell snippet, which makes only list-props exit 1. The listing
  // succeeds, and the properties call's stderr becomes the command's error.
  tools.add("xinput", "listing\n", "unable to find device 9\n", 0, "[ \"$1\" = list-props ] && exit 1");
  dir.write("xinput-config.json", R"({"xinput":"other"})");
  auto missing = list_xinput();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "unable to find device 9\n");
}

TEST_F(Touch, DefaultsIgnoreXinputsExitCode) {
  // Every xinput call exits 1, yet the command succeeds, names all three kinds, and saves nothing.
  tools.add("xinput", "", "unable to find device\n", 1);
  auto r = set_default_xinputs();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Set default inputs for 'Zytronic', 'USBest', 'Silicon'");
  const std::vector<std::string> m = {"0", "-1", "1", "1", "0", "0", "0", "0", "1"};
  EXPECT_EQ(tools.calls(), (std::vector<Call>{set_prop(zytronic, m), set_prop(usbest, m), set_prop(silicon, m)}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "xinput-config.json"));
}

// Each kind leads to exactly one set-prop call, an answer naming the record, and the saved file in
// compact JSON. Plain kinds are saved as a lowercase string and Custom as a nested object.
TEST_F(Touch, EachKindCalibratedAndSaved) {
  tools.add("xinput");
  const struct {
    XInput xinput;
    Call call;
    const char* answer;
    const char* file;
  } cases[] = {
      {{Kind::Vantrel, {}}, set_prop(silicon, {"0", "1", "0", "-1", "0", "1", "0", "0", "1"}),
       "Set XinputTransform { xinput: Vantrel }", R"({"xinput":"vantrel"})"},
      {{Kind::Other, {}}, set_prop("9", {"0", "1", "0", "1", "0", "0", "0", "0", "1"}),
       "Set XinputTransform { xinput: Other }", R"({"xinput":"other"})"},
      {{Kind::USBest, {}}, set_prop(usbest, {"0", "-1", "1", "1", "0", "0", "0", "0", "1"}),
       "Set XinputTransform { xinput: USBest }", R"({"xinput":"usbest"})"},
      {{Kind::Custom, {"Touch", "1 0 0 0 1 0 0 0 1"}}, set_prop("Touch", {"1", "0", "0", "0", "1", "0", "0", "0", "1"}),
       R"(Set XinputTransform { xinput: Custom(CustomTransformation { name: "Touch", transform: "1 0 0 0 1 0 0 0 1" }) })",
       R"({"xinput":{"custom":{"name":"Touch","transform":"1 0 0 0 1 0 0 0 1"}}})"},
  };
  for (const auto& c : cases) {
    tools.clear_calls();
    auto r = set_xinput({c.xinput});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.answer);
    EXPECT_EQ(tools.calls(), std::vector<Call>{c.call});
    EXPECT_EQ(dir.read("xinput-config.json"), c.file);
  }
}

// The failing set-prop's stderr is the error, and the earlier saved choice stays in the file, so a
// failed apply does not replace it.
TEST_F(Touch, AMissingDeviceLeavesTheSavedChoice) {
  dir.write("xinput-config.json", R"({"xinput":"other"})");
  tools.add("xinput", "", "unable to find device Zytronic Displays Limited Zytronic Touchscreen Controller\n", 1);
  auto r = set_xinput({{Kind::Zytronic, {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unable to find device Zytronic Displays Limited Zytronic Touchscreen Controller\n");
  EXPECT_EQ(dir.read("xinput-config.json"), R"({"xinput":"other"})");
}

TEST_F(Touch, HostileCustomNamesReachXinputUnchanged) {
  tools.add("xinput");
  // Names full of shell metacharacters, quotes, a newline, format specifiers and invalid UTF-8
  // must each arrive as one unchanged word.
  const std::string names[] = {"'",  "''", "$(touch pwned)", "`touch pwned`", "a; touch pwned", "a | b & c",
                               "<x> y", "new\nline", "back\\slash", "*", "~", "$HOME", "${IFS}", "%s%n",
                               "inner -dash", "\xff\xfe"};
  for (const auto& name : names) {
    tools.clear_calls();
    // Signed, decimal and exponent forms are accepted and passed exactly as written, not
    // reformatted.
    auto r = set_xinput({{Kind::Custom, {name, " 1 0.5\t-1e-3 +2 0 1 0 0 1 "}}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(tools.calls(),
              std::vector<Call>{set_prop(name, {"1", "0.5", "-1e-3", "+2", "0", "1", "0", "0", "1"})});
  }
  // Had any name been run by a shell, touch pwned would have created this file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  // A name holding a NUL byte cannot be one C argument string, so it is refused instead of being
  // cut at the NUL.
  auto nul = set_xinput({{Kind::Custom, {std::string("a\0b", 3), "1"}}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "the text holds a NUL byte, which cannot be passed to a program");
}

// xinput reads its own options among the words of set-prop: a custom kind
// can only name a device and give numbers.
TEST_F(Touch, CustomTextsThatXinputWouldReadAsOptionsAreRefused) {
  // A name starting with a dash is refused whole. Matrix words must be numbers, and the error
  // quotes the first word that is not, as split on blanks: '1 $(touch pwned) 0' reports '$(touch'.
  tools.add("xinput");
  const struct {
    const char* name;
    const char* transform;
    const char* error;
  } cases[] = {
      {"--type=int", "1 0 0 0 1 0 0 0 1", "Refused the custom device name '--type=int': xinput reads it as an option"},
      {"-leading dash", "1", "Refused the custom device name '-leading dash': xinput reads it as an option"},
      {"Touch", "1 0 0 0 1 0 0 0 --type=int", "Refused the custom matrix: '--type=int' is not a number"},
      {"Touch", "1 $(touch pwned) 0", "Refused the custom matrix: '$(touch' is not a number"},
      {"Touch", "1 ;`x` 0", "Refused the custom matrix: ';`x`' is not a number"},
      {"Touch", "0x", "Refused the custom matrix: '0x' is not a number"},
  };
  for (const auto& c : cases) {
    auto r = set_xinput({{Kind::Custom, {c.name, c.transform}}});
    ASSERT_FALSE(r) << c.name << " / " << c.transform;
    EXPECT_EQ(r.error().message, c.error);
  }
  // No refused case reaches xinput or writes the settings file.
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / settings_file::xinput_config));
}

}  // namespace
}  // namespace zd
