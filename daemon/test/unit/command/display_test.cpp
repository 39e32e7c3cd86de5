/*
 * Tests xrandr-based output handling against a fake xrandr that records each call.
 * parse_xrandr_listing turns a listing into named outputs with connected and primary flags.
 * set_screen_orientation checks the name against a fresh listing, runs xrandr --output NAME
 * --rotate, and only then writes rotation-config.json. So a refused name or a failed rotate leaves
 * the saved file as it was, and the recorded calls show whether a rotate ran at all.
 */
#include "command/display.hpp"
#include "command/display_server.hpp"

#include <gtest/gtest.h>

#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

using data::Orientation;
using data::Output;
using Calls = std::vector<test::FakeTools::Call>;

const char* const xvfb_listing =
    "Screen 0: minimum 1 x 1, current 1280 x 800, maximum 1280 x 800\n"
    "screen connected 1280x800+0+0 0mm x 0mm\n"
    "   1280x800       0.00* \n";

const char* const two_outputs =
    "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
    "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+  50.00\n"
    "   1280x720      60.00\n"
    "DP-1 disconnected (normal left inverted right x axis y axis)\n";

// 'connected' must follow the name after exactly one space. 'primary' counts after one more space,
// even as 'primary-ish'. Lines with the word order changed, or with two spaces, still give an
// output with both flags false. Blank lines, lone words, the Screen line and indented mode lines
// give none, and CRLF line ends are accepted.
TEST(XrandrListing, Parsing) {
  const struct {
    std::string listing;
    std::vector<Output> outputs;
  } cases[] = {
      {"", {}},
      {"Screen 0: minimum 1 x 1, current 1280 x 800, maximum 1280 x 800\n", {}},
      {xvfb_listing, {{"screen", true, false}}},
      {two_outputs, {{"HDMI-1", true, true}, {"DP-1", false, false}}},
      {"S\r\nA connected primary\r\nB connected primary-ish 1x1\r\n   mode\r\n", {{"A", true, true}, {"B", true, true}}},
      {"S\nA primary connected 1x1\nB  connected 1x1\nC connected\nDUMMY1 disconnected\n\nD\n",
       {{"A", false, false}, {"B", false, false}, {"C", true, false}, {"DUMMY1", false, false}}},
      {"S\nE connected  primary\n", {{"E", true, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_xrandr_listing(c.listing).outputs, c.outputs) << c.listing;
}

class Rotation : public ::testing::Test {
 protected:
  test::TempWorkDir dir;
  test::FakeTools tools;
};

TEST_F(Rotation, ListingFailureIsXrandrsText) {
  tools.add("xrandr", "", "Can't open display \n", 1);
  // xrandr exits 1 here, and its stderr passes through unchanged, trailing newline included.
  auto r = display_server().outputs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Can't open display \n");
}

TEST_F(Rotation, RotatesAListedOutputAndSavesIt) {
  tools.add("xrandr", two_outputs);
  // Both rounds must leave byte-identical JSON, so the saved file is replaced rather than appended
  // to.
  for (int round = 0; round < 2; ++round) {  // re-applying leaves the same file
    auto r = set_screen_orientation({"DP-1", Orientation::Left});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "Screen DP-1 orientation set to left");
    EXPECT_EQ(dir.read("rotation-config.json"), R"({"screen":"DP-1","orientation":"left"})");
  }
  // calls()[1] is the first round's rotate, right after its listing. DP-1 is listed as
  // disconnected and is still rotated.
  EXPECT_EQ(tools.calls()[1], (test::FakeTools::Call{"xrandr", "--output", "DP-1", "--rotate", "left"}));
}

TEST_F(Rotation, RefusedWithoutTouchingTheSavedRotation) {
  dir.write("rotation-config.json", R"({"screen":"HDMI-1","orientation":"normal"})");
  tools.add("xrandr", two_outputs);
  // Names match exactly and case-sensitively: a lowercase form, a prefix, an unlisted name and the
  // empty name are all refused.
  for (const char* name : {"hdmi-1", "HDMI", "VGA-1", ""}) {
    auto r = set_screen_orientation({name, Orientation::Right});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Screen does not exist");
  }
  // Four refusals give four listings and no rotate.
  EXPECT_EQ(tools.calls().size(), 4u);  // only the listings ran

  // This fake prints the message on every call but exits 1 only when the first argument is
  // --output. The listing therefore succeeds while the rotate fails, and the earlier saved file
  // must stay.
  tools.add("xrandr", two_outputs, "xrandr: output HDMI-1 cannot use rotation \"left\" reflection \"none\"\n", 0,
            "[ \"$1\" = --output ] && exit 1");
  auto r = set_screen_orientation({"HDMI-1", Orientation::Left});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "xrandr: output HDMI-1 cannot use rotation \"left\" reflection \"none\"\n");
  EXPECT_EQ(dir.read("rotation-config.json"), R"({"screen":"HDMI-1","orientation":"normal"})");
}

TEST_F(Rotation, AnOddListedNameReachesXrandrUnchanged) {
  // The listed name holds shell syntax. It must reach xrandr as one argument with no shell running
  // it, which the absent file checks.
  tools.add("xrandr", "S\n$(touch${IFS}pwned);x connected 1x1\n");
  auto r = set_screen_orientation({"$(touch${IFS}pwned);x", Orientation::Inverted});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tools.calls()[1], (test::FakeTools::Call{"xrandr", "--output", "$(touch${IFS}pwned);x", "--rotate", "inverted"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

}  // namespace
}  // namespace zd
