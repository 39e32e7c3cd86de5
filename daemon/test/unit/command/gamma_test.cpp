/*
 * Tests set_gamma against a fake xgamma. Each setting becomes one xgamma call, and the answer
 * repeats the flags used. After success the setting is saved as JSON in gamma-config.json. When
 * xgamma refuses, its stderr is the error and the earlier saved file is left unchanged.
 */
#include "command/gamma.hpp"

#include <gtest/gtest.h>

#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace zd {
namespace {

using data::Gamma;
using data::SetGamma;

TEST(Gamma, ScriptAnswerAndSavedSetting) {
  test::TempWorkDir dir;
  test::FakeTools tools;
  // xgamma prints to stderr even when it succeeds, so that text must not count as failure.
  tools.add("xgamma", "", "-> Red  1.000, Green  1.000, Blue  1.000\n");
  const struct {
    SetGamma setting;
    test::FakeTools::Call call;
    const char* answer;
    const char* file;
  } cases[] = {
      {{{Gamma::Kind::Value, 1.0f, {}}}, {"xgamma", "-gamma", "1"}, "Set gamma to -gamma 1", R"({"gamma":{"value":1.0}})"},
      {{{Gamma::Kind::Value, 0.1f, {}}}, {"xgamma", "-gamma", "0.1"}, "Set gamma to -gamma 0.1", R"({"gamma":{"value":0.1}})"},
      {{{Gamma::Kind::RGB, 1, {1.0f, 0.9f, 0.8f}}},
       {"xgamma", "-rgamma", "1", "-ggamma", "0.9", "-bgamma", "0.8"},
       "Set gamma to -rgamma 1 -ggamma 0.9 -bgamma 0.8",
       R"({"gamma":{"rgb":{"red":1.0,"green":0.9,"blue":0.8}}})"},
  };
  for (const auto& c : cases) {
    // Calls are cleared so that each case checks only its own xgamma call.
    tools.clear_calls();
    // Numbers appear in shortest form on the command line (1, 0.1) but always with a decimal point
    // in the JSON (1.0).
    auto r = set_gamma(c.setting);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.answer);
    EXPECT_EQ(tools.calls(), std::vector<test::FakeTools::Call>{c.call});
    EXPECT_EQ(dir.read("gamma-config.json"), c.file);
  }
}

TEST(Gamma, RefusedValueKeepsThePreviousSetting) {
  test::TempWorkDir dir;
  test::FakeTools tools;
  dir.write("gamma-config.json", R"({"gamma":{"value":1.2}})");
  tools.add("xgamma", "", "Gamma values must be between  0.100 and 10.000\n", 1);
  auto r = set_gamma({{Gamma::Kind::Value, 0.0f, {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Gamma values must be between  0.100 and 10.000\n");
  EXPECT_EQ(dir.read("gamma-config.json"), R"({"gamma":{"value":1.2}})");
}

}  // namespace
}  // namespace zd
