// Pipeline start on the simulated audio system: every step's failure with its issue, its one line
// on standard error and the release of everything built before it; the stream configuration that
// reaches the input layer; the failure flag; and the capture callbacks' conversions and chunks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/sim_rig.hpp"
#include "vornix/engine/pipeline/start.hpp"

namespace vornix_engine::pipeline {
namespace {

using engine::Issue;
using test_support::SimRig;
using test_support::WorkerCensus;
using vornix_host::BufferSizeRange;
using vornix_host::InputErrorKind;
using vornix_host::SampleFormat;
using vornix_host::sim::HalCall;
using vornix_host::sim::PermissionAnswer;

// Runs a start with standard error captured.
struct Outcome {
  // Holds the start result, success or issue, together with everything written to standard error
  // during the call.
  std::expected<Pipeline, Issue> result;
  std::string stderr_text;
};

// Standard error is captured only around start_pipeline; the defaulted preferred name means no
// preferred microphone is given.
Outcome start_capturing_stderr(const PipelineEnvironment& environment, StatsSlot& slot,
                               const std::optional<std::string>& preferred = std::nullopt) {
  ::testing::internal::CaptureStderr();
  auto result = start_pipeline(environment, preferred, slot);
  return Outcome{std::move(result), ::testing::internal::GetCapturedStderr()};
}

// The "audio failure: " lines of a captured standard error (a fatal error on the worker adds its
// own report, which is not ours to check).
std::vector<std::string> failure_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each line is kept with its trailing newline, which is why expected lines end in a newline; a
  // last segment without one is taken whole, since substr with npos reads to the end. For the text
  // x, newline, audio failure: y, newline, the loop skips the first line, keeps the second and
  // stops when start reaches the size.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start + 1);
    if (line.starts_with("audio failure: ")) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Keeps only the call kind of each recorded HAL call, so the order of calls can be matched with
// ElementsAre.
std::vector<HalCall> calls_of(const vornix_host::sim::SimAudioSystem& system) {
  std::vector<HalCall> calls;
  for (const auto& record : system.hal_calls()) calls.push_back(record.call);
  return calls;
}

// The raw status the system reports, the answer it gives if asked, whether the start must succeed,
// and how many permission requests must have been made.
struct PermissionCase {
  const char* name;
  int status;
  PermissionAnswer answer;
  bool starts;
  std::size_t requests;
};

// Lets gtest print a case by its name in failure messages; each parameter struct below gets the
// same overload.
void PrintTo(const PermissionCase& c, std::ostream* out) {
  *out << c.name;
}

class PermissionTest : public ::testing::TestWithParam<PermissionCase> {};

// A virtual device and a default Desk microphone exist, so permission is the only thing that can
// stop the start.
TEST_P(PermissionTest, AsksOnlyWhenUndecidedAndStartsOnlyWhenGranted) {
  const PermissionCase& c = GetParam();
  SimRig rig;
  rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  rig.system->set_permission_status(c.status);
  rig.system->set_permission_answer(c.answer);
  WorkerCensus census;
  const auto environment = rig.environment(test_support::pass_through_factory(census));
  StatsSlot slot("stats lock");

  auto outcome = start_capturing_stderr(environment, slot);

  // The request count shows whether the system was asked at all; a refusal must be silent, build
  // no denoiser and leave nothing registered.
  EXPECT_EQ(rig.system->permission_requests(), c.requests);
  EXPECT_EQ(outcome.result.has_value(), c.starts);
  if (!c.starts) {
    EXPECT_EQ(outcome.result.error(), Issue::PermissionDenied);
    EXPECT_EQ(outcome.stderr_text, "");
    EXPECT_EQ(census.builds->load(), 0);
    EXPECT_TRUE(rig.nothing_left());
  }
}

// Only the Authorized status starts without asking; the Undecided status asks once and starts only
// on Grant, while Deny and NoAnswer both fail; Restricted, Denied and an unknown status fail
// without asking, even with an answer that would grant. The lambda names each instance after its
// case.
INSTANTIATE_TEST_SUITE_P(
    Statuses, PermissionTest,
    ::testing::Values(PermissionCase{"Authorized", 3, PermissionAnswer::Deny, true, 0},
                      PermissionCase{"UndecidedGranted", 0, PermissionAnswer::Grant, true, 1},
                      PermissionCase{"UndecidedRefused", 0, PermissionAnswer::Deny, false, 1},
                      PermissionCase{"UndecidedDropped", 0, PermissionAnswer::NoAnswer, false, 1},
                      PermissionCase{"Restricted", 1, PermissionAnswer::Grant, false, 0},
                      PermissionCase{"Denied", 2, PermissionAnswer::Grant, false, 0},
                      PermissionCase{"Unknown", 7, PermissionAnswer::Grant, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures before the worker starts: no line, no worker, nothing registered.
struct EarlyCase {
  // One step that fails before the worker starts: arrange sets up the rig's devices, and issue is
  // the error start_pipeline must return.
  const char* name;
  std::function<void(SimRig&)> arrange;
  Issue issue;
};

void PrintTo(const EarlyCase& c, std::ostream* out) {
  *out << c.name;
}

class EarlyFailureTest : public ::testing::TestWithParam<EarlyCase> {};

// Besides the issue, a build count of 0 shows the denoiser factory was never called.
TEST_P(EarlyFailureTest, FailsSilentlyWithoutStartingAnything) {
  SimRig rig;
  GetParam().arrange(rig);
  WorkerCensus census;
  const auto environment = rig.environment(test_support::pass_through_factory(census));
  StatsSlot slot("stats lock");

  auto outcome = start_capturing_stderr(environment, slot);

  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error(), GetParam().issue);
  EXPECT_EQ(outcome.stderr_text, "");
  EXPECT_EQ(census.builds->load(), 0);
  EXPECT_TRUE(rig.nothing_left());
  // The slot was made without statistics and must still hold none.
  EXPECT_EQ(*slot.lock_or_fatal(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EarlyFailureTest,
    ::testing::Values(EarlyCase{"NoVirtualDevice",
                                [](SimRig& rig) { rig.add_microphone("Desk", 48000, true); },
                                Issue::VirtualMicMissing},
                      EarlyCase{"VirtualDeviceGone",
                                [](SimRig& rig) {
                                  rig.add_microphone("Desk", 48000, true);
                                  // add_virtual_device returns the new device's id, which is
                                  // removed at once, so the device existed and is gone before the
                                  // start.
                                  rig.system->remove_device(rig.add_virtual_device());
                                },
                                Issue::VirtualMicMissing},
                      EarlyCase{"VirtualDeviceRateZero",
                                [](SimRig& rig) {
                                  rig.add_microphone("Desk", 48000, true);
                                  // A nominal rate of 0.0 fails as a device failure, not as a
                                  // missing virtual device.
                                  rig.add_virtual_device(0.0);
                                },
                                Issue::DeviceFailure},
                      EarlyCase{"VirtualDeviceRateUnreadable",
                                [](SimRig& rig) {
                                  rig.add_microphone("Desk", 48000, true);
                                  // Built by hand so its nominal rate query can be made to fail
                                  // before it is added.
                                  auto spec = vornix_host::sim::virtual_device(
                                      std::string(virtual_mic::hal::kVirtualDeviceUid));
                                  spec.nominal_rate_fails = true;
                                  rig.system->add_device(spec);
                                },
                                Issue::DeviceFailure},
                      EarlyCase{"OnlyVirtualInputs",
                                [](SimRig& rig) {
                                  rig.add_virtual_device();
                                  // A microphone named like a virtual input is not a candidate and
                                  // Speakers has no input, so no real microphone remains.
                                  rig.add_microphone("BlackHole 2ch", 48000, true);
                                  rig.system->add_device(vornix_host::sim::speakers("Speakers"));
                                },
                                Issue::MicrophoneMissing},
                      EarlyCase{"NoInputAtAll", [](SimRig& rig) { rig.add_virtual_device(); },
                                Issue::MicrophoneMissing}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures from the input configuration on: exactly one line, `deviceFailure`, and nothing left
// behind: no registration, stream, activity or worker thread, and an empty statistics slot.
struct LateCase {
  // arrange edits the microphone and virtual device specs before they are added, the two denoiser
  // fields choose the worker factory, and line is the single failure line expected, newline
  // included.
  const char* name;
  std::function<void(vornix_host::sim::DeviceSpec& microphone,
                     vornix_host::sim::DeviceSpec& virtual_device)>
      arrange;
  std::optional<std::string> denoiser_error;  // the factory fails with this text
  bool denoiser_fatal;                        // the worker dies before answering
  std::string line;
};

void PrintTo(const LateCase& c, std::ostream* out) {
  *out << c.name;
}

class LateFailureTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateFailureTest, WritesOneLineAndReleasesEverything) {
  const LateCase& c = GetParam();
  SimRig rig;
  auto microphone = vornix_host::sim::microphone("Desk");
  auto virtual_device =
      vornix_host::sim::virtual_device(std::string(virtual_mic::hal::kVirtualDeviceUid));
  // The specs are edited before add_device, and the microphone is then made the default input.
  if (c.arrange) c.arrange(microphone, virtual_device);
  rig.system->set_default_input(rig.system->add_device(microphone));
  rig.system->add_device(virtual_device);
  WorkerCensus census;
  // A fatal worker takes precedence over an error text; with neither, the pass-through factory is
  // used.
  const auto environment =
      rig.environment(c.denoiser_fatal   ? test_support::fatal_factory(census)
                      : c.denoiser_error ? test_support::failing_factory(census, *c.denoiser_error)
                                         : test_support::pass_through_factory(census));
  // Read after the environment exists, so coming back to this count after the failed start shows
  // no worker thread still holds a copy.
  const long copies_before = census.copies();
  StatsSlot slot("stats lock");

  auto outcome = start_capturing_stderr(environment, slot);

  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error(), Issue::DeviceFailure);
  // One expected element means exactly one failure line, and it must match; other output such as a
  // fatal worker's own report is filtered out by failure_lines.
  EXPECT_THAT(failure_lines(outcome.stderr_text), ::testing::ElementsAre(c.line));
  EXPECT_TRUE(rig.nothing_left());
  EXPECT_EQ(census.copies(), copies_before) << "a worker thread outlived the failed start";
  EXPECT_EQ(*slot.lock_or_fatal(), nullptr);
}

// Arrange step for the cases that differ only in the denoiser factory.
void no_change(vornix_host::sim::DeviceSpec&, vornix_host::sim::DeviceSpec&) {}

INSTANTIATE_TEST_SUITE_P(
    Steps, LateFailureTest,
    ::testing::Values(
        LateCase{"InputConfigDeviceGone",
                 [](auto& microphone, auto&) {
                   microphone.default_config_error = InputErrorKind::DeviceNotAvailable;
                 },
                 std::nullopt, false,
                 "audio failure: microphone config: The requested device is no longer "
                 "available. For example, it has been unplugged.\n"},
        LateCase{"InputConfigUnusableFormat",
                 [](auto& microphone, auto&) {
                   microphone.default_config_error = InputErrorKind::StreamTypeNotSupported;
                 },
                 std::nullopt, false,
                 "audio failure: microphone config: The requested stream type is not supported "
                 "by the device.\n"},
        LateCase{"DenoiserBuildFails", no_change, "model type is not supported", false,
                 "audio failure: denoiser: model type is not supported\n"},
        LateCase{"DenoiserDiesBeforeAnswering", no_change, std::nullopt, true,
                 "audio failure: denoiser: receiving on a closed channel\n"},
        LateCase{"VirtualDeviceRefusesIoProc",
                 [](auto&, auto& virtual_device) { virtual_device.create_io_proc_fails = true; },
                 std::nullopt, false, "audio failure: virtual microphone\n"},
        LateCase{"VirtualDeviceRefusesStart",
                 [](auto&, auto& virtual_device) { virtual_device.start_fails = true; },
                 std::nullopt, false, "audio failure: virtual microphone\n"},
        LateCase{"Packed24BitSamples",
                 [](auto& microphone, auto&) {
                   // A packed 24-bit format passes the configuration step and fails only when the
                   // stream is opened.
                   microphone.input_configs[0].sample_format = SampleFormat::I24;
                 },
                 std::nullopt, false,
                 "audio failure: microphone stream: The requested stream configuration is not "
                 "supported by the device.\n"},
        LateCase{"Unsigned8BitSamples",
                 [](auto& microphone, auto&) {
                   microphone.input_configs[0].sample_format = SampleFormat::U8;
                 },
                 std::nullopt, false,
                 "audio failure: microphone stream: The requested stream configuration is not "
                 "supported by the device.\n"},
        LateCase{"StreamBuildInvalidArgument",
                 [](auto& microphone, auto&) {
                   microphone.build_stream_error = InputErrorKind::InvalidArgument;
                 },
                 std::nullopt, false,
                 "audio failure: microphone stream: The requested device does not support this "
                 "capability (invalid argument)\n"},
        LateCase{"StreamBuildBackendError",
                 [](auto& microphone, auto&) {
                   microphone.build_stream_error = InputErrorKind::BackendSpecific;
                 },
                 std::nullopt, false,
                 "audio failure: microphone stream: A backend-specific error has occurred: "
                 "simulated\n"},
        LateCase{"StreamStartDeviceGone",
                 [](auto& microphone, auto&) {
                   microphone.play_error = InputErrorKind::DeviceNotAvailable;
                 },
                 std::nullopt, false,
                 "audio failure: microphone start: the device associated with the stream is no "
                 "longer available\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The virtual device refuses to start, so no DeviceStop follows: after DeviceStart the listener is
// removed and then the IO proc destroyed.
TEST(PipelineStart, UndoesARefusedDeviceStartBeforeReleasingTheLink) {
  SimRig rig;
  rig.add_microphone("Desk", 48000, true);
  auto spec = vornix_host::sim::virtual_device(std::string(virtual_mic::hal::kVirtualDeviceUid));
  spec.start_fails = true;
  rig.system->add_device(spec);
  WorkerCensus census;
  StatsSlot slot("stats lock");

  auto outcome =
      start_capturing_stderr(rig.environment(test_support::pass_through_factory(census)), slot);

  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_THAT(calls_of(*rig.system),
              ::testing::ElementsAre(HalCall::SetBufferFrameSize, HalCall::CreateIoProc,
                                     HalCall::AddListener, HalCall::DeviceStart,
                                     HalCall::RemoveListener, HalCall::DestroyIoProc));
}

// Here the virtual device starts and the failure comes later at the microphone stream, so teardown
// runs DeviceStop, DestroyIoProc, RemoveListener, an order that differs from the refused start
// above.
TEST(PipelineStart, UnusableSampleFormatUnlinksTheVirtualDevice) {
  SimRig rig;
  rig.add_virtual_device();
  rig.system->set_default_input(
      rig.system->add_device(vornix_host::sim::microphone("Desk", 48000, 1, SampleFormat::I24)));
  WorkerCensus census;
  StatsSlot slot("stats lock");

  auto outcome =
      start_capturing_stderr(rig.environment(test_support::pass_through_factory(census)), slot);

  ASSERT_FALSE(outcome.result.has_value());
  // The I24 stream is refused before any capture stream is recorded as opened.
  EXPECT_TRUE(rig.system->opened_streams().empty());
  EXPECT_THAT(
      calls_of(*rig.system),
      ::testing::ElementsAre(HalCall::SetBufferFrameSize, HalCall::CreateIoProc,
                             HalCall::AddListener, HalCall::DeviceStart, HalCall::DeviceStop,
                             HalCall::DestroyIoProc, HalCall::RemoveListener));
}

// What the capture stream is opened with, for microphones of several rates and ranges.
struct StreamCase {
  // A microphone's rate, channels, sample format and optional buffer size range, and the
  // buffer_frames the opened stream must carry; an empty frames means no fixed buffer size was
  // asked for.
  const char* name;
  std::uint32_t rate;
  std::uint16_t channels;
  SampleFormat format;
  std::optional<BufferSizeRange> range;
  std::optional<std::uint32_t> frames;
};

void PrintTo(const StreamCase& c, std::ostream* out) {
  *out << c.name;
}

class StreamConfigTest : public ::testing::TestWithParam<StreamCase> {};

// The microphone is never made the default, so it is picked as the first real input and opened
// with is_default false, keeping the device's rate, channels and format.
TEST_P(StreamConfigTest, OpensTenMillisecondsClampedIntoTheRange) {
  const StreamCase& c = GetParam();
  SimRig rig;
  rig.add_virtual_device();
  const auto microphone = rig.system->add_device(
      vornix_host::sim::microphone("Desk", c.rate, c.channels, c.format, c.range));
  WorkerCensus census;
  StatsSlot slot("stats lock");

  auto started = start_pipeline(rig.environment(test_support::pass_through_factory(census)),
                                std::nullopt, slot);

  ASSERT_TRUE(started.has_value()) << engine::issue_name(started.error());
  const auto opened = rig.system->opened_streams();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].device.device, microphone);
  EXPECT_FALSE(opened[0].device.is_default);
  EXPECT_EQ(opened[0].config.sample_rate, c.rate);
  EXPECT_EQ(opened[0].config.channels, c.channels);
  EXPECT_EQ(opened[0].config.buffer_frames, c.frames);
  EXPECT_EQ(opened[0].format, c.format);
}

// Ten milliseconds is rate / 100: 48000 gives 480, 44100 gives 441, 96000 gives 960, 16000 gives
// 160. A range of 512 to 4096 raises 480 to 512 and one of 14 to 256 lowers it to 256; with no
// range or an inverted one such as 4096 to 14, no buffer size is set.
INSTANTIATE_TEST_SUITE_P(
    Microphones, StreamConfigTest,
    ::testing::Values(
        StreamCase{"Rate48k", 48000, 1, SampleFormat::F32, BufferSizeRange{14, 4096}, 480},
        StreamCase{"Rate44k1", 44100, 2, SampleFormat::I16, BufferSizeRange{14, 4096}, 441},
        StreamCase{"Rate96k", 96000, 1, SampleFormat::I32, BufferSizeRange{14, 4096}, 960},
        StreamCase{"Rate16k", 16000, 1, SampleFormat::F32, BufferSizeRange{14, 4096}, 160},
        StreamCase{"RangeForcesLarger", 48000, 1, SampleFormat::F32, BufferSizeRange{512, 4096},
                   512},
        StreamCase{"RangeForcesSmaller", 48000, 1, SampleFormat::F32, BufferSizeRange{14, 256},
                   256},
        StreamCase{"NoRangeTakesTheDefault", 48000, 1, SampleFormat::F32, std::nullopt,
                   std::nullopt},
        StreamCase{"InvertedRangeTakesTheDefault", 48000, 1, SampleFormat::F32,
                   BufferSizeRange{4096, 14}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The results match the rate divided by 100, rounded down, then clamped: a rate of 0 gives 0,
// raised to the minimum 14; the largest uint32 gives 4294967295 / 100 = 42949672 inside the full
// range; 44100 gives 441 in a range fixed at 441.
TEST(CaptureBufferFrames, SaturatesBeforeClamping) {
  EXPECT_EQ(capture_buffer_frames(0, BufferSizeRange{14, 4096}), 14u);
  EXPECT_EQ(capture_buffer_frames(std::numeric_limits<std::uint32_t>::max(),
                                  BufferSizeRange{0, std::numeric_limits<std::uint32_t>::max()}),
            42949672u);
  EXPECT_EQ(capture_buffer_frames(44100, BufferSizeRange{441, 441}), 441u);
}

// The start runs in an inner scope so that dropping the pipeline can be checked after the scope
// closes.
TEST(PipelineStart, RunsEverythingItRegisteredAndDropsItInOrder) {
  SimRig rig;
  const auto virtual_device = rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  WorkerCensus census;
  const auto environment = rig.environment(test_support::pass_through_factory(census));
  const long copies_before = census.copies();
  // The slot starts with a statistics object so the test can see the start replace it.
  StatsSlot slot("stats lock", std::make_shared<Stats>());
  const auto previous = *slot.lock_or_fatal();

  {
    auto started = start_pipeline(environment, std::nullopt, slot);
    ASSERT_TRUE(started.has_value()) << engine::issue_name(started.error());
    EXPECT_EQ(started->microphone(), "Desk");
    EXPECT_FALSE(started->failed());
    const auto stats = *slot.lock_or_fatal();
    EXPECT_NE(stats, nullptr);
    EXPECT_NE(stats, previous) << "the slot must hold the new pipeline's statistics";
    // While running there is exactly one IO proc, listener, playing stream and activity, the
    // virtual device's buffer is set to 128 frames, and Desk, being the default, is opened with
    // is_default true.
    EXPECT_EQ(rig.system->running_io_procs(), 1u);
    EXPECT_EQ(rig.system->live_listeners(), 1u);
    EXPECT_EQ(rig.system->playing_streams(), 1u);
    EXPECT_EQ(rig.system->live_activities(), 1u);
    EXPECT_EQ(rig.system->last_activity_options(), 0xFF00FFFFFFull);
    EXPECT_EQ(rig.system->last_activity_reason(), "Live microphone processing");
    EXPECT_EQ(rig.system->buffer_frame_size(virtual_device), 128u);
    EXPECT_TRUE(rig.system->opened_streams().at(0).device.is_default);
    // The running worker holds one more copy, which must be gone again once the pipeline is
    // dropped.
    EXPECT_EQ(census.copies(), copies_before + 1);
  }

  EXPECT_TRUE(rig.nothing_left());
  EXPECT_EQ(census.copies(), copies_before) << "the worker thread was not joined";
  const auto calls = calls_of(*rig.system);
  // The size check keeps the slice of the last three calls inside the vector; teardown must end by
  // stopping the virtual device, destroying its IO proc and then removing its listener.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_THAT(
      std::vector<HalCall>(calls.end() - 3, calls.end()),
      ::testing::ElementsAre(HalCall::DeviceStop, HalCall::DestroyIoProc, HalCall::RemoveListener));
}

// Device callbacks only raise the pipeline's failure flag; the watchdog acts on it.
struct FlagCase {
  // act injects one fault given the captured microphone's id, and failed is what the pipeline's
  // failure flag must read afterwards.
  const char* name;
  bool preferred_by_name;  // opened by name (watched by the input layer) or as the default
  std::function<void(SimRig&, vornix_host::ObjectId microphone)> act;
  bool failed;
};

void PrintTo(const FlagCase& c, std::ostream* out) {
  *out << c.name;
}

class FailureFlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FailureFlagTest, DeviceCallbacksRaiseTheFlag) {
  const FlagCase& c = GetParam();
  SimRig rig;
  rig.add_virtual_device();
  // Laptop is the default input and Desk is not, so preferring Desk by name captures a non-default
  // device.
  rig.add_microphone("Laptop", 48000, true);
  const auto desk = rig.add_microphone("Desk");
  WorkerCensus census;
  StatsSlot slot("stats lock");
  const std::optional<std::string> preferred =
      c.preferred_by_name ? std::optional<std::string>("Desk") : std::nullopt;
  auto started =
      start_pipeline(rig.environment(test_support::pass_through_factory(census)), preferred, slot);
  ASSERT_TRUE(started.has_value());
  // With a preference the captured device is Desk; otherwise it is the device of the single opened
  // stream.
  const auto captured =
      c.preferred_by_name ? desk : rig.system->opened_streams().at(0).device.device;

  c.act(rig, captured);

  EXPECT_EQ(started->failed(), c.failed);
}

// A stream error or removal of a microphone opened by name raises the flag, removing the default
// microphone does not; killing or removing the virtual device raises it, while an alive notice
// leaves it down.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailureFlagTest,
    ::testing::Values(
        FlagCase{"StreamError", true,
                 [](SimRig& rig, auto microphone) { rig.system->fail_streams(microphone); }, true},
        FlagCase{"WatchedMicrophoneRemoved", true,
                 [](SimRig& rig, auto microphone) { rig.system->remove_device(microphone); }, true},
        FlagCase{"DefaultMicrophoneRemovedIsNotWatched", false,
                 [](SimRig& rig, auto microphone) { rig.system->remove_device(microphone); },
                 false},
        FlagCase{"VirtualDeviceKilled", false,
                 [](SimRig& rig, auto) { rig.system->kill_device(rig.virtual_device); }, true},
        FlagCase{"VirtualDeviceRemoved", false,
                 [](SimRig& rig, auto) { rig.system->remove_device(rig.virtual_device); }, true},
        FlagCase{"VirtualDeviceStillAlive", false,
                 [](SimRig& rig, auto) { rig.system->notify_alive(rig.virtual_device); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The capture callbacks, fed directly: what reaches the input ring.
class CaptureCallbackTest : public ::testing::Test {
 protected:
  // Makes a fresh ring, keeps its reader in the fixture for drain, and wraps the writer in a
  // CaptureState for the given channel count; a later call replaces the reader, so each state
  // drains from its own ring.
  CaptureState make_state(std::uint16_t channels) {
    auto [writer, reader] = Ring::create();
    reader_.emplace(std::move(reader));
    return CaptureState(Capture(std::nullopt, std::move(writer),
                                std::make_shared<vornix_base::Parker>(), stats_, 1.0),
                        channels);
  }

  // Pops everything the ring holds at this moment into a vector sized by available().
  std::vector<float> drain() {
    std::vector<float> values(reader_->available());
    reader_->pop_block(values);
    return values;
  }

  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
  std::optional<RingReader> reader_;
};

TEST_F(CaptureCallbackTest, ConvertsIntegerSamplesToUnitRange) {
  auto state = make_state(1);
  const std::vector<std::int16_t> shorts = {-32768, 16384, 0, 32767};
  capture_callback(state, std::span<const std::int16_t>(shorts));
  const std::vector<std::int32_t> ints = {std::numeric_limits<std::int32_t>::min(), 1 << 30};
  capture_callback(state, std::span<const std::int32_t>(ints));

  // Integers are scaled by their type's range: -32768 / 32768 = -1, 16384 / 32768 = 0.5, 32767
  // gives 32767 / 32768; for 32 bits the minimum gives -1 and 1 << 30 gives 2^30 / 2^31 = 0.5. The
  // peak is 1.0, from the magnitude of -1.
  EXPECT_THAT(drain(), ::testing::ElementsAre(-1.0f, 0.5f, 0.0f, 32767.0f / 32768.0f, -1.0f, 0.5f));
  EXPECT_EQ(stats_->peak(), 1.0f);
}

TEST_F(CaptureCallbackTest, KeepsChannelZeroOfWholeFramesAcrossChunks) {
  struct Case {
    std::uint16_t channels;
    std::size_t samples;
  };
  // Two channels of 1024 samples give 512 frames, three of 30000 give 10000, two of 7 give 3 with
  // the partial frame dropped, a channel count of 0 is treated as 1 so 9000 samples give 9000
  // values, and an empty buffer gives none.
  for (const Case c : {Case{2, 1024}, Case{3, 30000}, Case{2, 7}, Case{0, 9000}, Case{1, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels, " << c.samples << " samples");
    auto state = make_state(c.channels);
    const std::size_t channels = c.channels == 0 ? 1 : c.channels;
    std::vector<float> samples(c.samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Channel 0 counts frames; the other channels carry values that must not get through.
      samples[i] = i % channels == 0 ? static_cast<float>(i / channels) * 1e-5f : -0.75f;
    }
    capture_callback(state, std::span<const float>(samples));

    const auto received = drain();
    // Only whole frames count, so the size is the sample count divided by the channels, rounded
    // down.
    ASSERT_EQ(received.size(), c.samples / channels);
    for (std::size_t j = 0; j < received.size(); ++j) {
      // Exact equality holds because each expected value is computed the same way as the sample
      // that carried it.
      ASSERT_EQ(received[j], static_cast<float>(j) * 1e-5f) << "frame " << j;
    }
  }
}

}  // namespace
}  // namespace vornix_engine::pipeline
