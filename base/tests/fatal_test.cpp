#include <gtest/gtest.h>

#include <atomic>

#include "vornix/base/fatal.hpp"
#include "vornix/base/thread.hpp"

namespace vornix_base {
namespace {

TEST(Fatal, EndsOnlyTheThreadThatRaisedIt) {
  std::atomic<bool> after_fatal{false};
  testing::internal::CaptureStderr();
  auto thread = spawn_named("worker", [&] {
    fatal("block matches the hop size");
    after_fatal = true;
  });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(after_fatal);
  EXPECT_NE(printed.find("block matches the hop size"), std::string::npos) << printed;
  EXPECT_NE(printed.find("worker"), std::string::npos) << printed;
  // This thread goes on.
  EXPECT_EQ(current_thread_name(), "main");
}

TEST(Fatal, MainThreadEndsWithFailureStatus) {
  testing::internal::CaptureStderr();
  const int status = run_main([]() -> int { fatal("the engine thread starts"); });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_NE(printed.find("the engine thread starts"), std::string::npos);
  EXPECT_EQ(run_main([] { return 0; }), 0);
}

TEST(FatalDeathTest, InCallbackEndsTheProgram) {
  EXPECT_DEATH(run_callback([] { fatal("stats lock"); }), "stats lock");
}

TEST(Thread, SpawnedThreadCarriesItsName) {
  std::string seen;
  auto thread = spawn_named("denoiser", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(seen, "denoiser");
}

}  // namespace
}  // namespace vornix_base
