#include "vornix/engine/pipeline/stats.hpp"

namespace vornix_engine::pipeline {

void Stats::raise_peak(float level) noexcept {
  const std::uint32_t wanted = std::bit_cast<std::uint32_t>(level);
  std::uint32_t stored = peak_.load(std::memory_order_relaxed);
  // On failure the exchange reloads `stored`, so a concurrent raise is never undone.
  while (stored < wanted &&
         !peak_.compare_exchange_weak(stored, wanted, std::memory_order_relaxed)) {
  }
}

}  // namespace vornix_engine::pipeline
