/*
 * Checks PoisonMutex: a fatal error that unwinds while a guard is held poisons the lock for later
 * users, a normal release does not, and guards keep concurrent updates apart.
 */
#include "vornix/base/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vornix/base/thread.hpp"

namespace vornix_base {
namespace {

TEST(PoisonMutex, FatalWhileHeldPoisonsTheLock) {
  PoisonMutex<int> shared("snapshot lock", 0);
  testing::internal::CaptureStderr();
  auto holder = spawn_named("engine", [&] {
    auto guard = shared.lock_or_fatal();
    *guard = 7;  // half-done update
    fatal("something broke");
  });
  holder->join();
  // The captured report is thrown away; only the lock's state matters here.
  testing::internal::GetCapturedStderr();

  EXPECT_TRUE(shared.is_poisoned());
  EXPECT_FALSE(shared.lock().has_value());
  try {
    // A poisoned lock makes lock_or_fatal throw FatalError carrying the lock's name, not the
    // original message.
    shared.lock_or_fatal();
    FAIL() << "a poisoned lock must be fatal";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "snapshot lock");
  }
}

TEST(PoisonMutex, NormalReleaseAndExceptionsCaughtInsideDoNotPoison) {
  PoisonMutex<int> shared("stats lock", 1);
  {
    auto guard = shared.lock_or_fatal();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    *guard = 2;
  }
  auto guard = shared.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 2);
}

TEST(PoisonMutex, GuardsConcurrentUpdates) {
  PoisonMutex<long> counter("hidden lock", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++*counter.lock_or_fatal();
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads each adding 10000 reach 40000 only if no update is lost.
  EXPECT_EQ(*counter.lock_or_fatal(), 40000);
}

}  // namespace
}  // namespace vornix_base
