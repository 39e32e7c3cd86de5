/*
 * Tests the number formatters. json writes doubles and floats in their shortest round-trip digits,
 * with a fraction or an exponent and null for non-finite values. debug gives the diagnostic form,
 * and plain writes decimal digits with no exponent and no trailing ".0".
 */
#include "data/numbers.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zd::numbers {
namespace {

TEST(NumbersJson, DoubleShortestWithFractionOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},     {1.0, "1.0"},        {-2.5, "-2.5"},
      {0.1, "0.1"},       {100.0, "100.0"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e16, "1.5e16"}, {123456.789, "123456.789"},
      {0.0001, "0.0001"}, {1e-5, "0.00001"},  {1e-6, "1e-6"},      {1.5e-7, "1.5e-7"},
      {double(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json(v), text) << text;
}

TEST(NumbersJson, FloatUsesItsOwnShortestDigits) {
  const std::pair<float, const char*> cases[] = {
      {1.2f, "1.2"},  {1.0f, "1.0"},       {0.8f, "0.8"},    {0.1f, "0.1"},
      {1e12f, "1000000000000.0"},          {1e13f, "1e13"},  {1e-6f, "0.000001"},
      {1e-7f, "1e-7"}, {-3.25f, "-3.25"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json(v), text) << text;
}

TEST(NumbersFloat, TheThreeForms) {
  const struct {
    float v;
    const char* json_text;
    const char* debug_text;
    const char* plain_text;
  } cases[] = {
      {1.0f, "1.0", "1.0", "1"},
      {0.1f, "0.1", "0.1", "0.1"},
      {0.8f, "0.8", "0.8", "0.8"},
      {1.2f, "1.2", "1.2", "1.2"},
      {1e-5f, "0.00001", "1e-5", "0.00001"},
      {1e16f, "1e16", "1e16", "10000000000000000"},
      {0.0000001f, "1e-7", "1e-7", "0.0000001"},
      {0.0001f, "0.0001", "0.0001", "0.0001"},
      {-2.5f, "-2.5", "-2.5", "-2.5"},
      {0.0f, "0.0", "0.0", "0"},
      {1.5e17f, "1.5e17", "1.5e17", "150000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.v), c.json_text) << c.json_text;
    EXPECT_EQ(debug(c.v), c.debug_text) << c.json_text;
    EXPECT_EQ(plain(c.v), c.plain_text) << c.json_text;
  }
}

}  // namespace
}  // namespace zd::numbers
