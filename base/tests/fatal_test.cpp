/*
 * Checks how failures end threads. An error escaping a spawned thread's body ends only that
 * thread, with a one-line report naming it. Under run_main it gives exit status 101 with the same
 * report, and inside run_callback it ends the process.
 */
#include "vornix/base/fatal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "vornix/base/thread.hpp"

namespace vornix_base {
namespace {

TEST(Fatal, EndsOnlyTheThreadThatRaisedIt) {
  std::atomic<bool> after_fatal{false};
  // Capture starts before the spawn, so the worker's report, written as it dies, lands in the
  // buffer.
  testing::internal::CaptureStderr();
  auto thread = spawn_named("worker", [&] {
    fatal("block matches the hop size");
    after_fatal = true;
  });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  const std::string printed = testing::internal::GetCapturedStderr();
  // fatal throws out of the body, so the line after it never runs.
  EXPECT_FALSE(after_fatal);
  EXPECT_NE(printed.find("block matches the hop size"), std::string::npos) << printed;
  EXPECT_NE(printed.find("worker"), std::string::npos) << printed;
  // This thread goes on.
  EXPECT_EQ(current_thread_name(), "main");
}

// Whatever escapes a thread body ends that thread with a report, never the process.
struct EscapeCase {
  const char* name;
  std::function<void()> raise;
  // The text expected after "failed: " in the report.
  const char* reported;
};

class ThreadEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ThreadEscapeTest, EndsOnlyThatThreadWithAReport) {
  const EscapeCase& c = GetParam();
  std::atomic<bool> after_raise{false};
  testing::internal::CaptureStderr();
  auto thread = spawn_named("meter", [&] {
    c.raise();
    after_raise = true;
  });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(after_raise);
  // The whole of stderr must be exactly this one line, so the report adds nothing else.
  EXPECT_EQ(printed, std::string("thread 'meter' failed: ") + c.reported + "\n");

  testing::internal::CaptureStderr();
  // 101 is the status run_main returns when its body ends with an escaping error.
  EXPECT_EQ(run_main([&]() -> int {
              c.raise();
              return 0;
            }),
            101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("thread 'main' failed: ") + c.reported + "\n");
}

// A standard exception is reported by its what text, so bad_alloc shows std::bad_alloc. A thrown
// value that is not an exception gets a fixed phrase.
INSTANTIATE_TEST_SUITE_P(
    Escapes, ThreadEscapeTest,
    ::testing::Values(
        EscapeCase{"FatalError", [] { fatal("stats lock"); }, "stats lock"},
        EscapeCase{"StandardException", [] { throw std::out_of_range("vector index"); },
                   "vector index"},
        EscapeCase{"AllocationFailure", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        EscapeCase{"NoStandardType", [] { throw 42; }, "an exception of unknown type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fatal, MainThreadEndsWithFailureStatus) {
  testing::internal::CaptureStderr();
  const int status = run_main([]() -> int { fatal("the engine thread starts"); });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_NE(printed.find("the engine thread starts"), std::string::npos);
  // A body that returns normally has its value passed through as the status.
  EXPECT_EQ(run_main([] { return 0; }), 0);
}

TEST(FatalDeathTest, InCallbackEndsTheProgram) {
  // EXPECT_DEATH runs the call in a child process and matches the message against the child's
  // stderr.
  EXPECT_DEATH(run_callback([] { fatal("stats lock"); }), "stats lock");
  EXPECT_DEATH(run_callback([] { throw std::length_error("ring block"); }), "ring block");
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
