/*
 * Tests for the virtual-microphone HAL glue, run against a simulated audio system. Target::find
 * locates the output device by its UID and rejects rates that are not positive or cannot be read.
 * fill_output_buffers pulls mono frames once per chunk of kScratchFrames for buffer 0 and copies
 * them into every channel of every buffer. io_proc drives a Playback through that walk.
 * on_alive_change turns a dead device into a failure callback. Sink::link registers the buffer
 * size, the IO procedure, the listener and the device start in that order, and undoes them on
 * failure and on drop.
 */
#include "vornix/engine/virtual_mic/hal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "vornix/base/fatal.hpp"
#include "vornix/engine/pipeline/playback.hpp"
#include "vornix/engine/pipeline/resampler.hpp"
#include "vornix/engine/pipeline/ring.hpp"
#include "vornix/host/sim.hpp"

namespace {

namespace hal = vornix_engine::virtual_mic::hal;
namespace pipeline = vornix_engine::pipeline;
namespace sim = vornix_host::sim;
using vornix_host::AudioBuffer;
using vornix_host::AudioBufferList;
using vornix_host::InputError;
using vornix_host::InputErrorKind;

// Kept as a std::string so the device specs below and the lookup use the same UID text.
const std::string kUid(hal::kVirtualDeviceUid);

// --- Target::find
// ---------------------------------------------------------------------------------

struct FindCase {
  std::string what;
  std::vector<sim::DeviceSpec> devices;
  std::optional<std::size_t> expected_index;  // none: the error below
  hal::FindError error = hal::FindError::Missing;
  double expected_rate = 0.0;
};

sim::DeviceSpec with_rate(double rate) {
  return sim::virtual_device(kUid, rate);
}

sim::DeviceSpec unreadable_rate() {
  sim::DeviceSpec spec = sim::virtual_device(kUid);
  // Makes reading the nominal rate fail, which find must report as Unusable rather than Missing.
  spec.nominal_rate_fails = true;
  return spec;
}

TEST(TargetFind, FindsTheDeviceByUidAndReadsAPositiveRate) {
  // A missing UID gives Missing. A rate of 0, a negative rate, NaN or an unreadable rate gives
  // Unusable. Any positive rate is returned exactly as read.
  const std::vector<FindCase> cases = {
      {"no devices", {}, std::nullopt, hal::FindError::Missing},
      {"no device bears the UID",
       {sim::microphone("Desk"), sim::virtual_device("com.other.output")},
       std::nullopt,
       hal::FindError::Missing},
      {"the device with the UID", {sim::microphone("Desk"), with_rate(48000.0)}, 1, {}, 48000.0},
      {"another rate is kept as read", {with_rate(44100.0)}, 0, {}, 44100.0},
      {"a rate of 0", {with_rate(0.0)}, std::nullopt, hal::FindError::Unusable},
      {"a negative rate", {with_rate(-48000.0)}, std::nullopt, hal::FindError::Unusable},
      {"a NaN rate",
       {with_rate(std::numeric_limits<double>::quiet_NaN())},
       std::nullopt,
       hal::FindError::Unusable},
      {"an unreadable rate", {unreadable_rate()}, std::nullopt, hal::FindError::Unusable},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimAudioSystem system;
    std::vector<vornix_host::ObjectId> ids;
    // Ids are kept in insertion order, so expected_index maps a case's spec to the id the
    // simulated system assigned.
    for (const auto& spec : c.devices) ids.push_back(system.add_device(spec));
    const auto target = hal::Target::find(system);
    if (!c.expected_index) {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error(), c.error);
      continue;
    }
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->device, ids.at(*c.expected_index));
    EXPECT_EQ(target->rate, c.expected_rate);
  }
}

TEST(TargetFind, ARemovedDeviceIsMissing) {
  sim::SimAudioSystem system;
  const auto device = system.add_device(with_rate(48000.0));
  ASSERT_TRUE(hal::Target::find(system).has_value());
  system.remove_device(device);
  ASSERT_FALSE(hal::Target::find(system).has_value());
  // find is called once more here because the previous result was only tested for absence; this
  // call reads the error.
  EXPECT_EQ(hal::Target::find(system).error(), hal::FindError::Missing);
}

// --- The IO procedure's walk over the output buffers ---------------------------------------------

// Writes a running count into each pull, so every frame of the stream is recognisable.
struct CountingPull {
  // Both members are pointers, so copies of the functor passed by value still record into the
  // test's vector and counter.
  std::vector<std::size_t>* pulls;
  float* next;
  void operator()(std::span<float> frames) const {
    pulls->push_back(frames.size());
    // The running counter makes every value unique. The first pull gets 0..127, and in general
    // chunk i, slot j carries i * 8192 + j, which stays exact in float for these sizes.
    for (float& frame : frames) frame = (*next)++;
  }
};

struct BufferSpec {
  std::uint32_t channels;
  std::uint32_t byte_size;
  // When false, the buffer's data pointer is null.
  bool has_data = true;
};

struct WalkCase {
  std::string what;
  std::vector<BufferSpec> buffers;
  std::vector<std::size_t> expected_pulls;
};

// kUntouched marks buffer samples nobody wrote. kStaleScratch marks scratch slots no pull filled.
constexpr float kUntouched = -7.0f;
constexpr float kStaleScratch = -3.0f;

std::uint32_t bytes(std::size_t samples) {
  // Each sample is a 4-byte float.
  return static_cast<std::uint32_t>(samples * 4);
}

TEST(FillOutputBuffers, PullsForBufferZeroAndCopiesTheMonoFramesIntoEveryChannel) {
  // Pulls come in chunks of at most kScratchFrames, and only for buffer 0. For example, 20000 mono
  // frames give 8192, 8192 and 20000 - 16384 = 3616. 30000 samples over 3 channels give 10000
  // frames, so 8192 and 1808. A second buffer adds no pull.
  const std::vector<WalkCase> cases = {
      {"stereo, 128 frames", {{2, bytes(256)}}, {128}},
      {"mono, 20000 frames", {{1, bytes(20000)}}, {8192, 8192, 3616}},
      {"two stereo buffers of 128 frames", {{2, bytes(256)}, {2, bytes(256)}}, {128}},
      {"a mono and a stereo buffer", {{1, bytes(128)}, {2, bytes(256)}}, {128}},
      {"a channel count of 0 is mono", {{0, bytes(128)}}, {128}},
      {"a buffer of 2 bytes is left untouched", {{1, 2}}, {}},
      {"a buffer without data is skipped but keeps its index",
       {{2, bytes(256), false}, {2, bytes(256)}},
       {}},
      {"3 channels, 10000 frames", {{3, bytes(30000)}}, {8192, 1808}},
      {"a trailing partial frame", {{3, bytes(7)}}, {2}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<float>> storage;
    std::vector<AudioBuffer> buffers;
    for (const BufferSpec& spec : c.buffers) {
      // At least one float is allocated, so a 2-byte buffer still has a valid pointer, and every
      // slot starts as kUntouched.
      storage.emplace_back(std::max<std::size_t>(spec.byte_size / 4, 1), kUntouched);
    }
    for (std::size_t k = 0; k < c.buffers.size(); ++k) {
      buffers.push_back({c.buffers[k].channels, c.buffers[k].byte_size,
                         c.buffers[k].has_data ? storage[k].data() : nullptr});
    }
    AudioBufferList list{static_cast<std::uint32_t>(buffers.size()), buffers.data()};
    // Prefilled so that slots no pull wrote are recognisable. For example, when buffer 0 has no
    // data, buffer 1 receives these stale values.
    std::vector<float> scratch(hal::kScratchFrames, kStaleScratch);
    std::vector<std::size_t> pulls;
    float next = 0.0f;
    hal::fill_output_buffers(
        list, std::span<float, hal::kScratchFrames>(scratch.data(), hal::kScratchFrames),
        CountingPull{&pulls, &next});
    EXPECT_EQ(pulls, c.expected_pulls);

    for (std::size_t k = 0; k < c.buffers.size(); ++k) {
      const BufferSpec& spec = c.buffers[k];
      const std::vector<float>& samples = storage[k];
      // A buffer without data, or one shorter than one sample, must be left exactly as it was.
      if (!spec.has_data || spec.byte_size < 4) {
        for (float sample : samples) EXPECT_EQ(sample, kUntouched);
        continue;
      }
      const std::size_t channels = spec.channels == 0 ? 1 : spec.channels;
      // Frame j of chunk i carries pulled frame i * 8192 + j, or the scratch slot left from
      // before when buffer 0 pulled nothing for it.
      for (std::size_t at = 0; at < samples.size(); ++at) {
        const std::size_t frame = at / channels;
        const std::size_t chunk = frame / hal::kScratchFrames;
        const std::size_t slot = frame % hal::kScratchFrames;
        // Example: mono, 20000 frames, sample 19000 lies in chunk 2, slot 2616. Since 2616 < 3616,
        // the expected value is 2 * 8192 + 2616 = 19000.
        const bool pulled = !pulls.empty() && chunk < pulls.size() && slot < pulls[chunk];
        const float expected =
            pulled ? static_cast<float>(chunk * hal::kScratchFrames + slot) : kStaleScratch;
        ASSERT_EQ(samples[at], expected) << "buffer " << k << " sample " << at;
      }
    }
  }
}

// --- io_proc on a real playback
// --------------------------------------------------------------------

std::unique_ptr<hal::SinkState> sink_state(pipeline::RingReader reader) {
  // Built the same way as make_playback below. The remaining SinkState fields are
  // value-initialised.
  return std::make_unique<hal::SinkState>(hal::SinkState{
      pipeline::Playback(pipeline::SincResampler(1.0), std::move(reader), 1.0, 480.0), {}});
}

TEST(IoProc, IgnoresAMissingBufferListOrClientData) {
  auto [writer, reader] = pipeline::Ring::create();
  auto state = sink_state(std::move(reader));
  std::vector<float> samples(256, kUntouched);
  AudioBuffer buffer{2, bytes(256), samples.data()};
  AudioBufferList list{1, &buffer};
  // Both a null buffer list and null client data return 0 without writing anything.
  EXPECT_EQ(hal::io_proc(1, nullptr, nullptr, nullptr, nullptr, nullptr, state.get()), 0);
  EXPECT_EQ(hal::io_proc(1, nullptr, nullptr, nullptr, &list, nullptr, nullptr), 0);
  for (float sample : samples) EXPECT_EQ(sample, kUntouched);
  // No thresholds means the playback was never pulled.
  EXPECT_FALSE(state->playback.thresholds().has_value());  // nothing was pulled
}

TEST(IoProc, PrimesWithSilenceThenCarriesTheRingIntoEveryChannel) {
  auto [writer, reader] = pipeline::Ring::create();
  auto state = sink_state(std::move(reader));
  std::vector<float> left(256), right(256);
  AudioBuffer buffers[2] = {{2, bytes(256), left.data()}, {2, bytes(256), right.data()}};
  AudioBufferList list{2, buffers};

  ASSERT_EQ(hal::io_proc(1, nullptr, nullptr, nullptr, &list, nullptr, state.get()), 0);
  // The ring is still empty on the first cycle, so every sample comes out as silence.
  for (float sample : left) EXPECT_EQ(sample, 0.0f);  // priming
  ASSERT_TRUE(state->playback.thresholds().has_value());
  EXPECT_EQ(state->playback.thresholds()->target, 880.0);

  // A steady level passes the resampler unchanged once its history is full.
  const std::vector<float> level(4000, 0.25f);
  ASSERT_TRUE(writer.push_block(level));
  for (int cycle = 0; cycle < 4; ++cycle) {
    hal::io_proc(1, nullptr, nullptr, nullptr, &list, nullptr, state.get());
  }
  for (std::size_t frame = 0; frame < 128; ++frame) {
    EXPECT_NEAR(left[2 * frame], 0.25f, 1e-4f);
    // Both channels of each frame carry the same mono value.
    EXPECT_EQ(left[2 * frame], left[2 * frame + 1]);
  }
  // The second buffer carries the same frames as the first.
  EXPECT_EQ(left, right);
}

// --- on_alive_change
// -------------------------------------------------------------------------------

struct FailureLog {
  std::vector<std::string> texts;
  hal::FailureCallback callback() {
    // Records each error's text, so tests can compare both the message and the number of calls.
    return [this](const InputError& error) { texts.push_back(error.text()); };
  }
};

vornix_host::Status notify(sim::SimAudioSystem& system, vornix_host::ObjectId device,
                           hal::ListenerContext& context) {
  // Calls the listener directly with a single is-alive address, the way the system would notify
  // it.
  const vornix_host::PropertyAddress address{vornix_host::selector::kIsAlive};
  return hal::on_alive_change(system, device, 1, &address, &context);
}

TEST(OnAliveChange, CallsTheFailureCallbackOncePerNotificationAfterTheDeviceIsGone) {
  const std::string gone = "the device associated with the stream is no longer available";
  sim::SimAudioSystem system;
  const auto device = system.add_device(with_rate(48000.0));
  FailureLog log;
  hal::ListenerContext context(log.callback());

  EXPECT_EQ(notify(system, device, context), 0);
  EXPECT_TRUE(log.texts.empty()) << "a live device must not raise the failure";

  system.kill_device(device);  // nobody listens yet
  EXPECT_EQ(notify(system, device, context), 0);
  EXPECT_EQ(notify(system, device, context), 0);
  // Each notification after the death raises the failure once. Two notifications give two
  // identical texts, with no deduplication.
  EXPECT_EQ(log.texts, (std::vector<std::string>{gone, gone}));

  // A device whose is-alive property cannot be read any more counts as gone.
  const auto other = system.add_device(with_rate(48000.0));
  // Removing the device makes its is-alive property unreadable.
  system.remove_device(other);
  log.texts.clear();
  EXPECT_EQ(notify(system, other, context), 0);
  EXPECT_EQ(log.texts, (std::vector<std::string>{gone}));
}

TEST(OnAliveChange, APoisonedContextSkipsTheCallback) {
  sim::SimAudioSystem system;
  const auto device = system.add_device(with_rate(48000.0));
  system.kill_device(device);
  int calls = 0;
  hal::ListenerContext context([&calls](const InputError&) {
    ++calls;
    // A fatal error on the first call poisons the context. The second notification then skips the
    // callback, so calls stays at 1, and both still return 0.
    if (calls == 1) vornix_base::fatal("failure callback breaks");
  });
  EXPECT_EQ(notify(system, device, context), 0);  // the fatal error stays inside the listener
  EXPECT_EQ(notify(system, device, context), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(context.failure.is_poisoned());
}

// --- Sink: registration, failure paths, drop order
// -------------------------------------------------

using sim::HalCall;

// Keeps only the kind of each recorded call, so the order can be compared as a list.
std::vector<HalCall> calls_of(const sim::SimAudioSystem& system) {
  std::vector<HalCall> calls;
  for (const auto& record : system.hal_calls()) calls.push_back(record.call);
  return calls;
}

pipeline::Playback make_playback(pipeline::RingReader reader) {
  return pipeline::Playback(pipeline::SincResampler(1.0), std::move(reader), 1.0, 480.0);
}

TEST(Sink, RegistersInOrderAndDropsInOrder) {
  sim::SimAudioSystem system;
  const auto device = system.add_device(with_rate(48000.0));
  auto [writer, reader] = pipeline::Ring::create();
  std::atomic<bool> failed{false};
  {
    auto sink = hal::Sink::link(system, {48000.0, device}, make_playback(std::move(reader)),
                                [&failed](const InputError&) { failed.store(true); });
    ASSERT_TRUE(sink.has_value());
    EXPECT_EQ(calls_of(system),
              (std::vector<HalCall>{HalCall::SetBufferFrameSize, HalCall::CreateIoProc,
                                    HalCall::AddListener, HalCall::DeviceStart}));
    // 128 frames per IO cycle, which matches the per-cycle frame counts used below.
    EXPECT_EQ(system.buffer_frame_size(device), std::optional<std::uint32_t>(128));
    EXPECT_EQ(system.live_io_procs(), 1u);
    EXPECT_EQ(system.running_io_procs(), 1u);
    EXPECT_EQ(system.live_listeners(), 1u);

    system.run_io_cycles(device, 3);
    // 3 cycles × 128 frames × 2 channels = 768 received samples.
    EXPECT_EQ(system.received(device).size(), 3u * 128u * 2u);

    // A moved sink keeps one registration.
    hal::Sink moved = std::move(*sink);
    // The moved-from sink must not unregister anything on its own, so one IO procedure stays live.
    EXPECT_EQ(system.live_io_procs(), 1u);

    system.notify_alive(device);
    EXPECT_FALSE(failed.load());
    system.kill_device(device);
    // Killing the device reaches the registered listener, which raises the failure.
    EXPECT_TRUE(failed.load());
  }
  // Dropping the sink stops the device, destroys the IO procedure and removes the listener, in
  // that order.
  EXPECT_EQ(calls_of(system),
            (std::vector<HalCall>{HalCall::SetBufferFrameSize, HalCall::CreateIoProc,
                                  HalCall::AddListener, HalCall::DeviceStart, HalCall::DeviceStop,
                                  HalCall::DestroyIoProc, HalCall::RemoveListener}));
  EXPECT_EQ(system.live_io_procs(), 0u);
  EXPECT_EQ(system.live_listeners(), 0u);

  // Nothing reaches the dropped sink's callback or IO procedure any more.
  failed.store(false);
  system.notify_alive(device);
  system.run_io_cycles(device, 2);
  EXPECT_FALSE(failed.load());
  // Still 768: the IO cycles after the drop produced nothing.
  EXPECT_EQ(system.received(device).size(), 3u * 128u * 2u);
}

struct LinkFailureCase {
  std::string what;
  bool create_fails;
  bool start_fails;
  hal::Sink::LinkError error;
  std::vector<HalCall> calls;
};

TEST(Sink, AFailedLinkUndoesWhatItRegistered) {
  // A refused IO procedure stops after CreateIoProc, with no listener added. A refused start
  // removes the listener and then destroys the IO procedure, the reverse of their registration.
  const std::vector<LinkFailureCase> cases = {
      {"the IO procedure is refused",
       true,
       false,
       hal::Sink::LinkError::IoProcRefused,
       {HalCall::SetBufferFrameSize, HalCall::CreateIoProc}},
      {"the device refuses to start",
       false,
       true,
       hal::Sink::LinkError::StartRefused,
       {HalCall::SetBufferFrameSize, HalCall::CreateIoProc, HalCall::AddListener,
        HalCall::DeviceStart, HalCall::RemoveListener, HalCall::DestroyIoProc}},
  };
  for (const LinkFailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimAudioSystem system;
    sim::DeviceSpec spec = with_rate(48000.0);
    spec.create_io_proc_fails = c.create_fails;
    spec.start_fails = c.start_fails;
    const auto device = system.add_device(spec);
    auto [writer, reader] = pipeline::Ring::create();
    auto sink = hal::Sink::link(system, {48000.0, device}, make_playback(std::move(reader)),
                                [](const InputError&) {});
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error(), c.error);
    EXPECT_EQ(calls_of(system), c.calls);
    EXPECT_EQ(system.live_io_procs(), 0u);
    EXPECT_EQ(system.live_listeners(), 0u);
  }
}

// The device's own IO thread runs the procedure while another thread feeds the ring and a third
// kills the device; dropping the sink stops every call.
TEST(Sink, RunsOnTheDeviceThreadUntilDropped) {
  // Real-time clock: the device's own IO thread runs the procedure without the test driving
  // cycles.
  sim::SimAudioSystem system(sim::Clock::RealTime);
  const auto device = system.add_device(with_rate(48000.0));
  auto [writer, reader] = pipeline::Ring::create();
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};
  std::thread feeder([&, writer = std::move(writer)]() mutable {
    // Pushes 480 frames of 0.5 every 10 ms.
    const std::vector<float> hop(480, 0.5f);
    while (!stop.load()) {
      writer.push_block(hop);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  {
    auto sink = hal::Sink::link(system, {48000.0, device}, make_playback(std::move(reader)),
                                [&failed](const InputError&) { failed.store(true); });
    ASSERT_TRUE(sink.has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for 48000 samples, which is 24000 stereo frames, or 10 seconds, whichever comes first.
    while (system.received(device).size() < 48000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::thread killer([&] { system.kill_device(device); });
    killer.join();
    // Checked after join, so the failure must have been delivered by the time kill_device returned
    // on the other thread.
    EXPECT_TRUE(failed.load());
  }
  const std::size_t received = system.received(device).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Nothing may arrive in the 30 ms after the sink is dropped.
  EXPECT_EQ(system.received(device).size(), received);
  // The feeder stops only after the sink is gone, so the ring had input for the whole run.
  stop.store(true);
  feeder.join();

  const std::vector<float> out = system.received(device);
  ASSERT_GE(out.size(), 48000u);
  bool heard = false;
  for (std::size_t at = 0; at + 1 < out.size(); at += 2) {
    ASSERT_EQ(out[at], out[at + 1]);
    // At least one frame near 0.5 shows that ring audio got through, not only the priming silence.
    heard = heard || std::abs(out[at] - 0.5f) < 1e-3f;
  }
  EXPECT_TRUE(heard);
}

}  // namespace
