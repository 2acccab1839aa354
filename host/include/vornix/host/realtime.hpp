#pragma once

#include <cstddef>

namespace vornix_host {

// Asks the system to run the calling thread with real-time priority, sized for work of `hop`
// samples at `sample_rate` Hz. Returns whether it was granted; callers may ignore a refusal.
bool promote_current_thread_to_realtime(std::size_t hop, double sample_rate) noexcept;

}  // namespace vornix_host
