// The writer's real-time scheduling: taken while it lives where the system grants it, left as it
// was where it does not, and put back when it goes, from whichever scheduling the thread had.

#include "vornix/test_support/realtime_writer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <ostream>
#include <string>
#include <thread>

namespace vornix_test {
namespace {

struct Scheduling {
  int policy;
  int priority;
};

Scheduling current() {
  Scheduling now{};
  sched_param parameters{};
  pthread_getschedparam(pthread_self(), &now.policy, &parameters);
  now.priority = parameters.sched_priority;
  return now;
}

struct Before {
  const char* name;
  Scheduling scheduling;
};

void PrintTo(const Before& before, std::ostream* out) {
  *out << before.name;
}

class RealtimeWriterTest : public ::testing::TestWithParam<Before> {};

TEST_P(RealtimeWriterTest, RunsFirstInFirstOutWhileItLivesAndPutsTheThreadBack) {
  const Before& before = GetParam();
  // On a thread of its own, so that the test program's thread keeps its scheduling.
  std::thread([&] {
    sched_param parameters{};
    parameters.sched_priority = before.scheduling.priority;
    if (pthread_setschedparam(pthread_self(), before.scheduling.policy, &parameters) != 0) {
      GTEST_SKIP() << before.name << ": the system does not let a thread start that way";
    }
    const Scheduling was = current();
    {
      const RealtimeWriter writer;
      const Scheduling during = current();
      if (writer.granted()) {
        EXPECT_EQ(during.policy, SCHED_FIFO);
        EXPECT_EQ(during.priority, RealtimeWriter::kPriority);
      } else {
        EXPECT_EQ(during.policy, was.policy);
        EXPECT_EQ(during.priority, was.priority);
      }
    }
    const Scheduling after = current();
    EXPECT_EQ(after.policy, was.policy);
    EXPECT_EQ(after.priority, was.priority);
  }).join();
}

INSTANTIATE_TEST_SUITE_P(Threads, RealtimeWriterTest,
                         ::testing::Values(Before{"Ordinary", {SCHED_OTHER, 0}},
                                           Before{"RoundRobin", {SCHED_RR, 10}}),
                         [](const ::testing::TestParamInfo<Before>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vornix_test
