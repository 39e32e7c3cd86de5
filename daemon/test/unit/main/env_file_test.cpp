#include "main/env_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace zd {
namespace {

std::vector<EnvEntry> parse(std::string_view text, std::map<std::string, std::string> env = {}) {
  const EnvLookup lookup = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return parse_env_file(text, lookup);
}

using Entries = std::vector<EnvEntry>;

TEST(EnvFile, ParsesTheUsualForms) {
  const struct {
    const char* text;
    Entries expected;
  } cases[] = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"# comment\n\n  export A = x  # trailing comment\n", {{"A", "x"}}},
      {"A='single $B # kept'\n", {{"A", "single $B # kept"}}},
      {"A=\"dq \\\"q\\\" \\n \\\\ # kept\"\n", {{"A", "dq \"q\" \n \\ # kept"}}},
      {"A=\"line1\nline2\"\nB=2", {{"A", "line1\nline2"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=\nB=''\n", {{"A", ""}, {"B", ""}}},
      {"A=a#b\n", {{"A", "a#b"}}},
      {"A.B_1=ok\n", {{"A.B_1", "ok"}}},
      {"\xEF\xBB\xBF" "A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},  // a byte-order mark first
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(EnvFile, SubstitutesFromTheEnvironmentFirstThenEarlierLines) {
  const Entries expected = {{"A", "file"}, {"B", "env-x/file/$/"}, {"C", "env-x-y"}};
  EXPECT_EQ(parse("A=file\nB=${X}/$A/$/${MISSING}\nC=\"${X}-y\"\n", {{"X", "env-x"}}), expected);
  // The environment's value of a variable wins over the file's in substitutions too.
  const Entries env_wins = {{"A", "file"}, {"B", "env"}};
  EXPECT_EQ(parse("A=file\nB=$A\n", {{"A", "env"}}), env_wins);
}

TEST(EnvFile, AMalformedLineStopsTheLoadingThere) {
  const Entries first_only = {{"A", "1"}};
  const char* cases[] = {
      "A=1\nnot a line\nB=2\n",
      "A=1\n=2\nB=2\n",
      "A=1\nB='unterminated\nC=3\n",
      "A=1\nB=\"unterminated\n",
      "A=1\nB=${OPEN\nC=3\n",
      "A=1\nB=\"x\" junk\nC=3\n",
      "A=1\n1B=2\n",
  };
  for (const char* text : cases) EXPECT_EQ(parse(text), first_only) << text;
}

TEST(EnvFile, SubstitutionCannotGrowWithoutBound) {
  std::string text = "A=1\nB=x\n";
  for (int i = 0; i < 40; ++i) text += "B=$B$B\n";  // 2^40 bytes if nothing stopped it
  const auto entries = parse(text);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_LT(entries.size(), 2u + 40u);  // the line that grows too large ends the loading
  EXPECT_LE(entries.back().value.size(), std::size_t{1} << 20);
}

TEST(EnvFile, FoundUpwardAndAlreadySetVariablesWin) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("zd-env-" + std::to_string(::getpid()));
  fs::create_directories(root / "a" / "b");
  std::ofstream(root / ".env") << "ZD_TEST_FROM_FILE=file\nZD_TEST_PRESET=file\n";
  EXPECT_EQ(find_env_file(root / "a" / "b"), root / ".env");

  const fs::path before = fs::current_path();
  fs::current_path(root / "a" / "b");
  ::setenv("ZD_TEST_PRESET", "env", 1);
  ::unsetenv("ZD_TEST_FROM_FILE");
  load_env_file();
  fs::current_path(before);
  EXPECT_STREQ(std::getenv("ZD_TEST_FROM_FILE"), "file");
  EXPECT_STREQ(std::getenv("ZD_TEST_PRESET"), "env");
  fs::remove_all(root);
}

}  // namespace
}  // namespace zd
