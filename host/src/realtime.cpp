#include "vornix/host/realtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>

namespace vornix_host {

bool promote_current_thread_to_realtime(std::size_t hop, double sample_rate) noexcept {
  if (hop == 0 || !(sample_rate > 0.0)) return false;
  // Shorter periods get higher priority, within the range that leaves room above us for the
  // system's own audio threads: 10 ms maps near the middle of the FIFO range.
  const int lowest = sched_get_priority_min(SCHED_FIFO);
  const int highest = sched_get_priority_max(SCHED_FIFO);
  if (lowest < 0 || highest < lowest) return false;
  const double period_ms = 1000.0 * static_cast<double>(hop) / sample_rate;
  const int ceiling = lowest + (highest - lowest) * 3 / 4;
  const int priority =
      std::clamp(ceiling - static_cast<int>(std::lround(period_ms)), lowest, ceiling);
  sched_param parameters{};
  parameters.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

}  // namespace vornix_host
