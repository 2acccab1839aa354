/*
 * Starts the denoising pipeline. It checks capture permission, finds or creates the
 * virtual-microphone target, resolves the microphone and reads its default configuration. It then
 * creates an input ring (capture to worker) and an output ring (worker to playback), spawns the
 * worker and blocks until it reports its model rate and hop. Capture converts and resamples device
 * audio to the model rate. Playback resamples model output to the target's rate inside the linked
 * sink. Only then is the input stream built and started, the stats published and a keep-awake
 * activity begun. Each failure writes one line to stderr and returns an Issue. The Pipeline owns
 * the stream, sink, worker and activity, and its destructor releases them in a fixed order.
 */
#include "vornix/engine/pipeline/start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>

#include "vornix/engine/microphone.hpp"
#include "vornix/engine/pipeline/playback.hpp"
#include "vornix/engine/pipeline/resampler.hpp"
#include "vornix/engine/pipeline/ring.hpp"

namespace vornix_engine::pipeline {
namespace {

using engine::Issue;
using vornix_host::AudioSystem;
using vornix_host::SampleFormat;

// A capture buffer of 10 ms at the device's rate.
constexpr double kCaptureBufferSeconds = 0.01;
// Rates closer than this count as equal: no capture resampler is needed.
constexpr double kSameRate = 1e-9;

// Reported when the device's sample format has no converter in the data callback.
constexpr std::string_view kUnsupportedStream =
    "The requested stream configuration is not supported by the device.";
// Reported when the ready channel yields nothing, which happens when the worker ends without
// sending its format.
constexpr std::string_view kWorkerEndedSilently = "receiving on a closed channel";

// One whole line in one write, so that lines of concurrent writers never interleave.
void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void write_failure(std::string_view step, std::string_view text) {
  write_line(fmt::format("audio failure: {}: {}\n", step, text));
}

void write_virtual_microphone_failure() {
  write_line("audio failure: virtual microphone\n");
}

// Asks once when the user has not decided yet and waits for the single answer; a request that is
// dropped unanswered counts as a refusal.
bool microphone_permitted(AudioSystem& system) {
  // Without capture media the answer is no, and nothing is asked. Any status other than authorized
  // or not determined refuses as well.
  if (!system.capture_media_available()) return false;
  switch (system.capture_authorization_status()) {
    case vornix_host::permission::kAuthorized:
      return true;
    case vornix_host::permission::kNotDetermined:
      break;
    default:
      return false;
  }
  // The callback owns the sender. recv blocks until an answer arrives or the sender is dropped,
  // which yields an empty result.
  auto [reply, answer] = vornix_base::channel<bool>();
  system.request_capture_access(
      [reply = std::move(reply)](bool granted) { permission_reply(reply, granted); });
  const auto granted = answer.recv();
  return granted.has_value() && *granted;
}

// Only these three formats have a converter in make_data_callback; any other format is rejected
// before the stream is built.
bool usable_sample_format(SampleFormat format) {
  return format == SampleFormat::I16 || format == SampleFormat::I32 || format == SampleFormat::F32;
}

// The callback owns the CaptureState. The default branch serves F32, the only other format
// usable_sample_format admits.
vornix_host::DataCallback make_data_callback(std::unique_ptr<CaptureState> state,
                                             SampleFormat format) {
  return [state = std::move(state), format](const vornix_host::InputData& data,
                                            const vornix_host::InputTiming&) {
    switch (format) {
      case SampleFormat::I16:
        capture_callback(*state,
                         std::span(static_cast<const std::int16_t*>(data.data), data.sample_count));
        break;
      case SampleFormat::I32:
        capture_callback(*state,
                         std::span(static_cast<const std::int32_t*>(data.data), data.sample_count));
        break;
      default:
        capture_callback(*state,
                         std::span(static_cast<const float*>(data.data), data.sample_count));
        break;
    }
  };
}

// The callback holds its own copy of the flag handle and sets the flag on any stream error.
vornix_host::ErrorCallback make_failure_callback(const FailureFlag& failed) {
  return [failed](const vornix_host::InputError& error) { mark_failed(*failed, error); };
}

// Only the first channel of each frame is kept, and the result is pushed as mono. Chunks of
// kCaptureChunkFrames frames fit the scratch buffer. Since a chunk is a whole number of frames,
// only the last chunk can end in a partial frame. Example: a stereo tail of 5 samples gives 2
// frames, and the last sample is dropped.
template <class Sample, class Convert>
void capture_chunks(CaptureState& state, std::span<const Sample> samples, Convert convert) {
  const std::size_t channels = state.channels;
  const std::size_t chunk = channels * kCaptureChunkFrames;
  float* scratch = state.scratch.get();
  for (std::size_t start = 0; start < samples.size(); start += chunk) {
    const auto part = samples.subspan(start, std::min(chunk, samples.size() - start));
    // A trailing partial frame is left out.
    const std::size_t frames = part.size() / channels;
    for (std::size_t j = 0; j < frames; ++j) scratch[j] = convert(part[j * channels]);
    state.capture.push(std::span<const float>(scratch, frames), 1);
  }
}

}  // namespace

Pipeline::Pipeline(std::unique_ptr<vornix_host::InputStream> stream, virtual_mic::hal::Sink sink,
                   Worker worker, platform::KeepAwake keep_awake, std::string microphone,
                   FailureFlag failed)
    : stream_(std::move(stream)),
      sink_(std::move(sink)),
      worker_(std::move(worker)),
      keep_awake_(std::move(keep_awake)),
      microphone_(std::move(microphone)),
      failed_(std::move(failed)) {}

// The exchanges leave the moved-from optionals empty and its stream null, so its destructor
// releases nothing.
Pipeline::Pipeline(Pipeline&& other) noexcept
    : stream_(std::move(other.stream_)),
      sink_(std::exchange(other.sink_, std::nullopt)),
      worker_(std::exchange(other.worker_, std::nullopt)),
      keep_awake_(std::exchange(other.keep_awake_, std::nullopt)),
      microphone_(std::move(other.microphone_)),
      failed_(std::move(other.failed_)) {}

Pipeline::~Pipeline() {
  // Capture first, so nothing new enters; then the device that reads the output ring; then the
  // worker between them; the activity last.
  stream_.reset();
  sink_.reset();
  worker_.reset();
  keep_awake_.reset();
}

// Example: 48000 Hz wants 480 frames, and 44100 Hz wants 441; the result is then clamped into the
// device's range. A missing or inverted range gives nullopt. A non-positive result becomes 0 and
// is raised to the range's minimum.
std::optional<std::uint32_t> capture_buffer_frames(
    std::uint32_t sample_rate, const std::optional<vornix_host::BufferSizeRange>& range) noexcept {
  if (!range || range->min > range->max) return std::nullopt;
  const double wanted = std::trunc(static_cast<double>(sample_rate) * kCaptureBufferSeconds);
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  const std::uint32_t frames = !(wanted > 0.0)  ? 0
                               : wanted >= kMax ? std::numeric_limits<std::uint32_t>::max()
                                                : static_cast<std::uint32_t>(wanted);
  return std::clamp(frames, range->min, range->max);
}

// A failed send, when the receiver is already gone, is ignored.
void permission_reply(const vornix_base::Sender<bool>& reply, bool granted) {
  (void)reply.send(granted);
}

// Zero channels count as one, so capture_chunks never divides by zero and its chunk is never
// empty.
CaptureState::CaptureState(Capture capture, std::uint16_t channels)
    : capture(std::move(capture)),
      scratch(std::make_unique<float[]>(kCaptureChunkFrames)),
      channels(channels == 0 ? 1 : channels) {}

// Scales by 1/32768: -32768 maps to -1.0, and 32767 maps to just below 1.0.
void capture_callback(CaptureState& state, std::span<const std::int16_t> samples) noexcept {
  capture_chunks(state, samples,
                 [](std::int16_t sample) { return static_cast<float>(sample) * 0x1p-15f; });
}

// Scales by 2^-31, mapping the 32-bit range onto [-1, 1).
void capture_callback(CaptureState& state, std::span<const std::int32_t> samples) noexcept {
  capture_chunks(state, samples,
                 [](std::int32_t sample) { return static_cast<float>(sample) * 0x1p-31f; });
}

void capture_callback(CaptureState& state, std::span<const float> samples) noexcept {
  capture_chunks(state, samples, [](float sample) { return sample; });
}

// The error's details are discarded; only the flag records that a failure happened.
void mark_failed(std::atomic<bool>& failed, const vornix_host::InputError&) noexcept {
  failed.store(true);
}

std::expected<Pipeline, engine::Issue> start_pipeline(const PipelineEnvironment& environment,
                                                      const std::optional<std::string>& preferred,
                                                      StatsSlot& stats_slot) {
  AudioSystem& system = *environment.system;

  if (!microphone_permitted(system)) return std::unexpected(Issue::PermissionDenied);

  // A missing target reports VirtualMicMissing; any other lookup error reports DeviceFailure.
  const auto target = virtual_mic::hal::Target::find_or_create(system);
  if (!target) {
    return std::unexpected(target.error() == virtual_mic::hal::FindError::Missing
                               ? Issue::VirtualMicMissing
                               : Issue::DeviceFailure);
  }

  const auto microphone = microphone::resolve_microphone(system, preferred);
  if (!microphone) return std::unexpected(Issue::MicrophoneMissing);

  const auto config = system.default_input_config(microphone->device);
  if (!config) {
    write_failure("microphone config", config.error().text());
    return std::unexpected(Issue::DeviceFailure);
  }
  const vornix_host::StreamConfig stream_config{
      config->channels, config->sample_rate,
      capture_buffer_frames(config->sample_rate, config->buffer_size)};
  const double device_rate = static_cast<double>(config->sample_rate);

  auto stats = std::make_shared<Stats>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The input ring carries capture to the worker; the output ring carries the worker's output to
  // playback.
  auto [input_writer, input_reader] = Ring::create();
  auto [output_writer, output_reader] = Ring::create();

  // Raised by device callbacks and by a worker that ends before it is stopped.
  auto failed = std::make_shared<std::atomic<bool>>(false);

  auto [ready, ready_answer] = vornix_base::channel<ReadyMessage>();
  // The worker shares `stop` and `failed`. Spawning comes before any device is opened, and so does
  // the wait for the ready message.
  auto spawned = Worker::spawn(environment.make_denoiser, std::move(ready), std::move(input_reader),
                               std::move(output_writer), stop, failed);
  if (!spawned) {
    write_failure("denoiser", spawned.error());
    return std::unexpected(Issue::DeviceFailure);
  }
  std::optional<Worker> worker(std::move(*spawned));

  // The worker loads and warms up its model before any device is opened.
  auto message = ready_answer.recv();
  // An empty message means the worker ended without reporting. Resetting the worker sets stop and
  // joins its thread before returning.
  if (!message || !message->has_value()) {
    const std::string text =
        message ? std::move(message->error()) : std::string(kWorkerEndedSilently);
    worker.reset();
    write_failure("denoiser", text);
    return std::unexpected(Issue::DeviceFailure);
  }
  const double model_rate = (*message)->sample_rate;
  const std::size_t hop = (*message)->hop_size;

  // Example: a device at 48000 Hz and a model at 16000 Hz give step 3 and a resampler with cutoff
  // 1/3. Rates equal within kSameRate need no resampler, and samples go straight into the ring.
  const double capture_step = device_rate / model_rate;
  std::optional<SincResampler> capture_resampler;
  if (std::abs(capture_step - 1.0) > kSameRate) {
    capture_resampler.emplace(std::min(model_rate / device_rate, 1.0));
  }
  auto capture =
      std::make_unique<CaptureState>(Capture(std::move(capture_resampler), std::move(input_writer),
                                             worker->wake(), stats, capture_step),
                                     config->channels);

  // The step runs from the model rate to the target's rate, and the cutoff is below 1 only when
  // that lowers the rate. The hop sizes playback's fill thresholds.
  Playback playback(SincResampler(std::min(target->rate / model_rate, 1.0)),
                    std::move(output_reader), model_rate / target->rate, static_cast<double>(hop));

  // The sink takes ownership of playback and shares the failure flag with the input stream's
  // callback.
  auto sink = virtual_mic::hal::Sink::link(system, *target, std::move(playback),
                                           make_failure_callback(failed));
  if (!sink) {
    // The link has already undone its registrations and released its state.
    write_virtual_microphone_failure();
    failed.reset();
    stats.reset();
    // Destroying the worker sets its stop flag and joins the thread.
    worker.reset();
    return std::unexpected(Issue::DeviceFailure);
  }

  // On this path and those after it, locals are destroyed in reverse declaration order, so the
  // linked sink goes before the worker.
  if (!usable_sample_format(config->sample_format)) {
    capture.reset();
    write_failure("microphone stream", kUnsupportedStream);
    return std::unexpected(Issue::DeviceFailure);
  }
  // The stream takes ownership of the capture state through the data callback. is_default is true
  // only when resolve_microphone took its early default path.
  auto stream = system.build_input_stream(
      vornix_host::DeviceHandle{microphone->device, microphone->is_default}, stream_config,
      config->sample_format, make_data_callback(std::move(capture), config->sample_format),
      make_failure_callback(failed));
  if (!stream) {
    write_failure("microphone stream", stream.error().text());
    return std::unexpected(Issue::DeviceFailure);
  }

  // The stream is released before the failure is reported, which ends its callbacks first.
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    write_failure("microphone start", played.error().text());
    return std::unexpected(Issue::DeviceFailure);
  }

  *stats_slot.lock_or_fatal() = stats;

  // KeepAwake::begin does not return a failure; it ends the process when the activity cannot
  // begin.
  auto keep_awake = platform::KeepAwake::begin(system);
  // The Pipeline keeps the failure flag that device callbacks and the worker raise.
  return Pipeline(std::move(*stream), std::move(*sink), std::move(*worker), std::move(keep_awake),
                  microphone->name, std::move(failed));
}

}  // namespace vornix_engine::pipeline
