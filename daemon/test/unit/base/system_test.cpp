#include "base/system.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace zd {
namespace {

namespace fs = std::filesystem;

class MachineId : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zd-mid-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const char* name, std::string_view text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(MachineId, FirstReadableFileWinsTrimmed) {
  const std::vector<fs::path> files = {write("first", "  abc123\n"), write("second", "other\n")};
  EXPECT_EQ(read_machine_id(files), "abc123");
}

TEST_F(MachineId, EmptyFirstFileGivesAnEmptyId) {
  const std::vector<fs::path> files = {write("first", " \n"), write("second", "other\n")};
  EXPECT_EQ(read_machine_id(files), "");
}

TEST_F(MachineId, FallsBackWhenMissingOrNotUtf8) {
  const std::vector<fs::path> missing = {dir_ / "absent", write("second", "other\n")};
  EXPECT_EQ(read_machine_id(missing), "other");
  const std::vector<fs::path> binary = {write("bad", "\xFF\xFE"), write("second", "other\n")};
  EXPECT_EQ(read_machine_id(binary), "other");
  const std::vector<fs::path> none = {dir_ / "absent", dir_ / "absent2"};
  EXPECT_EQ(read_machine_id(none), std::nullopt);
}

TEST(HostName, IsKnownHere) {
  auto name = host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace zd
