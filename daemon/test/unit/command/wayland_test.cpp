/*
 * Unit tests for choosing between X11 and Wayland and for the words handed to Wayland tools. Each
 * test walks a table of inputs through one function and compares the result with the expected
 * value. Display choice uses a fake socket check, so no real compositor is needed. Most functions
 * under test are pure converters between text forms, and their failures are checked through the
 * error message or by the result being false.
 */
#include <gtest/gtest.h>

#include "command/display_server.hpp"
#include "command/wayland_words.hpp"

namespace zd {
namespace {

using data::Orientation;
using Args = std::vector<std::string>;

TEST(WaylandDisplay, WhichDisplayServer) {
  const auto none = std::optional<std::string>();
  // Stands in for a socket check: only these two paths count as existing, so wayland-2, or any
  // name under a relative directory, finds nothing.
  const auto socket_at = [](const std::string& path) { return path == "/run/user/1000/wayland-1" || path == "/w/s"; };
  // Automatic picks Wayland only when the name resolves to an existing socket: joined under
  // runtime_dir (a trailing slash gives the same path), or taken as it is when absolute. Otherwise
  // it picks X11 with an empty socket. A forced wayland setting skips the check, falls back to
  // wayland-0, and leaves it bare when there is no directory.
  const struct {
    DisplaySetting setting;
    std::optional<std::string> wayland_display, runtime_dir;
    DisplayKind kind;
    std::string socket;
  } cases[] = {
      {DisplaySetting::automatic, "wayland-1", "/run/user/1000", DisplayKind::wayland, "/run/user/1000/wayland-1"},
      {DisplaySetting::automatic, "wayland-1", "/run/user/1000/", DisplayKind::wayland, "/run/user/1000/wayland-1"},
      {DisplaySetting::automatic, "/w/s", none, DisplayKind::wayland, "/w/s"},
      // Nothing there, or nothing named: X11, as before.
      {DisplaySetting::automatic, "wayland-2", "/run/user/1000", DisplayKind::x11, ""},
      {DisplaySetting::automatic, "wayland-1", none, DisplayKind::x11, ""},
      {DisplaySetting::automatic, none, "/run/user/1000", DisplayKind::x11, ""},
      {DisplaySetting::automatic, "wayland-1", "relative/dir", DisplayKind::x11, ""},
      // As set, whatever is there.
      {DisplaySetting::x11, "wayland-1", "/run/user/1000", DisplayKind::x11, ""},
      {DisplaySetting::wayland, "wayland-2", "/run/user/1000", DisplayKind::wayland, "/run/user/1000/wayland-2"},
      {DisplaySetting::wayland, none, "/run/user/1000", DisplayKind::wayland, "/run/user/1000/wayland-0"},
      {DisplaySetting::wayland, none, none, DisplayKind::wayland, "wayland-0"},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_display(c.setting, c.wayland_display, c.runtime_dir, socket_at);
    // An absent optional prints as '-' so that each failing row can still be told apart.
    EXPECT_EQ(chosen.kind, c.kind) << c.wayland_display.value_or("-") << " " << c.runtime_dir.value_or("-");
    EXPECT_EQ(chosen.wayland_socket, c.socket) << c.wayland_display.value_or("-");
  }
}

// The same turn as xrandr's: its left is the transform wl calls 90, which
// sway names 270; and what the compositor shows reads back as the same word.
TEST(WaylandDisplay, TransformsTurnAsXrandrDoes) {
  // Left and Right swap between the two tools' words: wlr-randr's 90 is sway's 270 for the same
  // turn. The transform numbers 0 to 3 follow the row order.
  const struct {
    Orientation orientation;
    const char* wlr_randr;
    const char* sway;
    int transform;
  } cases[] = {{Orientation::Normal, "normal", "normal", 0},
               {Orientation::Left, "90", "270", 1},
               {Orientation::Inverted, "180", "180", 2},
               {Orientation::Right, "270", "90", 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(wlr_randr_transform(c.orientation), c.wlr_randr);
    EXPECT_EQ(sway_transform(c.orientation), c.sway);
    EXPECT_EQ(orientation_of_transform(c.transform), c.orientation);
    // Adding 4 gives the flipped form of the same turn, which must still read back as the plain
    // orientation, e.g. 5 gives Left.
    EXPECT_EQ(orientation_of_transform(c.transform + 4), c.orientation) << "flipped";
  }
}

TEST(WaylandDisplay, OutputsAsTheHelperListsThem) {
  // One output per line as name, transform, width, height; trailing empty lines are skipped rather
  // than refused.
  auto listed = parse_wayland_outputs("HEADLESS-1 0 1280 720\nHDMI-A-1 3 1920 1080\n\n");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].name, "HDMI-A-1");
  EXPECT_EQ((*listed)[1].transform, 3);
  EXPECT_EQ((*listed)[1].height, 1080);
  // Refused in turn: only three fields, a transform that is not a number, transform 9, and a fifth
  // field.
  for (const char* bad : {"HDMI 1 2", "HDMI x 1 2", "HDMI 9 1 2", "HDMI 0 1 2 3"}) {
    EXPECT_FALSE(parse_wayland_outputs(bad)) << bad;
  }
  // Empty input yields an empty list, not an error.
  EXPECT_TRUE(parse_wayland_outputs("")->empty());
}

TEST(WaylandDisplay, KeysAsWtypeTakesThem) {
  // Chords are split on spaces. Within a chord, each modifier is pressed with -M before the key
  // and released with -m in reverse order; Control_L becomes ctrl and super becomes logo. A lone
  // modifier is pressed and released, a lone '+' is a key, and 'ctrl++' is ctrl with the '+' key.
  const std::pair<const char*, Args> pressed[] = {
      {"Return", {"-k", "Return"}},
      {"ctrl+r F5", {"-M", "ctrl", "-k", "r", "-m", "ctrl", "-k", "F5"}},
      {"Control_L+Shift_L+t", {"-M", "ctrl", "-M", "shift", "-k", "t", "-m", "shift", "-m", "ctrl"}},
      {"super+Left alt+F4", {"-M", "logo", "-k", "Left", "-m", "logo", "-M", "alt", "-k", "F4", "-m", "alt"}},
      {"shift", {"-M", "shift", "-m", "shift"}},
      {"+", {"-k", "+"}},
      {"ctrl++", {"-M", "ctrl", "-k", "+", "-m", "ctrl"}},
      {"", {}},
  };
  for (const auto& [keys, arguments] : pressed) {
    auto got = wtype_arguments(keys);
    ASSERT_TRUE(got) << keys << ": " << got.error().message;
    EXPECT_EQ(*got, arguments) << keys;
  }
  // Refused: an empty key after '+', two non-modifier keys in one chord, and a modifier after a
  // key.
  for (const char* refused : {"ctrl+", "ctrl+a+b", "a+ctrl+b"}) EXPECT_FALSE(wtype_arguments(refused)) << refused;
}

TEST(WaylandDisplay, NamesHandedToACompositorAsTheyAre) {
  // Names with hyphens and colons pass. Refused are the empty word, one starting with '-', and any
  // word holding ';', ',', a space, a quote or a newline.
  for (const char* plain : {"HEADLESS-1", "HDMI-A-1", "1386:890:Wacom_Pen", "eDP-1"}) EXPECT_TRUE(plain_word(plain));
  for (const char* not_plain : {"", "-x", "a;exec reboot", "a,b", "a b", "\"a\"", "a\nb"}) {
    EXPECT_FALSE(plain_word(not_plain)) << not_plain;
  }
}

TEST(WaylandDisplay, SwayTouchDevicesAndCalibration) {
  // A keyboard sits before the two touch devices, so the lookups below show that it is passed
  // over.
  const char* listing = R"([
    {"identifier": "1:1:AT_Translated_Set_2_keyboard", "name": "AT Translated Set 2 keyboard", "type": "keyboard"},
    {"identifier": "4321:1:Zytronic_Touch", "name": "Zytronic Displays Limited Zytronic Touchscreen Controller",
     "type": "touch"},
    {"identifier": "99:2:Spare", "name": "Spare", "type": "touch"}])";
  // A device is found by its name or by its identifier alike; the empty name takes the first touch
  // device in the list.
  EXPECT_EQ(find_sway_input(listing, "Zytronic Displays Limited Zytronic Touchscreen Controller")->identifier,
            "4321:1:Zytronic_Touch");
  EXPECT_EQ(find_sway_input(listing, "99:2:Spare")->identifier, "99:2:Spare");
  EXPECT_EQ(find_sway_input(listing, "")->identifier, "4321:1:Zytronic_Touch") << "the first touch device";
  EXPECT_EQ(find_sway_input(listing, "Nope").error().message, "the compositor has no input device named 'Nope'");
  // An empty list fails with its own message, and text that is not JSON fails too.
  EXPECT_EQ(find_sway_input("[]", "").error().message, "the compositor has no touch device");
  EXPECT_FALSE(find_sway_input("not json", "x"));

  // A nine-number matrix whose last row is 0 0 1 is cut to its first six numbers, spaced singly,
  // and 1.0 reads back as 1. Any other last row, or only six numbers, is refused.
  EXPECT_EQ(*sway_calibration("0 -1 1 1 0 0 0 0 1"), "0 -1 1 1 0 0");
  EXPECT_EQ(*sway_calibration(" 1  0 0 0 1 0 0 0 1.0 "), "1 0 0 0 1 0");
  EXPECT_EQ(sway_calibration("1 0 0 0 1 0 0.5 0 1").error().message,
            "the compositor takes a calibration matrix whose last row is 0 0 1 only");
  EXPECT_FALSE(sway_calibration("1 0 0 0 1 0"));
}

}  // namespace
}  // namespace zd
