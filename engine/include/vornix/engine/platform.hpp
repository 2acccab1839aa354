#pragma once

// A system activity held while a pipeline runs, so that the system neither throttles nor naps
// the process during live processing. Begun and ended on the "engine" thread.

#include <cstdint>
#include <string_view>

#include "vornix/host/audio_system.hpp"

namespace vornix_engine::platform {

// User-initiated and latency-critical.
inline constexpr std::uint64_t kActivityOptions = 0xFF00FFFFFFull;
inline constexpr std::string_view kActivityReason = "Live microphone processing";

class KeepAwake {
 public:
  // Begins the activity. A system that gives no token breaks an invariant (fatal error).
  static KeepAwake begin(vornix_host::AudioSystem& system);

  KeepAwake(KeepAwake&& other) noexcept;
  KeepAwake& operator=(KeepAwake&& other) noexcept;
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  // Ends the activity.
  ~KeepAwake();

 private:
  KeepAwake(vornix_host::AudioSystem& system, vornix_host::ActivityToken activity)
      : system_(&system), activity_(activity) {}
  void end() noexcept;

  vornix_host::AudioSystem* system_;
  vornix_host::ActivityToken activity_;
};

}  // namespace vornix_engine::platform
