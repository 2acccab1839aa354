#pragma once

#include <cstddef>

namespace vornix_host {

// Asks the system to run the calling thread with real-time priority, sized for work of `hop`
// samples at `sample_rate` Hz. Returns whether it was granted; callers may ignore a refusal.
bool promote_current_thread_to_realtime(std::size_t hop, double sample_rate) noexcept;

// Runs the calling thread in the real-time FIFO class at `priority`: directly where the process
// may (root, or an rtprio limit), else through the desktop's real-time broker (RealtimeKit on the
// system bus), which grants ordinary users a bounded priority. Quietly false when neither does.
bool make_current_thread_realtime(int priority) noexcept;

// The FIFO priority asked for the sound server client's own IO thread, which runs capture and
// the virtual device's IO procedure: above the "denoiser" worker, whose hops it feeds and drains.
inline constexpr int kAudioIoPriority = 70;

}  // namespace vornix_host
