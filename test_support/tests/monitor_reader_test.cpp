// The monitor reader on a private PulseAudio server: it runs once samples come, which a sink's
// monitor sends all the time, and not when its recorder cannot record.

#include "vornix/test_support/monitor_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "vornix/test_support/sound_server.hpp"
#include "vornix/test_support/voice_judge.hpp"

namespace vornix_test {
namespace {

TEST(MonitorReader, RunsOnlyOnceSamplesCome) {
  if (!SoundServer::installed(SoundServer::Kind::PulseAudio)) {
    GTEST_SKIP() << "PulseAudio is not installed";
  }
  auto server = SoundServer::start(SoundServer::Kind::PulseAudio);
  server.load_module("module-null-sink sink_name=speakers");
  {
    Tap heard;
    MonitorReader reader(server, "speakers", heard);
    EXPECT_TRUE(reader.running());
    std::lock_guard hold(heard.mutex);
    EXPECT_FALSE(heard.samples.empty());
  }
  {
    Tap heard;
    MonitorReader reader(server, MonitorReader::Source{"no_such_source"}, heard);
    EXPECT_FALSE(reader.running(std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace vornix_test
