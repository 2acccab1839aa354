/*
 * Pins down the exact grammar of parse_unsigned and parse_real with tables of input text and the
 * expected value or error message. The unsigned parser takes an optional single plus sign and
 * decimal digits that fit in 64 bits. The real parser takes decimal and exponent forms, infinity
 * and nan, rounding straight to float. Both refuse surrounding whitespace and any other stray
 * character.
 */
#include "vornix/enhance/number_parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vornix_enhance {
namespace {

struct UnsignedCase {
  std::string text;
  std::uint64_t value;
  std::string error;  // empty when the text parses
};

TEST(ParseUnsigned, AcceptsAndRefusesExactly) {
  // Leading zeros are accepted and -0 is refused; 2^64 - 1 is the largest accepted value, and one
  // more overflows.
  const UnsignedCase cases[] = {
      {"480", 480, ""},
      {"+480", 480, ""},
      {"0", 0, ""},
      {"007", 7, ""},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ""},
      {"", 0, "cannot parse integer from empty string"},
      {"+", 0, "invalid digit found in string"},
      {"-15", 0, "invalid digit found in string"},
      {"-0", 0, "invalid digit found in string"},
      {"48000.0", 0, "invalid digit found in string"},
      {"4 80", 0, "invalid digit found in string"},
      {" 480", 0, "invalid digit found in string"},
      {"480 ", 0, "invalid digit found in string"},
      {"++480", 0, "invalid digit found in string"},
      {"1e3", 0, "invalid digit found in string"},
      {"0x10", 0, "invalid digit found in string"},
      {"18446744073709551616", 0, "number too large to fit in target type"},
      {"99999999999999999999999", 0, "number too large to fit in target type"},
  };
  for (const UnsignedCase& c : cases) {
    const auto parsed = parse_unsigned(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << '"' << c.text << "\": " << parsed.error().message();
      EXPECT_EQ(*parsed, c.value) << '"' << c.text << '"';
    } else {
      ASSERT_FALSE(parsed.has_value()) << '"' << c.text << '"';
      EXPECT_EQ(parsed.error().message(), c.error) << '"' << c.text << '"';
    }
  }
}

// When ok is false the text must be refused and value is unused.
struct RealCase {
  std::string text;
  float value;
  bool ok;
};

TEST(ParseReal, AcceptsDecimalFormsRoundedToNearestF32) {
  const float inf = std::numeric_limits<float>::infinity();
  // Overflow rounds to signed infinity and underflow to 0 rather than failing; 16777217 is 2^24 +
  // 1, which a float cannot hold, so it rounds to 2^24.
  const RealCase cases[] = {
      {"1", 1.0f, true},
      {"+0.99", 0.99f, true},
      {"-15", -15.0f, true},
      {"1e-3", 0.001f, true},
      {"1E+2", 100.0f, true},
      {".5", 0.5f, true},
      {"5.", 5.0f, true},
      {"0.1", 0.1f, true},  // nearest f32, not the double 0.1 narrowed twice
      {"16777217", 16777216.0f, true},
      {"1e40", inf, true},
      {"-1e40", -inf, true},
      {"1e-50", 0.0f, true},
      {"inf", inf, true},
      {"-Infinity", -inf, true},
      {"", 0.0f, false},
      {".", 0.0f, false},
      {"e5", 0.0f, false},
      {"1e", 0.0f, false},
      {"1e+", 0.0f, false},
      {"1.0.0", 0.0f, false},
      {" 1", 0.0f, false},
      {"1 ", 0.0f, false},
      {"0x1p3", 0.0f, false},
      {"1,5", 0.0f, false},
      {"--1", 0.0f, false},
      {"infinite", 0.0f, false},
  };
  for (const RealCase& c : cases) {
    const auto parsed = parse_real(c.text);
    if (c.ok) {
      ASSERT_TRUE(parsed.has_value()) << '"' << c.text << "\": " << parsed.error().message();
      EXPECT_EQ(*parsed, c.value) << '"' << c.text << '"';
    } else {
      ASSERT_FALSE(parsed.has_value()) << '"' << c.text << '"';
      // Only the empty string gets its own message; every other refusal shares one.
      EXPECT_EQ(parsed.error().message(),
                c.text.empty() ? "cannot parse float from empty string" : "invalid float literal")
          << '"' << c.text << '"';
    }
  }
}

TEST(ParseReal, NotANumberInAnyCase) {
  // nan is accepted in any letter case and with either sign; isnan is used because NaN never
  // equals itself.
  for (const char* text : {"nan", "NaN", "-NAN", "+nan"}) {
    const auto parsed = parse_real(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(std::isnan(*parsed)) << text;
  }
}

}  // namespace
}  // namespace vornix_enhance
