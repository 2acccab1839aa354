#pragma once

// The thread that writes a noisy voice into a test's microphone stands in for a device's clock,
// which is never late. An ordinary thread is: beside a build, and behind the real-time threads
// of the sound server and of the program under test on a two-core machine, it was measured 15 to
// 30 ms late now and then, and the microphone then handed on a gap in the voice. While one of
// these lives, the calling thread runs first-in-first-out where the system allows it, above
// every other thread of the test, the sound server's and the program's audio threads among them,
// as a device's own hardware is. Below them, it still came too late now and then beside a build
// on two cores: 7 of 50 runs of the pipe microphone's test saw cycles short or a gap in the
// voice, none of 60 above them. A write of 10 ms takes a few microseconds, so nothing waits on
// it noticeably. Where the system refuses, the thread runs on as it was. Its scheduling is put
// back when it goes.

#include <pthread.h>
#include <sched.h>

namespace vornix_test {

class RealtimeWriter {
 public:
  // Above the sound server's (88) and the program's audio threads.
  static constexpr int kPriority = 95;

  RealtimeWriter() {
    if (pthread_getschedparam(pthread_self(), &policy_, &before_) != 0) return;
    sched_param parameters{};
    parameters.sched_priority = kPriority;
    granted_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
  }
  ~RealtimeWriter() {
    if (granted_) pthread_setschedparam(pthread_self(), policy_, &before_);
  }
  RealtimeWriter(const RealtimeWriter&) = delete;
  RealtimeWriter& operator=(const RealtimeWriter&) = delete;

  // Whether the thread runs first-in-first-out now.
  bool granted() const { return granted_; }

 private:
  int policy_ = SCHED_OTHER;
  sched_param before_{};
  bool granted_ = false;
};

}  // namespace vornix_test
