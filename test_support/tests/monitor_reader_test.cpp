// The monitor reader on a private PulseAudio server: it runs once samples come, which a sink's
// monitor sends all the time, and not when its recorder cannot record or records a source that
// sends nothing; whichever it was, the reader ends within a moment.

#include "vornix/test_support/monitor_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vornix/test_support/sound_server.hpp"
#include "vornix/test_support/voice_judge.hpp"

namespace vornix_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends the test program when `what` is not done within `limit`: a reader that hangs in its end
// would otherwise hold the test until CTest's time-out.
class Deadline {
 public:
  Deadline(std::string what, std::chrono::seconds limit)
      : watch_([this, what = std::move(what), limit] {
          std::unique_lock hold(mutex_);
          if (!done_changed_.wait_for(hold, limit, [this] { return done_; })) {
            std::fprintf(stderr, "%s took more than %lld s\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::_Exit(1);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard hold(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::jthread watch_;
};

struct Case {
  const char* what;
  const char* source;
  bool runs;
};

TEST(MonitorReader, RunsOnlyOnceSamplesComeAndEndsWithinAMoment) {
  if (!SoundServer::installed(SoundServer::Kind::PulseAudio)) {
    GTEST_SKIP() << "PulseAudio is not installed";
  }
  auto server = SoundServer::start(SoundServer::Kind::PulseAudio);
  server.load_module("module-null-sink sink_name=speakers");
  // A microphone that nobody feeds: its recorder connects, and no sample ever comes.
  server.add_pipe_microphone({"quiet", "Quiet", server.dir() / "quiet.fifo"});
  const Case cases[] = {
      {"a sink's monitor", "speakers.monitor", true},
      {"a source that does not exist", "no_such_source", false},
      {"a source that sends nothing", "quiet", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tap heard;
    std::optional<MonitorReader> reader(std::in_place, server, MonitorReader::Source{c.source},
                                        heard);
    EXPECT_EQ(reader->running(c.runs ? 10s : 3s), c.runs);
    {
      std::lock_guard hold(heard.mutex);
      EXPECT_EQ(heard.samples.empty(), !c.runs);
    }
    const Deadline deadline(std::string("the end of the reader of ") + c.what, 20s);
    const auto begin = Clock::now();
    reader.reset();
    EXPECT_LT(Clock::now() - begin, 3s) << "the reader's end waited on its recorder";
  }
}

}  // namespace
}  // namespace vornix_test
