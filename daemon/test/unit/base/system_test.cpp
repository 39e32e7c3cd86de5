/*
 * Tests read_machine_id, which walks candidate files in order and returns the trimmed text of the
 * first one that exists and reads as UTF-8, or nothing when none does. Also tests host_name, which
 * must give a non-empty name on the test machine.
 */
#include "base/system.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/temp_dir.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;

// The first file that reads as UTF-8 text gives the id, trimmed.
TEST(MachineId, FirstReadableUtf8FileWins) {
  test::TempWorkDir dir;
  dir.write("id", "  abc123\n");
  dir.write("blank", " \n");
  dir.write("other", "other\n");
  dir.write("binary", "\xFF\xFE");
  const struct {
    const char* name;
    std::vector<fs::path> files;
    std::optional<std::string> id;
  } cases[] = {
      {"first readable file, trimmed", {"id", "other"}, "abc123"},
      {"an empty first file gives an empty id", {"blank", "other"}, ""},
      {"a missing first file falls back", {"absent", "other"}, "other"},
      {"a first file that is not UTF-8 falls back", {"binary", "other"}, "other"},
      {"no file at all", {"absent", "absent2"}, std::nullopt},
  };
  // An empty id counts as a result and stops the search, unlike a missing file or one that is not
  // UTF-8.
  for (const auto& c : cases) EXPECT_EQ(read_machine_id(c.files), c.id) << c.name;
}

TEST(HostName, IsKnownHere) {
  auto name = host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace zd
