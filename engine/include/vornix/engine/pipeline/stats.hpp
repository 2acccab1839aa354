#pragma once

// Live statistics of a running pipeline, shared between the capture callback (which raises the
// peak) and the level meter (which takes it). Lock-free: the peak is the bit pattern of a
// non-negative f32 in an atomic word, and non-negative floats order like their bit patterns taken
// as unsigned integers.

#include <atomic>
#include <bit>
#include <cstdint>

namespace vornix_engine::pipeline {

class Stats {
 public:
  // Raises the peak to `level` (a value in [0, 1]) unless it is already higher. Any thread;
  // never locks.
  void raise_peak(float level) noexcept;
  // The largest level since the last take, resetting it to 0.
  float take_peak() noexcept {
    return std::bit_cast<float>(peak_.exchange(std::bit_cast<std::uint32_t>(0.0f)));
  }
  // The current peak, leaving it in place.
  float peak() const noexcept { return std::bit_cast<float>(peak_.load()); }

 private:
  std::atomic<std::uint32_t> peak_{std::bit_cast<std::uint32_t>(0.0f)};
};

}  // namespace vornix_engine::pipeline
