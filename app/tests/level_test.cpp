// The meter's level: decibels of the peak, clamped, written in the shortest exact form.

#include "vornix/meter/level.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vornix::meter {
namespace {

TEST(Level, TurnsPeaksIntoClampedDecibels) {
  struct Case {
    float peak;
    std::string text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {0.0f, "-60"},         // the floor gives about -759 dB before clamping
      {1.0f, "0"},           // full scale
      {0.5f, "-6.0206003"},  // 20·log10(0.5) in 32-bit arithmetic
      {nan, "-60"},          // not a number counts as the floor
      {0.001f, "-60"},       // exactly the bottom of the range
      {0.0001f, "-60"},     {0.1f, "-20"}, {std::numeric_limits<float>::denorm_min(), "-60"},
      {-0.5f, "-60"},  // never delivered, but must not escape the range
      {2.0f, "0"},     // above full scale
  };
  for (const auto& c : cases) {
    const float level = level_db(c.peak);
    EXPECT_GE(level, -60.0f) << c.peak;
    EXPECT_LE(level, 0.0f) << c.peak;
    EXPECT_EQ(format_level(level), c.text) << c.peak;
  }
}

TEST(Level, WritesTheShortestTextThatReadsBackAsTheSameFloat) {
  for (float peak = 0.0005f; peak <= 1.0f; peak *= 1.37f) {
    const float level = level_db(peak);
    const std::string text = format_level(level);
    float back = 0.0f;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ec, std::errc()) << text;
    EXPECT_EQ(back, level) << text;
    EXPECT_LE(text.size(), 11u) << text;  // sign, point and at most nine digits
    // A JSON number: no "inf", "nan" or "+".
    EXPECT_EQ(text.find_first_not_of("-0123456789.e"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vornix::meter
