#pragma once

// Thread park and wake. One thread parks; any thread may unpark it. A wake that comes while the
// thread is not parked is remembered once: the next park returns at once. `unpark` never locks,
// allocates or blocks, so audio callbacks may call it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vornix_base {

class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Blocks until unparked (returns at once when a wake is pending).
  void park();
  // Blocks until unparked or until `timeout` has passed.
  void park_timeout(std::chrono::nanoseconds timeout);
  // Wakes the parked thread, or makes its next park return at once.
  void unpark() noexcept;

 private:
  void park_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  static constexpr std::int32_t kEmpty = 0;
  static constexpr std::int32_t kParked = -1;
  static constexpr std::int32_t kNotified = 1;
  std::atomic<std::int32_t> state_{kEmpty};
};

}  // namespace vornix_base
