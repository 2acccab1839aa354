#pragma once

// Parsers for the numbers of the model configuration. They accept exactly the decimal forms below
// and refuse everything else with a fixed text:
//   unsigned: an optional leading '+', then one or more digits 0-9, at most 2^64 - 1
//             ("cannot parse integer from empty string", "invalid digit found in string",
//              "number too large to fit in target type");
//   real:     an optional sign, digits with an optional '.', an optional exponent (e/E, optional
//             sign, digits), or inf/infinity/nan in any letter case, rounded to the nearest f32
//             ("cannot parse float from empty string", "invalid float literal").
// No blanks are allowed anywhere.

#include <cstdint>
#include <string_view>

#include "vornix/enhance/error.hpp"

namespace vornix_enhance {

Result<std::uint64_t> parse_unsigned(std::string_view text);
Result<float> parse_real(std::string_view text);

}  // namespace vornix_enhance
