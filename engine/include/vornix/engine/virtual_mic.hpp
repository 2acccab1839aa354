#pragma once

// Virtual inputs (loopback and cable devices, and this program's own virtual microphone) are
// never offered as microphones and never captured.

#include <string_view>

namespace vornix_engine::virtual_mic {

// True when the name, lower-cased, contains "blackhole", "cable" or "vornix". Pure.
bool is_virtual_input(std::string_view name);

}  // namespace vornix_engine::virtual_mic
