/*
 * Lets one thread sleep until another wakes it, using a Linux futex on one state word that moves
 * among kNotified, kEmpty and kParked. A wake that comes before park is kept, repeated wakes count
 * as one, and the sleeper returns on a wake or at its deadline.
 */
#include "vornix/base/parker.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace vornix_base {
namespace {

static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t));

// The kernel sleeps only while the word still equals expected, so an unpark that lands between
// announcing the sleep and this call makes it return at once and is not lost.
void futex_wait(std::atomic<std::int32_t>& word, std::int32_t expected, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout,
          nullptr, 0);
}

void futex_wake_one(std::atomic<std::int32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

}  // namespace

void Parker::park() { park_until(std::nullopt); }

void Parker::park_timeout(std::chrono::nanoseconds timeout) {
  park_until(std::chrono::steady_clock::now() + timeout);
}

void Parker::park_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // kNotified -> kEmpty consumes a pending wake; kEmpty -> kParked announces the sleep.
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  for (;;) {
    if (deadline) {
      // The remaining time is recomputed on each pass, so spurious wakes do not push the total
      // wait past the deadline.
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec relative{static_cast<time_t>(ns / 1'000'000'000),
                              static_cast<long>(ns % 1'000'000'000)};
      futex_wait(state_, kParked, &relative);
    } else {
      futex_wait(state_, kParked, nullptr);
    }
    std::int32_t notified = kNotified;
    if (state_.compare_exchange_strong(notified, kEmpty, std::memory_order_acquire)) return;
    // Spurious wake: sleep again unless the deadline has passed.
  }
  // Timed out; a wake may have raced in, which this exchange consumes too.
  state_.exchange(kEmpty, std::memory_order_acquire);
}

void Parker::unpark() noexcept {
  // Only a previous kParked needs the syscall; in any other state the sleeper sees kNotified
  // without being woken.
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) futex_wake_one(state_);
}

}  // namespace vornix_base
