// The virtual-device link and the microphone choice on a real PulseAudio server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vornix/engine/microphone.hpp"
#include "vornix/engine/pipeline/playback.hpp"
#include "vornix/engine/pipeline/resampler.hpp"
#include "vornix/engine/pipeline/ring.hpp"
#include "vornix/engine/virtual_mic/hal.hpp"
#include "vornix/host/pulse.hpp"
#include "vornix/test_support/sound_server.hpp"

namespace {

namespace hal = vornix_engine::virtual_mic::hal;
namespace pipeline = vornix_engine::pipeline;
using vornix_engine::engine::microphones;
using vornix_engine::microphone::resolve_microphone;
using vornix_test::SoundServer;

const std::string kUid(hal::kVirtualDeviceUid);

// On a PulseAudio server and on PipeWire's PulseAudio server in turn.
class VirtualMicOnPulse : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override {
    if (!SoundServer::installed(GetParam())) {
      GTEST_SKIP() << SoundServer::name(GetParam()) << " is not installed: engine tests skipped";
    }
    server_.emplace(SoundServer::start(GetParam()));
    auto connected = vornix_host::pulse::PulseAudioSystem::connect(server_->address());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    system_ = std::move(*connected);
  }

  void TearDown() override {
    system_.reset();
    server_.reset();
  }

  // PipeWire's PulseAudio server lists a device a moment after the module that makes it loaded,
  // and drops it a moment after the module unloaded: the checks wait until the server's own
  // listing shows the change before they ask the code under test.
  bool server_lists(const std::string& kind, const std::string& name, bool listed = true) const {
    return SoundServer::settles([&] {
      return (server_->pactl("list short " + kind).find("\t" + name + "\t") != std::string::npos) ==
             listed;
    });
  }

  unsigned add_virtual_sink(unsigned rate, unsigned channels = 2) {
    const unsigned module = server_->load_module("module-null-sink sink_name=" + kUid +
                                                 " format=float32le rate=" + std::to_string(rate) +
                                                 " channels=" + std::to_string(channels));
    EXPECT_TRUE(server_lists("sinks", kUid)) << server_->pactl("list short sinks");
    return module;
  }

  void remove_virtual_sink(unsigned module) {
    server_->unload_module(module);
    EXPECT_TRUE(server_lists("sinks", kUid, false)) << server_->pactl("list short sinks");
  }

  // Module arguments pass through the shell: double-quoted for it, with the description quoted
  // for the server inside.
  static std::string described(const std::string& description) {
    return "source_properties='device.description=\\\"" + description + "\\\"'";
  }

  void add_source(const std::string& name, const std::string& description) {
    server_->load_module("module-pipe-source \"source_name=" + name +
                         " file=" + (server_->dir() / (name + ".fifo")).string() +
                         " format=s16le rate=48000 channels=1 " + described(description) + "\"");
    EXPECT_TRUE(server_lists("sources", name)) << server_->pactl("list short sources");
  }

  std::optional<SoundServer> server_;
  std::unique_ptr<vornix_host::pulse::PulseAudioSystem> system_;
};

TEST_P(VirtualMicOnPulse, FindsTheSinkNamedWithTheUid) {
  auto missing = hal::Target::find(*system_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), hal::FindError::Missing);

  const unsigned module = add_virtual_sink(44100);
  auto target = hal::Target::find(*system_);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->rate, 44100.0);
  EXPECT_NE(target->device, 0u);

  remove_virtual_sink(module);
  EXPECT_FALSE(hal::Target::find(*system_).has_value());
}

TEST_P(VirtualMicOnPulse, ListsAndResolvesTheServersSources) {
  add_virtual_sink(48000);
  add_source("desk", "Desk Mic");
  add_source("laptop", "Laptop Mic");
  // The virtual microphone as the set-up script makes it: a source over the sink's monitor.
  server_->load_module("module-remap-source \"source_name=vornix_microphone master=" + kUid +
                       ".monitor " + described("Vornix Microphone") + "\"");
  ASSERT_TRUE(server_lists("sources", "vornix_microphone")) << server_->pactl("list short sources");

  EXPECT_EQ(microphones(*system_), (std::vector<std::string>{"Desk Mic", "Laptop Mic"}));

  ASSERT_TRUE(server_->set_default_source("laptop"));
  auto chosen = resolve_microphone(*system_, std::nullopt);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->name, "Laptop Mic");
  EXPECT_TRUE(chosen->is_default);

  chosen = resolve_microphone(*system_, std::string("Desk Mic"));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->name, "Desk Mic");
  EXPECT_FALSE(chosen->is_default);

  ASSERT_TRUE(server_->set_default_source("vornix_microphone"));
  chosen = resolve_microphone(*system_, std::nullopt);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->name, "Desk Mic") << "the virtual default is never captured";
  EXPECT_FALSE(chosen->is_default);
}

// The engine's sink plays the ring's samples into the virtual device, in every channel, at the
// device's rate, and hears of the device's removal through its alive listener.
TEST_P(VirtualMicOnPulse, TheSinkFeedsTheDeviceAndNoticesItsRemoval) {
  struct Case {
    unsigned rate;
    unsigned channels;
  };
  for (const Case c : {Case{48000, 2}, Case{44100, 1}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const unsigned module = add_virtual_sink(c.rate, c.channels);
    auto target = hal::Target::find(*system_);
    ASSERT_TRUE(target.has_value());
    ASSERT_EQ(target->rate, c.rate);
    auto [writer, reader] = pipeline::Ring::create();
    std::atomic<bool> failed{false};
    auto sink = hal::Sink::link(
        *system_, *target,
        pipeline::Playback(pipeline::SincResampler(std::min(target->rate / 48000.0, 1.0)),
                           std::move(reader), 48000.0 / target->rate, 480.0),
        [&failed](const vornix_host::InputError&) { failed.store(true); });
    ASSERT_TRUE(sink.has_value());

    FILE* monitor =
        popen(("PULSE_SERVER='" + server_->address() + "' exec parec --device=" + kUid +
               ".monitor --format=float32le --rate=" + std::to_string(c.rate) +
               " --channels=" + std::to_string(c.channels) + " --raw --latency-msec=20 2>/dev/null")
                  .c_str(),
              "r");
    ASSERT_NE(monitor, nullptr);
    std::atomic<bool> stop{false};
    std::thread feeder([&stop, writer = std::move(writer)]() mutable {
      const std::vector<float> hop(480, 0.25f);
      while (!stop.load()) {
        writer.push_block(hop);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // A steady level passes the resampler unchanged; 0.1 s of it must arrive in every channel.
    std::vector<float> frame(c.channels);
    std::size_t steady = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (steady < c.rate / 10 && std::chrono::steady_clock::now() < deadline &&
           fread(frame.data(), sizeof(float), c.channels, monitor) == c.channels) {
      for (float sample : frame) ASSERT_EQ(sample, frame[0]) << "channels differ";
      steady = std::abs(frame[0] - 0.25f) < 1e-3f ? steady + 1 : 0;
    }
    EXPECT_GE(steady, c.rate / 10) << "the ring's level did not reach the device";
    stop.store(true);
    feeder.join();
    pclose(monitor);

    EXPECT_FALSE(failed.load());
    server_->unload_module(module);
    const auto gone_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!failed.load() && std::chrono::steady_clock::now() < gone_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(failed.load());
    // Dropping a sink whose device is gone must neither hang nor crash.
    { hal::Sink dropped = std::move(*sink); }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, VirtualMicOnPulse,
                         ::testing::Values(SoundServer::Kind::PulseAudio,
                                           SoundServer::Kind::PipeWire),
                         vornix_test::server_name);

}  // namespace
