#include "vornix/base/parker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vornix_base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Parker, WakeBeforeParkIsRememberedOnce) {
  Parker parker;
  parker.unpark();
  parker.unpark();  // not counted twice
  const auto start = Clock::now();
  parker.park();  // returns at once
  parker.park_timeout(40ms);  // the second wake was not remembered
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 40ms);
  EXPECT_LT(waited, 2s);
}

TEST(Parker, TimeoutReturnsWithoutWake) {
  Parker parker;
  const auto start = Clock::now();
  parker.park_timeout(25ms);
  EXPECT_GE(Clock::now() - start, 25ms);
}

TEST(Parker, UnparkFromAnotherThreadWakesTheSleeper) {
  Parker parker;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    parker.park();
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  parker.unpark();
  sleeper.join();
  EXPECT_TRUE(woke);
}

// A producer hands out work items and wakes the consumer after each; the consumer parks (with a
// timeout as a safety net) whenever it has caught up. No wake may be lost: the consumer must see
// every item without relying on the timeout.
TEST(Parker, NoWakeIsLostUnderContention) {
  constexpr int kItems = 20000;
  Parker parker;
  std::atomic<int> produced{0};
  std::atomic<int> timeouts{0};
  std::thread consumer([&] {
    int seen = 0;
    while (seen < kItems) {
      const int available = produced.load(std::memory_order_acquire);
      if (available > seen) {
        seen = available;
        continue;
      }
      const auto start = Clock::now();
      parker.park_timeout(1s);
      if (Clock::now() - start >= 1s) ++timeouts;
    }
  });
  for (int i = 1; i <= kItems; ++i) {
    produced.store(i, std::memory_order_release);
    parker.unpark();
  }
  consumer.join();
  EXPECT_EQ(timeouts.load(), 0);
}

}  // namespace
}  // namespace vornix_base
