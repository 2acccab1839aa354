/*
 * Tests of the simulated audio system. Each test builds its own SimAudioSystem, adds devices and a
 * signal function, and opens input streams. Most tests drive capture by hand with pump_input,
 * which hands the signal's frames to the streams that are playing; the last test lets the
 * real-time clock drive them. Captured keeps every data callback's bytes and sample count and
 * every error text in order, so each test can check the encoding, the cycle split, removal and
 * fault reports, refused builds, permission answers and the clock thread against exact values.
 */
#include "vornix/host/sim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace vornix_host;
namespace sim = vornix_host::sim;

// One entry in cycles and sample_counts per data callback, in the order of the callbacks; errors
// holds the text of each error callback.
struct Captured {
  std::vector<std::vector<std::byte>> cycles;
  std::vector<std::size_t> sample_counts;
  std::vector<std::string> errors;
};

// Both callbacks hold `captured` by reference, so it must outlive the returned stream. The stream
// is already playing when it is returned.
std::unique_ptr<InputStream> open(sim::SimAudioSystem& system, DeviceHandle device,
                                  StreamConfig config, SampleFormat format, Captured& captured) {
  auto stream = system.build_input_stream(
      device, config, format,
      [&captured, format](const InputData& data, const InputTiming&) {
        const auto* bytes = static_cast<const std::byte*>(data.data);
        // sample_count counts interleaved samples over all channels. Two channels of 441 frames
        // give 882 samples, which at four bytes each copies 3528 bytes.
        captured.cycles.emplace_back(bytes, bytes + data.sample_count * sample_bytes(format));
        captured.sample_counts.push_back(data.sample_count);
      },
      [&captured](const InputError& error) { captured.errors.push_back(error.text()); });
  EXPECT_TRUE(stream.has_value());
  // A function that returns a value cannot use ASSERT, so a failed build is recorded with EXPECT
  // and reported as a null stream.
  if (!stream) return nullptr;
  EXPECT_TRUE((*stream)->play().has_value());
  return std::move(*stream);
}

// Reads the index-th T through memcpy, because the byte buffer need not be aligned for T. There is
// no bounds check: (index + 1) * sizeof(T) must not exceed bytes.size().
template <class T>
T sample_at(const std::vector<std::byte>& bytes, std::size_t index) {
  T value;
  std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
  return value;
}

// The expected values show the integer scaling. -1.0 maps to the type's minimum, 0.5 to half of
// its magnitude (16384 = 0.5 * 32768), and 1.0 to its maximum, 32767 rather than 32768.
TEST(SimCapture, EncodesTheSignalInTheStreamFormat) {
  const std::vector<double> signal = {-1.0, 0.5, 1.0, 0.0};
  struct Case {
    SampleFormat format;
    std::vector<double> expected;  // decoded values
  };
  const std::vector<Case> cases = {
      {SampleFormat::F32, {-1.0, 0.5, 1.0, 0.0}},
      {SampleFormat::I16, {-32768, 16384, 32767, 0}},
      {SampleFormat::I32, {-2147483648.0, 1073741824.0, 2147483647.0, 0}},
  };
  for (const Case& c : cases) {
    sim::SimAudioSystem system;
    // The device offers the case's format, since a stream in a format the device does not offer is
    // refused.
    const auto mic = system.add_device(sim::microphone("Mic", 48000, 1, c.format));
    // Only frames 0 to 3 are pumped, so signal[frame] stays in range.
    system.set_signal(mic, [&](std::uint64_t frame, std::uint16_t) { return signal[frame]; });
    Captured captured;
    // Four frames is fewer than the 480-frame buffer, yet they still arrive as one cycle: a short
    // remainder is delivered, not held back.
    auto stream = open(system, {mic, false}, {1, 48000, 480}, c.format, captured);
    system.pump_input(mic, signal.size());
    ASSERT_EQ(captured.cycles.size(), 1u);
    for (std::size_t at = 0; at < signal.size(); ++at) {
      double decoded = 0.0;
      switch (c.format) {
        case SampleFormat::F32:
          decoded = sample_at<float>(captured.cycles[0], at);
          break;
        case SampleFormat::I16:
          decoded = sample_at<std::int16_t>(captured.cycles[0], at);
          break;
        // Of the cases, only I32 reaches this branch.
        default:
          decoded = sample_at<std::int32_t>(captured.cycles[0], at);
          break;
      }
      EXPECT_EQ(decoded, c.expected[at]) << "sample " << at;
    }
  }
}

// 1000 frames in cycles of 441 frames are 441, 441 and 118 frames; with two channels that is 882,
// 882 and 236 samples.
TEST(SimCapture, DeliversInterleavedFramesInCyclesOfTheBufferSize) {
  sim::SimAudioSystem system;
  const auto mic = system.add_device(sim::microphone("Mic", 44100, 2));
  system.set_signal(mic, [](std::uint64_t frame, std::uint16_t channel) {
    // frame / 4096 is exact in float for these frames, so the exact equalities below hold.
    return static_cast<double>(frame) / 4096.0 + (channel == 1 ? 0.5 : 0.0);
  });
  Captured captured;
  auto stream = open(system, {mic, false}, {2, 44100, 441}, SampleFormat::F32, captured);
  system.pump_input(mic, 1000);
  EXPECT_EQ(captured.sample_counts, (std::vector<std::size_t>{882, 882, 236}));
  // Frames continue across cycles, channel 1 beside channel 0.
  EXPECT_EQ(sample_at<float>(captured.cycles[1], 0), 441.0f / 4096.0f);
  // Sample 1 of cycle 1 is frame 441 on channel 1, which carries the 0.5 offset.
  EXPECT_EQ(sample_at<float>(captured.cycles[1], 1), 441.0f / 4096.0f + 0.5f);
}

// The stream is built but play is never called. It counts as live but not as playing and receives
// no data, and destroying it through reset drops the live count to zero.
TEST(SimCapture, AStreamThatIsNotPlayingGetsNothing) {
  sim::SimAudioSystem system;
  const auto mic = system.add_device(sim::microphone("Mic"));
  Captured captured;
  auto stream = system.build_input_stream(
      {mic, false}, {1, 48000, 480}, SampleFormat::F32,
      [&captured](const InputData& data, const InputTiming&) {
        captured.sample_counts.push_back(data.sample_count);
      },
      [](const InputError&) {});
  ASSERT_TRUE(stream.has_value());
  system.pump_input(mic, 480);
  EXPECT_TRUE(captured.sample_counts.empty());
  EXPECT_EQ(system.live_streams(), 1u);
  EXPECT_EQ(system.playing_streams(), 0u);
  stream->reset();
  EXPECT_EQ(system.live_streams(), 0u);
}

// The second member of the device handle marks a stream opened as the default. Only the other
// stream hears of the removal, and after it pump_input delivers to neither stream.
TEST(SimCapture, RemovalIsReportedOnlyToStreamsNotOpenedAsTheDefault) {
  sim::SimAudioSystem system;
  const auto mic = system.add_device(sim::microphone("Mic"));
  Captured watched, as_default;
  auto first = open(system, {mic, false}, {1, 48000, 480}, SampleFormat::F32, watched);
  auto second = open(system, {mic, true}, {1, 48000, 480}, SampleFormat::F32, as_default);
  system.remove_device(mic);
  EXPECT_EQ(watched.errors, std::vector<std::string>{
                                "the device associated with the stream is no longer available"});
  EXPECT_TRUE(as_default.errors.empty());
  system.pump_input(mic, 480);
  EXPECT_TRUE(watched.cycles.empty());
  EXPECT_TRUE(as_default.cycles.empty());
}

// Unlike a removal, an injected stream fault reaches default and non-default streams alike, with
// the same text.
TEST(SimCapture, FailStreamsReportsTheKindToEveryStreamOfTheDevice) {
  sim::SimAudioSystem system;
  const auto mic = system.add_device(sim::microphone("Mic"));
  Captured first, second;
  auto a = open(system, {mic, false}, {1, 48000, 480}, SampleFormat::F32, first);
  auto b = open(system, {mic, true}, {1, 48000, 480}, SampleFormat::F32, second);
  system.fail_streams(mic, InputErrorKind::BackendSpecific);
  EXPECT_EQ(first.errors,
            std::vector<std::string>{"A backend-specific error has occurred: simulated"});
  EXPECT_EQ(second.errors, first.errors);
}

// remove_first removes the device before the build; text is the error text the refused build must
// report.
struct BuildCase {
  std::string what;
  sim::DeviceSpec spec;
  StreamConfig config;
  SampleFormat format;
  bool remove_first;
  std::string text;
};

// As these cases show, microphone("Mic") offers only F32 at 48000 Hz, with a buffer range that
// excludes 8000 frames. build_stream_error makes an otherwise valid request fail with the injected
// kind. No refused build leaves a live stream behind.
TEST(SimCapture, RefusesWhatTheDeviceDoesNotOffer) {
  sim::DeviceSpec failing = sim::microphone("Mic");
  failing.build_stream_error = InputErrorKind::InvalidArgument;
  const std::vector<BuildCase> cases = {
      {"a format the device does not offer",
       sim::microphone("Mic"),
       {1, 48000, 480},
       SampleFormat::I16,
       false,
       "The requested stream configuration is not supported by the device."},
      {"a buffer outside the range",
       sim::microphone("Mic"),
       {1, 48000, 8000},
       SampleFormat::F32,
       false,
       "The requested stream configuration is not supported by the device."},
      {"another rate",
       sim::microphone("Mic"),
       {1, 44100, 441},
       SampleFormat::F32,
       false,
       "The requested stream configuration is not supported by the device."},
      {"a removed device",
       sim::microphone("Mic"),
       {1, 48000, 480},
       SampleFormat::F32,
       true,
       "The requested device is no longer available. For example, it has been unplugged."},
      {"an injected fault",
       failing,
       {1, 48000, 480},
       SampleFormat::F32,
       false,
       "The requested device does not support this capability (invalid argument)"},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimAudioSystem system;
    const auto mic = system.add_device(c.spec);
    if (c.remove_first) system.remove_device(mic);
    auto stream = system.build_input_stream(
        {mic, false}, c.config, c.format, [](const InputData&, const InputTiming&) {},
        [](const InputError&) {});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text(), c.text);
    EXPECT_EQ(system.live_streams(), 0u);
  }
}

// Whatever the answer, the request is counted once and the authorization status stays
// kNotDetermined. With NoAnswer the handler is never called, but it is still released.
TEST(SimPermission, AnswersEachRequestAsSetOrNotAtAll) {
  struct Case {
    sim::PermissionAnswer answer;
    std::optional<bool> heard;
  };
  const std::vector<Case> cases = {{sim::PermissionAnswer::Grant, true},
                                   {sim::PermissionAnswer::Deny, false},
                                   {sim::PermissionAnswer::NoAnswer, std::nullopt}};
  for (const Case& c : cases) {
    sim::SimAudioSystem system;
    system.set_permission_status(permission::kNotDetermined);
    system.set_permission_answer(c.answer);
    std::optional<bool> heard;
    // `alive` is copied into the handler, so a use count back at 1 shows the system destroyed its
    // copy of the handler after the request.
    auto alive = std::make_shared<int>(0);
    system.request_capture_access([&heard, alive](bool granted) { heard = granted; });
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(alive.use_count(), 1) << "the handler is released after the request";
    EXPECT_EQ(system.permission_requests(), 1u);
    EXPECT_EQ(system.capture_authorization_status(), permission::kNotDetermined);
  }
}

// Hold keeps the handler until answer_held_request, which may be called from another thread. -1
// marks that the handler has not run, and the value is atomic because the answering thread writes
// it.
TEST(SimPermission, AHeldRequestIsAnsweredLaterFromAnotherThread) {
  sim::SimAudioSystem system;
  system.set_permission_answer(sim::PermissionAnswer::Hold);
  std::atomic<int> heard{-1};
  system.request_capture_access([&heard](bool granted) { heard.store(granted ? 1 : 0); });
  EXPECT_EQ(heard.load(), -1);
  std::thread answer([&] { system.answer_held_request(true); });
  answer.join();
  EXPECT_EQ(heard.load(), 1);
}

// The fields are atomic because the clock's thread writes them while the test thread reads them.
struct IoCount {
  std::atomic<int> calls{0};
  std::atomic<std::uint32_t> frames{0};
};

Status count_io(ObjectId, const TimeStamp*, const AudioBufferList*, const TimeStamp*,
                AudioBufferList* output, const TimeStamp*, void* client_data) {
  auto* count = static_cast<IoCount*>(client_data);
  // The frame count per cycle is the byte size divided by four-byte samples times channels. With
  // the 128-frame size set below, a single channel's 512 bytes give 128.
  count->frames.store(output->buffers[0].byte_size / (output->buffers[0].channels * 4));
  count->calls.fetch_add(1);
  return status::kOk;
}

// The real-time clock runs IO procedures and capture on its own thread, and nothing after they
// are stopped or gone.
TEST(SimRealTime, RunsStartedProceduresAndPlayingStreamsOnItsOwnThread) {
  // The real-time clock drives IO procedures and playing streams from its own thread, without
  // pump_input.
  sim::SimAudioSystem system(sim::Clock::RealTime);
  const auto device = system.add_device(sim::virtual_device("uid"));
  const auto mic = system.add_device(sim::microphone("Mic"));
  const std::uint32_t frames = 128;
  // The buffer size is set before the procedure is created, so every cycle it sees is 128 frames.
  ASSERT_EQ(system.set_property_data(device, {selector::kBufferFrameSize}, 0, nullptr,
                                     sizeof(frames), &frames),
            status::kOk);
  IoCount count;
  IoProcId proc = 0;
  ASSERT_EQ(system.create_io_proc_id(device, count_io, &count, &proc), status::kOk);
  ASSERT_EQ(system.device_start(device, proc), status::kOk);
  std::atomic<std::size_t> captured{0};
  auto stream = system.build_input_stream(
      {mic, false}, {1, 48000, 480}, SampleFormat::F32,
      [&captured](const InputData& data, const InputTiming&) { captured += data.sample_count; },
      [](const InputError&) {});
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play().has_value());

  // Polls every 5 ms for up to ten seconds, until there are 20 IO calls and 4800 captured samples
  // (a tenth of a second of mono 48 kHz).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((count.calls.load() < 20 || captured.load() < 4800) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(count.calls.load(), 20);
  EXPECT_EQ(count.frames.load(), 128u);
  EXPECT_GE(captured.load(), 4800u);

  // Stopping the procedure and destroying the stream come first. The counts are then taken, and 30
  // ms later they must be unchanged.
  ASSERT_EQ(system.device_stop(device, proc), status::kOk);
  stream->reset();
  const int calls = count.calls.load();
  const std::size_t samples = captured.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(count.calls.load(), calls);
  EXPECT_EQ(captured.load(), samples);
  // Destroying the procedure ID after it has stopped succeeds.
  EXPECT_EQ(system.destroy_io_proc_id(device, proc), status::kOk);
}

}  // namespace
