#include "command/settings.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.hpp"

namespace zd {
namespace {

using namespace data;
namespace fs = std::filesystem;

TEST(Settings, EveryRecordRoundTripsAndIsWrittenCompactly) {
  test::TempWorkDir dir;
  const App app{"kiosk", {"--full"}, "/usr/bin/kiosk", {{"A", "1"}}};
  const AppVars vars{"rtsp://cam", "https://k"};
  const SetGamma gamma{{Gamma::Kind::Value, 1.2f, {}}};
  const XinputTransform touch{{XInput::Kind::Custom, {"Touch", "1 0 0 0 1 0 0 0 1"}}};
  const XrandrRotation rotation{"HDMI-1", Orientation::Left};

  ASSERT_TRUE(write_config(settings_file::app_config, app));
  ASSERT_TRUE(write_config(settings_file::app_vars, vars));
  ASSERT_TRUE(write_config(settings_file::gamma_config, gamma));
  ASSERT_TRUE(write_config(settings_file::xinput_config, touch));
  ASSERT_TRUE(write_config(settings_file::rotation_config, rotation));

  EXPECT_EQ(read_config<App>(settings_file::app_config), app);
  EXPECT_EQ(read_config<AppVars>(settings_file::app_vars), vars);
  EXPECT_EQ(read_config<SetGamma>(settings_file::gamma_config), gamma);
  EXPECT_EQ(read_config<XinputTransform>(settings_file::xinput_config), touch);
  EXPECT_EQ(read_config<XrandrRotation>(settings_file::rotation_config), rotation);

  EXPECT_EQ(dir.read(settings_file::rotation_config), R"({"screen":"HDMI-1","orientation":"left"})");
  EXPECT_EQ(dir.read(settings_file::gamma_config), R"({"gamma":{"value":1.2}})");
  // Re-applying the same record leaves the same bytes, and no temporary file.
  ASSERT_TRUE(write_config(settings_file::rotation_config, rotation));
  EXPECT_EQ(dir.read(settings_file::rotation_config), R"({"screen":"HDMI-1","orientation":"left"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 5);
}

TEST(Settings, NewFilesGetTheUsualMode) {
  test::TempWorkDir dir;
  ASSERT_TRUE(write_config(settings_file::app_vars, AppVars{"c", "k"}));
  struct stat st {};
  ASSERT_EQ(::stat(settings_file::app_vars, &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Settings, WhatIsNotExactlyOneRecordReadsAsAbsent) {
  test::TempWorkDir dir;
  const std::pair<const char*, std::string> cases[] = {
      {"record followed by whitespace", "{\"screen\":\"DP-1\",\"orientation\":\"left\"}\n \t"},
      {"extra members", R"({"screen":"DP-1","orientation":"left","old":true})"},
  };
  for (const auto& [what, text] : cases) {
    dir.write(settings_file::rotation_config, text);
    EXPECT_EQ(read_config<XrandrRotation>(settings_file::rotation_config), (XrandrRotation{"DP-1", Orientation::Left}))
        << what;
  }
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"truncated", R"({"screen":"DP-1","orient)"},
      {"not UTF-8", "{\"screen\":\"DP-\xff\",\"orientation\":\"left\"}"},
      {"wrong type", R"(["DP-1","left"])"},
      {"wrong member type", R"({"screen":1,"orientation":"left"})"},
      {"two values", R"({"screen":"DP-1","orientation":"left"}{})"},
      {"duplicate member", R"({"screen":"DP-1","screen":"DP-2","orientation":"left"})"},
      {"binary", std::string("\0\1\2", 3)},
  };
  for (const auto& [what, text] : bad) {
    dir.write(settings_file::rotation_config, text);
    EXPECT_EQ(read_config<XrandrRotation>(settings_file::rotation_config), std::nullopt) << what;
  }
  fs::remove(dir.path() / settings_file::rotation_config);
  EXPECT_EQ(read_config<XrandrRotation>(settings_file::rotation_config), std::nullopt) << "absent";
  fs::create_directory(dir.path() / settings_file::rotation_config);
  EXPECT_EQ(read_config<XrandrRotation>(settings_file::rotation_config), std::nullopt) << "a directory";
  EXPECT_FALSE(write_config(settings_file::rotation_config, XrandrRotation{"DP-1", Orientation::Left}));
}

// A small file system of our own, to fill up or make read-only.
class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_point_ = dir_.path() / "disk";
    fs::create_directory(mount_point_);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=16k") != 0) {
      if (std::getenv("CI")) FAIL() << "cannot mount a tmpfs here";
      GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
    }
    mounted_ = true;
    file_ = mount_point_ / settings_file::app_vars;
    ASSERT_TRUE(write_config(file_, old_));
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }

  test::TempWorkDir dir_;
  fs::path mount_point_, file_;
  bool mounted_ = false;
  const AppVars old_{"old camera", "old url"};
  const AppVars new_{"new camera", std::string(8000, 'u')};
};

TEST_F(SmallDisk, AFullDiskKeepsTheOldContent) {
  {
    std::ofstream filler(mount_point_ / "filler", std::ios::binary);
    filler << std::string(12 * 1024, 'x');
  }
  auto written = write_config(file_, new_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(read_config<AppVars>(file_), old_);
  EXPECT_EQ(std::distance(fs::directory_iterator(mount_point_), fs::directory_iterator{}), 2);
}

TEST_F(SmallDisk, AReadOnlyDirectoryKeepsTheOldContent) {
  ASSERT_EQ(::mount(nullptr, mount_point_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto written = write_config(file_, AppVars{"c", "k"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Read-only file system (os error 30)");
  EXPECT_EQ(read_config<AppVars>(file_), old_);
}

}  // namespace
}  // namespace zd
