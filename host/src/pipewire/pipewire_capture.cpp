// Capture: input streams linked to a source node hand each graph cycle to the data callback, on
// the data thread.

#include <array>

#include "pipewire_impl.hpp"

namespace vornix_host::pipewire {

namespace {

// Only state changes and processing are handled. The user data is the stream's InputCore.
constexpr pw_stream_events kCaptureEvents = stream_events(
    PipeWireAudioSystem::Impl::on_capture_state, PipeWireAudioSystem::Impl::on_capture_process);

}  // namespace

void PipeWireAudioSystem::Impl::on_capture_state(void* user, pw_stream_state, pw_stream_state state,
                                                 const char*) {
  auto* input = static_cast<InputCore*>(user);
  // A stream that was linked and lost its node (or whose daemon failed) ends in one of these.
  if (input->streaming &&
      (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)) {
    report_gone(*input);
  }
  // streaming records that the stream has been linked at least once. Only after that does an error
  // or unlink count as a lost device. A failure while connecting is left to build_input_stream,
  // which sees it through wait_until_connected.
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
    input->streaming = true;
  }
  // Wakes wait_until_connected so it can look at the new state.
  input->impl->signal();
}

void PipeWireAudioSystem::Impl::on_capture_process(void* user) {
  auto* input = static_cast<InputCore*>(user);
  // Every buffer that is ready: after a late cycle more than one may wait, and one left behind
  // would hold the stream back for good.
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(input->stream)) {
    // Only the first data block is read: the samples are interleaved in a single block.
    const spa_data& data = buffer->buffer->datas[0];
    if (data.data != nullptr && data.chunk != nullptr) {
      // The offset and size are clamped to the mapped size. For example, maxsize 4096, offset 4000
      // and size 512 give a size of 96.
      const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
      const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
      // samples counts every channel's samples. For example, 960 bytes of I16 give 480 samples,
      // which for stereo advance frames_read by 240.
      const std::size_t samples = size / sample_bytes(input->format);
      if (samples > 0) {
        // The timestamp is the number of frames delivered before this buffer divided by the rate.
        // For example, 48000 frames at 48000 Hz give 1.0 s.
        const InputTiming timing{static_cast<double>(input->frames_read) / input->rate};
        input->on_data(
            InputData{static_cast<const std::uint8_t*>(data.data) + offset, samples, input->format},
            timing);
        input->frames_read += samples / input->channels;
      }
    }
    // Each buffer is handed back, even an empty one, so the stream can reuse it.
    pw_stream_queue_buffer(input->stream, buffer);
  }
}

std::expected<void, InputError> play_stream(InputCore& core) {
  const pw_stream_state state = pw_stream_get_state(core.stream, nullptr);
  // A stream already reported gone, or one that never linked, cannot be played.
  if (core.reported || (state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING)) {
    return std::unexpected(
        error_of(InputOperation::PlayStream, InputErrorKind::DeviceNotAvailable));
  }
  // Activation lifts the INACTIVE flag the stream was connected with.
  if (const int result = pw_stream_set_active(core.stream, true); result < 0) {
    return std::unexpected(error_of(InputOperation::PlayStream, InputErrorKind::BackendSpecific,
                                    std::strerror(-result)));
  }
  return {};
}

void close_stream(InputCore& core) {
  // After this no callback of the stream runs, on any thread.
  spa_hook_remove(&core.listener);
  pw_stream_destroy(core.stream);
  // The stream is off its backend's list by now: a connection that ended may go with it.
  core.impl->stream_gone(*core.connection);
}

std::expected<std::unique_ptr<InputStream>, InputError> PipeWireAudioSystem::build_input_stream(
    DeviceHandle device, const StreamConfig& config, SampleFormat format, DataCallback on_data,
    ErrorCallback on_error) {
  // The format, channels, rate and cycle size are all checked before the loop lock is taken.
  const auto sample_format = spa_format(format);
  if (!sample_format || config.channels == 0 || config.channels > SPA_AUDIO_MAX_CHANNELS ||
      config.sample_rate == 0) {
    return refuse_build(InputErrorKind::StreamConfigNotSupported);
  }
  if (!cycle_within(config, kMinCycleFrames, kMaxCycleFrames)) {
    return refuse_build(InputErrorKind::StreamConfigNotSupported);
  }

  LoopLock lock(impl_->loop.get());
  (void)impl_->refresh();
  const NodeInfo* source = impl_->lookup(device.device);
  if (source == nullptr || source->kind != NodeKind::Source) {
    return refuse_build(InputErrorKind::DeviceNotAvailable);
  }

  auto core = std::make_unique<InputCore>();
  core->take(impl_.get(), device, config, format, std::move(on_data), std::move(on_error));
  // The core keeps the connection it was made on. That connection outlives a reconnect until
  // close_stream releases it.
  core->connection = impl_->connection.get();
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
      "Communication", PW_KEY_NODE_NAME, "vornix.capture", PW_KEY_NODE_DESCRIPTION,
      "Vornix capture", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  // The source is targeted by its serial when it has one, and by node name otherwise.
  pw_properties_set(props, PW_KEY_TARGET_OBJECT,
                    source->serial.empty() ? source->name.c_str() : source->serial.c_str());
  if (config.buffer_frames) {
    // The requested cycle is given as frames over rate. For example, 256 frames at 48000 Hz is
    // "256/48000".
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", *config.buffer_frames,
                       config.sample_rate);
  }
  core->stream = pw_stream_new(core->connection->core, "Vornix capture", props);
  if (core->stream == nullptr) return refuse_build(InputErrorKind::BackendSpecific, "no stream");
  // This count keeps the connection out of release_retired until close_stream.
  ++core->connection->streams;
  pw_stream_add_listener(core->stream, &core->listener, &kCaptureEvents, core.get());
  // The format pod lives in this storage, which pw_stream_connect reads while it is still in
  // scope.
  std::array<std::uint8_t, 1024> storage{};
  const spa_pod* params[] = {
      audio_format_pod(storage, *sample_format, config.sample_rate, config.channels)};
  // INACTIVE holds data back until play_stream. DONT_RECONNECT keeps a lost source from being
  // replaced by another node.
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
      PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_INACTIVE);
  if (pw_stream_connect(core->stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0 ||
      !wait_until_connected(*impl_, core->stream, *core->connection)) {
    // A replaced connection or a vanished node means the device is gone. Any other failure is a
    // backend error.
    const bool gone =
        impl_->connection.get() != core->connection || impl_->lookup(device.device) == nullptr;
    close_stream(*core);
    return gone ? refuse_build(InputErrorKind::DeviceNotAvailable)
                : refuse_build(InputErrorKind::BackendSpecific, "the stream did not connect");
  }
  // Listing the core in inputs lets lose_connection and on_global_remove report it as gone.
  impl_->inputs.push_back(core.get());
  return std::make_unique<CoreInputStream<InputCore, LoopLock>>(std::move(core));
}

}  // namespace vornix_host::pipewire
