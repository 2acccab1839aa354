#pragma once

// Turning the wish to clean into a running `Pipeline`: microphone permission, the virtual device,
// the microphone, its input configuration, the rings, the "denoiser" worker, the resamplers, the
// registration on the virtual device, the capture stream, the published statistics and the
// keep-awake token, in this order. A failing step writes at most one "audio failure: " line to
// standard error, releases everything built so far and returns the `Issue`.
//
// `start_pipeline` runs on the "engine" thread only. `capture_callback` runs on the input
// device's render thread; `mark_failed` on the input layer's and the notification threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vornix/base/channel.hpp"
#include "vornix/base/poison_mutex.hpp"
#include "vornix/engine/issue.hpp"
#include "vornix/engine/pipeline/capture.hpp"
#include "vornix/engine/pipeline/stats.hpp"
#include "vornix/engine/pipeline/worker.hpp"
#include "vornix/engine/platform.hpp"
#include "vornix/engine/virtual_mic/hal.hpp"
#include "vornix/host/audio_system.hpp"

namespace vornix_engine::pipeline {

// The statistics slot: the running pipeline's `Stats`, or none while no pipeline runs.
using StatsSlot = vornix_base::PoisonMutex<std::shared_ptr<Stats>>;

// What a pipeline is built from: the audio system it opens devices on and the factory that
// builds its enhancer on the worker thread (`denoiser::make_denoiser` in the program).
struct PipelineEnvironment {
  std::shared_ptr<vornix_host::AudioSystem> system;
  DenoiserFactory make_denoiser;
};

// One running audio path from the microphone to the virtual device. Dropping it stops the capture
// stream, then the virtual-device link, then the worker, then ends the keep-awake activity.
class Pipeline {
 public:
  Pipeline(std::unique_ptr<vornix_host::InputStream> stream, virtual_mic::hal::Sink sink,
           Worker worker, platform::KeepAwake keep_awake, std::string microphone,
           FailureFlag failed);
  Pipeline(Pipeline&& other) noexcept;
  Pipeline& operator=(Pipeline&&) = delete;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  // Name of the captured input device.
  const std::string& microphone() const noexcept { return microphone_; }
  bool failed() const noexcept { return failed_->load(); }

 private:
  std::unique_ptr<vornix_host::InputStream> stream_;
  std::optional<virtual_mic::hal::Sink> sink_;
  std::optional<Worker> worker_;
  std::optional<platform::KeepAwake> keep_awake_;
  std::string microphone_;
  FailureFlag failed_;
};

std::expected<Pipeline, engine::Issue> start_pipeline(const PipelineEnvironment& environment,
                                                      const std::optional<std::string>& preferred,
                                                      StatsSlot& stats);

// The capture stream's buffer size: 10 ms of the device's rate clamped into the device's range,
// or none (the device's default) when the device gives no usable range. A range whose minimum
// exceeds its maximum is treated as absent rather than clamped into nonsense.
std::optional<std::uint32_t> capture_buffer_frames(
    std::uint32_t sample_rate, const std::optional<vornix_host::BufferSizeRange>& range) noexcept;

// The permission request's completion: sends whether access was granted; a receiver that is gone
// is ignored.
void permission_reply(const vornix_base::Sender<bool>& reply, bool granted);

// Frames of mono scratch that one capture callback converts at a time.
inline constexpr std::size_t kCaptureChunkFrames = 8192;

// The state of one capture stream's data callback.
struct CaptureState {
  CaptureState(Capture capture, std::uint16_t channels);

  Capture capture;
  std::unique_ptr<float[]> scratch;  // kCaptureChunkFrames samples, zero-filled
  std::size_t channels;              // at least 1
};

// One render cycle of interleaved samples: keeps channel 0 of every whole frame, converted to
// f32, and hands it to `Capture::push` in chunks of at most `kCaptureChunkFrames` frames.
void capture_callback(CaptureState& state, std::span<const std::int16_t> samples) noexcept;
void capture_callback(CaptureState& state, std::span<const std::int32_t> samples) noexcept;
void capture_callback(CaptureState& state, std::span<const float> samples) noexcept;

// A device callback's report that the pipeline is broken; the error itself tells nothing more.
void mark_failed(std::atomic<bool>& failed, const vornix_host::InputError& error) noexcept;

}  // namespace vornix_engine::pipeline
