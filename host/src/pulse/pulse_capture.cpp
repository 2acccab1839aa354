// Capture: input streams record from a source and hand each fragment to the data callback.

#include <algorithm>

#include "pulse_impl.hpp"

namespace vornix_host::pulse {
namespace {

// Only these three formats map to little-endian PulseAudio formats; any other format is refused
// when a stream is built.
std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
    default:
      return std::nullopt;
  }
}

}  // namespace

void PulseAudioSystem::Impl::on_record_state(pa_stream* stream, void* user) {
  auto* input = static_cast<InputCore*>(user);
  // Only a failed state reports the input as gone. Every state change signals, so wait_for_stream
  // wakes up and checks again.
  if (pa_stream_get_state(stream) == PA_STREAM_FAILED) report_gone(*input);
  input->impl->signal();
}

void PulseAudioSystem::Impl::on_record_read(pa_stream* stream, std::size_t, void* user) {
  auto* input = static_cast<InputCore*>(user);
  const std::size_t bytes_per_sample = sample_bytes(input->format);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t size = 0;
    // When a peek fails or is empty the callback stops; data left unread is handled on the next
    // read callback.
    if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
    // A hole (no data) is skipped; the next fragment continues the stream.
    if (data != nullptr) {
      const InputTiming timing{
          input->rate == 0 ? 0.0 : static_cast<double>(input->frames_read) / input->rate};
      // The count is in samples across all channels: for example, 960 bytes of I16 stereo gives
      // 480 samples.
      input->on_data(InputData{data, size / bytes_per_sample, input->format}, timing);
    }
    // Frames are counted for holes too, so later timestamps include the missing time; the 960-byte
    // example adds 240 frames.
    input->frames_read += size / (bytes_per_sample * input->channels);
    // The fragment must be dropped before the next peek can return the following one.
    pa_stream_drop(stream);
  }
}

std::expected<void, InputError> play_stream(InputCore& core) {
  PulseAudioSystem::Impl* impl = core.impl;
  // The stream was built corked. Starting it is only possible once it is ready.
  if (pa_stream_get_state(core.stream) != PA_STREAM_READY) {
    return std::unexpected(
        error_of(InputOperation::PlayStream, InputErrorKind::DeviceNotAvailable));
  }
  struct Result {
    PulseAudioSystem::Impl* impl;
    int success = 0;
  } result{impl};
  auto on_done = [](pa_stream*, int success, void* user) {
    auto* result = static_cast<Result*>(user);
    result->success = success;
    result->impl->signal();
  };
  // A cork value of 0 uncorks the stream. The server must confirm this within the deadline, and
  // success must be nonzero.
  if (!impl->wait(pa_stream_cork(core.stream, 0, on_done, &result)) || !result.success) {
    return std::unexpected(
        error_of(InputOperation::PlayStream, InputErrorKind::BackendSpecific, impl->error_text()));
  }
  return {};
}

void close_stream(InputCore& core) {
  // The callbacks are cleared before the disconnect so neither runs against a core that is about
  // to be destroyed.
  pa_stream_set_state_callback(core.stream, nullptr, nullptr);
  pa_stream_set_read_callback(core.stream, nullptr, nullptr);
  pa_stream_disconnect(core.stream);
  pa_stream_unref(core.stream);
  // The stream is off its backend's list by now: a connection that ended may go with it.
  core.impl->stream_gone(core.context);
}

std::expected<std::unique_ptr<InputStream>, InputError> PulseAudioSystem::build_input_stream(
    DeviceHandle device, const StreamConfig& config, SampleFormat format, DataCallback on_data,
    ErrorCallback on_error) {
  const auto pulse_sample = pulse_format(format);
  if (!pulse_sample) return refuse_build(InputErrorKind::StreamConfigNotSupported);
  const pa_sample_spec spec{
      *pulse_sample, config.sample_rate,
      static_cast<std::uint8_t>(std::min<std::uint16_t>(config.channels, 255))};
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    return refuse_build(InputErrorKind::StreamConfigNotSupported);
  }
  // The requested cycle must lie within the fragment bounds that this backend advertises.
  if (!cycle_within(config, kMinFragmentFrames, kMaxFragmentFrames)) {
    return refuse_build(InputErrorKind::StreamConfigNotSupported);
  }
  if (kind_of(device.device) != Kind::Source)
    return refuse_build(InputErrorKind::DeviceNotAvailable);

  LoopLock lock(impl_->loop.get());
  impl_->ensure_connected();
  const auto source = impl_->lookup(device.device);
  if (!source) return refuse_build(InputErrorKind::DeviceNotAvailable);

  auto core = std::make_unique<InputCore>();
  core->take(impl_.get(), device, config, format, std::move(on_data), std::move(on_error));
  // The context is recorded so later checks can tell whether the connection was replaced while
  // waiting.
  core->context = impl_->context.get();
  core->stream = pa_stream_new(impl_->context.get(), "Vornix capture", &spec, nullptr);
  if (core->stream == nullptr) {
    return refuse_build(InputErrorKind::BackendSpecific, impl_->error_text());
  }
  // This is paired with stream_gone in close_stream, which every failure path below goes through.
  impl_->stream_made();
  // The fragment size is in bytes: frames times frame size. For example, 480 frames of F32 stereo
  // is 480 × 8 = 3840 bytes. A value of -1 lets the server choose.
  const std::uint32_t fragment =
      config.buffer_frames
          ? static_cast<std::uint32_t>(*config.buffer_frames * pa_frame_size(&spec))
          : static_cast<std::uint32_t>(-1);
  // Only the fragment size is requested; -1 leaves the other fields to the server.
  const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            fragment};
  pa_stream_set_state_callback(core->stream, Impl::on_record_state, core.get());
  pa_stream_set_read_callback(core->stream, Impl::on_record_read, core.get());
  // The stream starts corked, so no data arrives before play_stream. ADJUST_LATENCY makes the
  // fragment size the latency target, and DONT_MOVE keeps the stream on this source.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(core->stream, source->name.c_str(), &attr, flags) < 0) {
    close_stream(*core);
    return refuse_build(InputErrorKind::BackendSpecific, impl_->error_text());
  }
  if (impl_->wait_for_stream(core->stream, core->context) != PA_STREAM_READY) {
    // A replaced connection or a vanished source counts as the device being gone; any other
    // failure keeps the server's text, which is read before close_stream.
    const bool gone = impl_->context.get() != core->context || !impl_->lookup(device.device);
    const std::string text = impl_->error_text();
    close_stream(*core);
    return gone ? refuse_build(InputErrorKind::DeviceNotAvailable)
                : refuse_build(InputErrorKind::BackendSpecific, text);
  }
  // Registering the input lets context loss and source removal reach report_gone for it.
  impl_->inputs.push_back(core.get());
  return std::make_unique<CoreInputStream<InputCore, LoopLock>>(std::move(core));
}

}  // namespace vornix_host::pulse
