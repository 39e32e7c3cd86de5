/*
 * Tests the settings store, where write_config saves one record as compact JSON and read_config or
 * load_config reads it back. Each case runs in a fresh TempWorkDir, so the relative settings_file
 * paths land in that directory. On the write side, the cases check that no temporary file is left
 * behind and that a new file gets mode 0600 while an existing file keeps its mode and owner. They
 * also check that writes go through symbolic links, that a failed directory flush is only a
 * warning, and that a full or read-only file system keeps the old content. On the read side,
 * anything other than exactly one well-formed record, and any file above max_settings_file_bytes,
 * reads as absent.
 */
#include "command/settings.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/capture_stderr.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

using namespace data;
namespace fs = std::filesystem;

// Five record types round-trip through write and read. The exact bytes of two of them show that no
// whitespace is written between members, and that Gamma's Value kind is saved as a nested object
// holding only its value.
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
  // There must be exactly five entries, one per settings file, so the rewrite replaced the
  // rotation file rather than leaving a temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 5);
}

// Keeps only the permission and special bits (07777) and drops the file-type bits that stat packs
// into st_mode, so 0600 compares directly. A failed stat is reported as a test failure and yields
// the zeroed mode.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// app-vars.json holds camera addresses, which often carry credentials.
TEST(Settings, NewFilesAreTheOwnersAloneAndAnExistingFileKeepsItsModeAndOwner) {
  test::TempWorkDir dir;
  // A file that did not exist is created readable and writable by its owner only.
  ASSERT_TRUE(write_config(settings_file::app_vars, AppVars{"c", "k"}));
  EXPECT_EQ(mode_of(settings_file::app_vars), 0600u);

  dir.write(settings_file::gamma_config, "{}");
  ASSERT_EQ(::chmod(settings_file::gamma_config, 0640), 0);
  // Giving a file to an arbitrary uid and gid needs root, and the assertion makes that requirement
  // a failure rather than a skip.
  ASSERT_EQ(::chown(settings_file::gamma_config, 1234, 5678), 0) << "the tests run as root";
  // The rewrite must carry over 0640 and owner 1234:5678, not the 0600 and current user that a new
  // file would get.
  ASSERT_TRUE(write_config(settings_file::gamma_config, SetGamma{}));
  EXPECT_EQ(mode_of(settings_file::gamma_config), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat(settings_file::gamma_config, &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

// A device that links its settings into persistent storage keeps them there.
TEST(Settings, ASymbolicLinkIsWrittenThrough) {
  test::TempWorkDir dir;
  fs::create_directories(dir.path() / "persist" / "deeper");
  const XrandrRotation rotation{"DP-1", Orientation::Left};
  // Each case pairs the link text as stored with the real file the content must reach. Relative
  // link texts resolve from the link's own directory.
  const struct {
    const char* name;
    fs::path link_to;     // as the link holds it
    fs::path target;      // where the content must land
  } cases[] = {
      {"relative link, target absent", "persist/rotation.json", dir.path() / "persist/rotation.json"},
      {"absolute link, target present", dir.path() / "persist/deeper/r.json", dir.path() / "persist/deeper/r.json"},
      {"a link to a link", "persist/hop", dir.path() / "persist/deeper/final.json"},
  };
  // persist/hop is itself a relative link resolved from persist, so the third case goes two hops
  // to persist/deeper/final.json.
  fs::create_symlink("deeper/final.json", dir.path() / "persist/hop");
  // The second case's target already holds other content, so that case checks that the write
  // replaces a file rather than only creating one.
  dir.write("persist/deeper/r.json", "old");
  for (const auto& c : cases) {
    // The previous case's link is removed so that each case starts from its own link.
    fs::remove(settings_file::rotation_config);
    fs::create_symlink(c.link_to, settings_file::rotation_config);
    ASSERT_TRUE(write_config(settings_file::rotation_config, rotation)) << c.name;
    // The settings path must still be a link after the write, otherwise the content would no
    // longer reach the linked storage.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(settings_file::rotation_config))) << c.name;
    EXPECT_EQ(test::TempWorkDir::read_file(c.target), R"({"screen":"DP-1","orientation":"left"})") << c.name;
    EXPECT_EQ(read_config<XrandrRotation>(settings_file::rotation_config), rotation) << c.name;
  }
  // No temporary file is left anywhere.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // Leftover temporaries are looked for two ways: a name containing the .XXXX template text, or
    // a name starting with a dot.
    EXPECT_EQ(entry.path().filename().string().find(".XXXX"), std::string::npos);
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

// Once the new content is in place, a directory that cannot be flushed is
// worth a warning, not a failed command.
TEST(Settings, OnlyTheDirectoryFlushFailing) {
  test::TempWorkDir dir;
  test::CaptureStderr log;
  // The directory fsync is swapped, through the settings_test hook, for one that fails with EIO,
  // so only the final flush step of the write fails.
  settings_test::sync_directory = [](int) {
    errno = EIO;
    return -1;
  };
  auto written = write_config(settings_file::app_vars, AppVars{"c", "k"});
  // The real fsync is put back right after the write, before any check runs.
  settings_test::sync_directory = ::fsync;
  EXPECT_TRUE(written);
  EXPECT_EQ(read_config<AppVars>(settings_file::app_vars), (AppVars{"c", "k"}));
  // The warning names the file and carries both the errno message and its number, EIO being 5.
  EXPECT_NE(log.text().find("WARN  zendrix_daemon::command] Saved app-vars.json, but its directory could not be "
                            "flushed to disk: Input/output error (os error 5)\n"),
            std::string::npos)
      << log.text();
}

TEST(Settings, WhatIsNotExactlyOneRecordReadsAsAbsent) {
  test::TempWorkDir dir;
  // Trailing whitespace after the record and unknown extra members are both accepted, and must
  // still yield the same rotation.
  const std::pair<const char*, std::string> cases[] = {
      {"record followed by whitespace", "{\"screen\":\"DP-1\",\"orientation\":\"left\"}\n \t"},
      {"extra members", R"({"screen":"DP-1","orientation":"left","old":true})"},
  };
  for (const auto& [what, text] : cases) {
    dir.write(settings_file::rotation_config, text);
    EXPECT_EQ(read_config<XrandrRotation>(settings_file::rotation_config), (XrandrRotation{"DP-1", Orientation::Left}))
        << what;
  }
  // Each of these must read as absent rather than as a partial or default record. A duplicate
  // member is refused instead of resolved to either value, and two concatenated values count as
  // one too many.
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
  // With no file at all, and then with a directory in its place, the read must still return
  // nullopt.
  fs::remove(dir.path() / settings_file::rotation_config);
  EXPECT_EQ(read_config<XrandrRotation>(settings_file::rotation_config), std::nullopt) << "absent";
  fs::create_directory(dir.path() / settings_file::rotation_config);
  EXPECT_EQ(read_config<XrandrRotation>(settings_file::rotation_config), std::nullopt) << "a directory";
  // A directory at the settings path also makes the write fail instead of being replaced.
  EXPECT_FALSE(write_config(settings_file::rotation_config, XrandrRotation{"DP-1", Orientation::Left}));
}

// The state report reads the files every five seconds: a huge file (a sparse
// gigabyte here) is not read at all, and said once.
TEST(Settings, AFileLargerThanAnyRecordIsAbsentWithOneWarning) {
  test::TempWorkDir dir;
  test::CaptureStderr log;
  {
    // The stream is a temporary that closes at the end of the block, so the record is on disk
    // before the resize.
    std::ofstream(dir.path() / settings_file::app_vars) << R"({"camera":"c","kiosk_url":"k"})";
  }
  // Resizing to 1 << 30 bytes extends the file with a hole, so no gigabyte is actually written.
  // The file is still a valid record followed by zero bytes.
  fs::resize_file(dir.path() / settings_file::app_vars, std::uintmax_t{1} << 30);
  const auto started = std::chrono::steady_clock::now();
  // Three reads must together take under a second, which bounds how much of the gigabyte any read
  // may touch.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_config<AppVars>(settings_file::app_vars), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // load_config gives the reason as an error, where read_config gives only nullopt.
  auto loaded = load_config<AppVars>(settings_file::app_vars);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "1073741824 bytes, more than any setting can take");
  const std::string warn = "WARN  zendrix_daemon::command] app-vars.json is ignored: 1073741824 bytes, more than any "
                           "setting can take\n";
  EXPECT_NE(log.text().find(warn), std::string::npos) << log.text();
  // The first and last occurrences coincide, so the three reads plus the load logged the warning
  // exactly once.
  EXPECT_EQ(log.text().find(warn), log.text().rfind(warn));

  // Usable again, then too large again: a new warning.
  ASSERT_TRUE(write_config(settings_file::app_vars, AppVars{"c", "k"}));
  EXPECT_TRUE(read_config<AppVars>(settings_file::app_vars));
  // max_settings_file_bytes + 1 shows up in the log as 1048577, one byte past the limit. Because a
  // good read came in between, the warning is logged again.
  fs::resize_file(dir.path() / settings_file::app_vars, max_settings_file_bytes + 1);
  EXPECT_FALSE(read_config<AppVars>(settings_file::app_vars));
  EXPECT_NE(log.text().find("app-vars.json is ignored: 1048577 bytes"), std::string::npos) << log.text();
}

// A small file system of our own, to fill up or make read-only.
class SmallDisk : public ::testing::Test {
 protected:
  // Each case mounts a 16 KiB tmpfs. When mounting is not allowed, the case is skipped, except
  // where CI is set, where it fails so the cases cannot silently go unrun there.
  void SetUp() override {
    mount_point_ = dir_.path() / "disk";
    fs::create_directory(mount_point_);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=16k") != 0) {
      if (std::getenv("CI")) FAIL() << "cannot mount a tmpfs here";
      GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
    }
    mounted_ = true;
    file_ = mount_point_ / settings_file::app_vars;
    // Writes the old record that each case expects to survive.
    ASSERT_TRUE(write_config(file_, old_));
  }
  void TearDown() override {
    // MNT_DETACH detaches the mount even while something still uses it. mounted_ keeps TearDown
    // from unmounting after a skip.
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }

  test::TempWorkDir dir_;
  fs::path mount_point_, file_;
  bool mounted_ = false;
  const AppVars old_{"old camera", "old url"};
  // A url of 8000 bytes makes the new record larger than the space left after the filler.
  const AppVars new_{"new camera", std::string(8000, 'u')};
};

TEST_F(SmallDisk, AFullDiskKeepsTheOldContent) {
  {
    std::ofstream filler(mount_point_ / "filler", std::ios::binary);
    // 12 KiB of filler leaves at most about 4 KiB of the 16 KiB disk, less than the roughly 8 KB
    // new record needs.
    filler << std::string(12 * 1024, 'x');
  }
  auto written = write_config(file_, new_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(read_config<AppVars>(file_), old_);
  // Two entries, the filler and app-vars.json, so the failed write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(mount_point_), fs::directory_iterator{}), 2);
}

TEST_F(SmallDisk, AReadOnlyDirectoryKeepsTheOldContent) {
  // Remounting read-only makes creating any file in the directory fail with EROFS, error 30.
  ASSERT_EQ(::mount(nullptr, mount_point_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto written = write_config(file_, AppVars{"c", "k"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Read-only file system (os error 30)");
  EXPECT_EQ(read_config<AppVars>(file_), old_);
}

}  // namespace
}  // namespace zd
