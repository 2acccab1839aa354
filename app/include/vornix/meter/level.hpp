#pragma once

// The input level the meter shows: the peak absolute sample since the last reading, in decibels.
// Pure functions, any thread.

#include <string>

namespace vornix::meter {

inline constexpr float kLevelFloorDb = -60.0f;
inline constexpr float kLevelCeilingDb = 0.0f;

// 20·log10 of the peak in 32-bit arithmetic, the peak taken as at least the smallest normal
// float (so silence and not-a-number give the floor), clamped into [-60, 0].
float level_db(float peak) noexcept;

// The shortest decimal text that reads back as the same 32-bit float: the "level" event's JSON.
std::string format_level(float level);

}  // namespace vornix::meter
