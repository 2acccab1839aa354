/*
 * Converts a linear peak into decibels clamped to the meter's range, and formats the result as the
 * shortest text that reads back to the same float.
 */
#include "vornix/meter/level.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vornix::meter {

float level_db(float peak) noexcept {
  constexpr float kFloor = std::numeric_limits<float>::min();  // 2^-126
  // NaN, zero and negative peaks become the smallest normal float, giving about -758.6 dB before
  // clamping to kLevelFloorDb. A peak of 0.5 gives about -6.02 dB.
  const float taken = std::isnan(peak) ? kFloor : std::max(peak, kFloor);
  const float level = 20.0f * std::log10(taken);
  return std::clamp(level, kLevelFloorDb, kLevelCeilingDb);
}

std::string format_level(float level) {
  char buffer[32];
  // to_chars without a format gives the shortest round-trip form, and 32 characters hold any
  // float.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), level);
  return std::string(buffer, result.ptr);
}

}  // namespace vornix::meter
