/*
 * Tests the display self-heal logic. output_state reads one output's connection, power and
 * rotation from an xrandr listing. A DisplayHeal object, fed one look at a time, says when the
 * saved rotation should be applied again. DisplayHeal keeps state between looks, so each case
 * builds a fresh one, and the order of its looks matters. The last test passes explicit time
 * points to check how tries are spaced, and that one notice is queued once tries go hourly.
 */
#include "command/display_heal.hpp"

#include <gtest/gtest.h>

namespace zd {
namespace {

using data::Orientation;

// Every listing puts the case's line between the same summary line and mode line, so only the
// output's own line varies. The rotation is the word after the geometry, not the list in
// parentheses. An output with no geometry counts as connected but not on.
TEST(DisplayHeal, TheStateOfAnOutputInAListing) {
  const std::string summary = "Screen 0: minimum 1 x 1, current 1280 x 800, maximum 1280 x 800\n";
  const struct {
    const char* name;
    std::string line;
    std::optional<OutputState> state;
  } cases[] = {
      {"normal", "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm",
       OutputState{true, true, Orientation::Normal}},
      {"rotated", "HDMI-1 connected 768x1024+0+0 left (normal left inverted right x axis y axis) 0mm x 0mm",
       OutputState{true, true, Orientation::Left}},
      {"rotated, primary", "HDMI-1 connected primary 1080x1920+0+0 inverted (normal left inverted right) 0mm x 0mm",
       OutputState{true, true, Orientation::Inverted}},
      {"off", "HDMI-1 connected (normal left inverted right x axis y axis)", OutputState{true, false, Orientation::Normal}},
      {"disconnected", "HDMI-1 disconnected (normal left inverted right x axis y axis)",
       OutputState{false, false, Orientation::Normal}},
      {"not listed", "DP-1 connected 1280x800+0+0 (normal) 0mm x 0mm", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string listing = summary + c.line + "\n   1920x1080     60.00*+\n";
    // Asking for HDMI-1 in a listing that names only DP-1 gives nullopt, not a disconnected state.
    EXPECT_EQ(output_state(listing, "HDMI-1"), c.state) << c.name;
  }
}

// Only the last look's result is checked. It is a reason text when the output shows another
// rotation, or when it comes back as saved after a look found it disconnected, off or unlisted. An
// output still away, or already steady after coming back, gives nullopt.
TEST(DisplayHeal, WhenTheSavedSettingsAreAppliedAgain) {
  const data::XrandrRotation saved{"HDMI-1", Orientation::Left};
  const OutputState left{true, true, Orientation::Left}, normal{true, true, Orientation::Normal};
  const OutputState off{true, false, Orientation::Normal}, gone{false, false, Orientation::Normal};
  const struct {
    const char* name;
    std::vector<std::optional<OutputState>> looks;
    std::optional<std::string> last;  // what the last look finds
  } cases[] = {
      {"as saved", {left, left}, std::nullopt},
      {"rotated behind our back", {left, normal}, "HDMI-1 shows the rotation normal, saved is left"},
      {"wrong from the first look", {normal}, "HDMI-1 shows the rotation normal, saved is left"},
      {"power-cycled, back as saved", {left, gone, left}, "HDMI-1 is back after it was disconnected"},
      {"turned off and on", {left, off, left}, "HDMI-1 is back after it was off"},
      {"unplugged, then listed again", {left, std::nullopt, left}, "HDMI-1 is back after it was not listed"},
      {"still away", {left, gone}, std::nullopt},
      {"back, then steady", {gone, left, left}, std::nullopt},
  };
  for (const auto& c : cases) {
    DisplayHeal heal;
    std::optional<std::string> found;
    // Each look overwrites found, so earlier results in a case do not count.
    for (const auto& look : c.looks) found = heal.look(saved, look);
    EXPECT_EQ(found, c.last) << c.name;
  }
}

// A screen that never takes the saved rotation: five tries a minute apart,
// one line, then a try an hour.
TEST(DisplayHeal, AScreenThatNeverTakesItIsTriedHourly) {
  const data::XrandrRotation saved{"HDMI-1", Orientation::Left};
  const OutputState normal{true, true, Orientation::Normal}, left{true, true, Orientation::Left};
  DisplayHeal heal;
  const auto t0 = DisplayHeal::Clock::time_point(std::chrono::hours(10));
  std::vector<int> tried;  // the minutes with a try
  std::vector<std::string> notices;
  for (int minute = 0; minute < 130; ++minute) {
    if (heal.look(saved, normal, t0 + std::chrono::minutes(minute))) tried.push_back(minute);
    // take_notice is polled every minute, and the check below shows it hands out the hourly line
    // only once.
    if (auto notice = heal.take_notice()) notices.push_back(*notice);
  }
  // Five tries run at minutes 0 to 4, then one every 60 minutes after the last: 4+60=64 and
  // 64+60=124. The loop ends at 129, so there is no third hourly try.
  EXPECT_EQ(tried, (std::vector<int>{0, 1, 2, 3, 4, 64, 124}));
  EXPECT_EQ(notices, (std::vector<std::string>{"Display self-heal: HDMI-1 shows the rotation normal, saved is left "
                                               "after 5 tries in a row; trying again once an hour"}));
  // Once it takes them, a later change is tried at once again.
  EXPECT_FALSE(heal.look(saved, left, t0 + std::chrono::minutes(131)));
  // At minute 131 the saved rotation shows and look returns false, which ends the hourly spacing.
  // The change seen at 132 is then tried at once, not at the next hourly slot.
  EXPECT_TRUE(heal.look(saved, normal, t0 + std::chrono::minutes(132)));
}

}  // namespace
}  // namespace zd
