#pragma once

// Which input devices the system offers and which one it captures. Devices are known to the
// user by name only; their ids are looked up afresh on every call and nothing is cached. Both
// operations may run on any thread, at the same time, and never fail: a failed system query only
// narrows the result.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vornix/host/audio_system.hpp"

namespace vornix_engine::microphone {

struct Microphone {
  std::string name;
  std::uint32_t device = 0;
  // True only when the system's default input device was taken as such.
  bool is_default = false;

  bool operator==(const Microphone&) const = default;
};

// The device to capture for `preferred` (none: the system default), or none when no usable
// input device is left. Names compare byte for byte.
std::optional<Microphone> resolve_microphone(vornix_host::AudioSystem& system,
                                             const std::optional<std::string>& preferred);

}  // namespace vornix_engine::microphone

namespace vornix_engine::engine {

// The names of the usable input devices, each once, in the system's device order.
std::vector<std::string> microphones(vornix_host::AudioSystem& system);

}  // namespace vornix_engine::engine
