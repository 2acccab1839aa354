/*
 * Parses unsigned integers and single-precision reals from configuration text, with fixed error
 * messages. Integers take an optional '+' and decimal digits, and overflow is detected before it
 * happens. Reals take an optional sign followed by inf, infinity or nan in any case, or by a
 * decimal literal that is validated first and only then converted with std::from_chars.
 * Whitespace, hexadecimal forms and any other characters are rejected.
 */
#include "vornix/enhance/number_parse.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace vornix_enhance {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Only the text side is lowercased, so `word` must be given in lowercase: "INF" and "Infinity"
// match "inf" and "infinity".
bool equals_ignoring_case(std::string_view text, std::string_view word) {
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Whether `text` (without its sign) is digits with an optional '.' and an optional exponent.
bool is_decimal_literal(std::string_view text) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  // Digits may sit on either side of the point but must exist somewhere: "5", "5." and ".5" pass,
  // while "." alone does not.
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    // An exponent marker needs at least one digit, so "1e" and "1e+" fail while "1e+5" passes.
    if (exponent_digits == 0) return false;
  }
  // Anything left over, such as a space or a second point, fails the literal.
  return i == text.size();
}

// Correctly rounded f32 of a validated decimal literal; beyond the f32 range it saturates to
// infinity or falls to zero, keeping the sign.
float decimal_to_float(std::string_view literal, bool negative) {
  float value = 0.0f;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value,
                                            std::chars_format::general);
  // from_chars reports range errors for both huge and tiny values; reading the literal as a double
  // tells them apart, so "1e50" becomes infinity and "1e-50" becomes zero.
  if (error == std::errc::result_out_of_range) {
    double wide = 0.0;
    std::from_chars(literal.data(), literal.data() + literal.size(), wide);
    value = std::abs(wide) >= 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
  }
  // The caller stripped the sign and it is put back here, so "-1e50" gives negative infinity.
  return negative ? -value : value;
}

}  // namespace

Result<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  // A single leading '+' is accepted; "+" alone and "-1" both fail as invalid digits.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (!is_digit(c)) return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying: with value 1844674407370955161, digit 5 still fits and gives the
    // 64-bit maximum, while digit 6 fails because (max - 6) / 10 is 1844674407370955160.
    if (value > (largest - digit) / 10) return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

Result<float> parse_real(std::string_view text) {
  if (text.empty()) return fail("cannot parse float from empty string");
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const float sign = negative ? -1.0f : 1.0f;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return sign * std::numeric_limits<float>::infinity();
  }
  // A sign before nan is accepted and dropped.
  if (equals_ignoring_case(text, "nan")) return std::numeric_limits<float>::quiet_NaN();
  if (!is_decimal_literal(text)) return fail("invalid float literal");
  // The literal goes without its sign, since from_chars accepts a leading '-' but not a '+'.
  return decimal_to_float(text, negative);
}

}  // namespace vornix_enhance
