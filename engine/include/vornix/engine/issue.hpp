#pragma once

// Why cleaning is not running. The names are the texts the status record carries.

#include <cstdint>
#include <string_view>

namespace vornix_engine::engine {

enum class Issue : std::uint8_t {
  // Microphone access is refused or was not granted; the wish to run ends.
  PermissionDenied,
  // The virtual microphone device is not present; the watchdog retries.
  VirtualMicMissing,
  // No usable input device; the watchdog retries.
  MicrophoneMissing,
  // Any other failure while starting; the wish to run ends.
  DeviceFailure,
};

// "permissionDenied", "virtualMicMissing", "microphoneMissing" or "deviceFailure".
std::string_view issue_name(Issue issue) noexcept;

// Whether the control loop keeps wanting to run after a start failed with `issue`: only a missing
// device is worth waiting for, a refusal or a broken device is not retried by itself.
bool issue_keeps_wish(Issue issue) noexcept;

}  // namespace vornix_engine::engine
