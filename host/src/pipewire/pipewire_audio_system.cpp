// The queries of the audio system over the node table: properties and listeners, devices and
// their configurations, and what Linux does not have (capture permission, activities).

#include <algorithm>
#include <chrono>
#include <mutex>

#include "pipewire_impl.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/host/answer_deadline.hpp"

namespace vornix_host::pipewire {

// --- Hardware abstraction
// -------------------------------------------------------------------------

Status PipeWireAudioSystem::get_property_data(ObjectId object, const PropertyAddress& address,
                                              std::uint32_t qualifier_size, const void* qualifier,
                                              std::uint32_t* data_size, void* data) {
  // The loop lock is held for the whole query, so the loop thread's registry and metadata events
  // cannot change the tables while they are read. The refresh result is kept: selectors on the
  // system object are answered either way, and for nodes it decides what may be answered.
  LoopLock lock(impl_->loop.get());
  const bool connected = impl_->refresh();
  if (object == kSystemObject) {
    switch (address.selector) {
      case selector::kDefaultInputDevice: {
        // No known default, or a default that names no source in the table (for example, one just
        // unplugged), is reported as unspecified rather than as an unknown object.
        if (!impl_->default_source) return status::kUnspecified;
        const auto source = impl_->node_by_name(*impl_->default_source, NodeKind::Source);
        if (!source) return status::kUnspecified;
        return write_property_value(data_size, data, source->first);
      }
      case selector::kTranslateUidToDevice: {
        // The qualifier holds a pointer to a C string, not the characters, so its size must be
        // exactly that of a pointer.
        if (qualifier_size != sizeof(const char*) || qualifier == nullptr) {
          return status::kBadPropertySize;
        }
        const char* uid = *static_cast<const char* const*>(qualifier);
        if (uid == nullptr) return status::kBadPropertySize;
        // The UID is matched only against sink node names. A miss writes kUnknownObject and still
        // returns whatever status write_property_value gives.
        const auto sink = impl_->node_by_name(uid, NodeKind::Sink);
        return write_property_value(data_size, data, sink ? sink->first : kUnknownObject);
      }
      default:
        return status::kUnknownProperty;
    }
  }
  // Nodes are numbered from kFirstNodeId, so any smaller id other than the system object is not a
  // node.
  if (object < kFirstNodeId) return status::kBadObject;
  // Without a connection only liveness is answered, from whatever lookup finds. Every other
  // selector is unspecified.
  if (!connected && address.selector != selector::kIsAlive) return status::kUnspecified;
  const NodeInfo* device = impl_->lookup(object);
  switch (address.selector) {
    case selector::kIsAlive:
      // Liveness is written as a 32-bit 0 or 1.
      return write_property_value(data_size, data, std::uint32_t{device != nullptr ? 1u : 0u});
    case selector::kNominalSampleRate:
      if (device == nullptr) return status::kBadObject;
      return write_property_value(data_size, data, static_cast<double>(impl_->rate_of(*device)));
    case selector::kBufferFrameSize: {
      if (device == nullptr) return status::kBadObject;
      // A size stored by set_property_data is used first, and kDefaultIoFrames otherwise.
      auto found = impl_->io_frames.find(object);
      return write_property_value(
          data_size, data, found == impl_->io_frames.end() ? kDefaultIoFrames : found->second);
    }
    default:
      return status::kUnknownProperty;
  }
}

Status PipeWireAudioSystem::set_property_data(ObjectId object, const PropertyAddress& address,
                                              std::uint32_t, const void*, std::uint32_t data_size,
                                              const void* data) {
  // Only the buffer frame size is writable.
  if (address.selector != selector::kBufferFrameSize) return status::kUnknownProperty;
  if (data_size != sizeof(std::uint32_t) || data == nullptr) return status::kBadPropertySize;
  std::uint32_t frames = 0;
  std::memcpy(&frames, data, sizeof(frames));
  // The range is checked before the lock is taken, so an out-of-range size is refused without
  // touching the loop.
  if (frames < kMinCycleFrames || frames > kMaxCycleFrames) return status::kIllegalOperation;
  LoopLock lock(impl_->loop.get());
  (void)impl_->refresh();
  const NodeInfo* device = impl_->lookup(object);
  // Only sinks take a buffer frame size. The value is kept per object id and read back by
  // get_property_data.
  if (device == nullptr || device->kind != NodeKind::Sink) return status::kBadObject;
  impl_->io_frames[object] = frames;
  return status::kOk;
}

Status PipeWireAudioSystem::add_property_listener(ObjectId object, const PropertyAddress& address,
                                                  PropertyListenerProc listener,
                                                  void* client_data) {
  // The system object is accepted only for the default-input selector, which is what
  // on_metadata_property posts on it.
  const bool system_default =
      object == kSystemObject && address.selector == selector::kDefaultInputDevice;
  if (object < kFirstNodeId && !system_default) return status::kBadObject;
  return impl_->listeners.add(object, address.selector, listener, client_data);
}

Status PipeWireAudioSystem::remove_property_listener(ObjectId object,
                                                     const PropertyAddress& address,
                                                     PropertyListenerProc listener,
                                                     void* client_data) {
  // Unlike add_property_listener, removal checks no object id.
  return impl_->listeners.remove(object, address.selector, listener, client_data);
}

// --- Input library
// --------------------------------------------------------------------------------

std::expected<std::vector<ObjectId>, InputError> PipeWireAudioSystem::devices() {
  LoopLock lock(impl_->loop.get());
  // A failed refresh fails the whole listing, instead of returning an empty list.
  if (!impl_->refresh()) {
    return std::unexpected(error_of(InputOperation::Devices, InputErrorKind::BackendSpecific,
                                    "no PipeWire daemon answers"));
  }
  std::vector<ObjectId> ids;
  // Sources come before sinks, each group in the node table's iteration order. A source carrying
  // the virtual source's name is left out.
  for (const NodeKind kind : {NodeKind::Source, NodeKind::Sink}) {
    for (const auto& [id, node] : impl_->nodes) {
      if (node.kind == kind && node.name != kVirtualSourceName) ids.push_back(id);
    }
  }
  return ids;
}

bool PipeWireAudioSystem::serves_sound() {
  LoopLock lock(impl_->loop.get());
  if (!impl_->refresh()) return false;
  // True if any source is not named like the virtual source, or any sink is not named like the
  // virtual sink.
  return std::ranges::any_of(impl_->nodes, [](const auto& entry) {
    const NodeInfo& node = entry.second;
    return node.kind == NodeKind::Source ? node.name != kVirtualSourceName
                                         : node.name != kVirtualSinkName;
  });
}

std::size_t PipeWireAudioSystem::retired_connections() {
  LoopLock lock(impl_->loop.get());
  // Counts ended connections still kept by release_retired because streams made on them remain
  // open.
  return impl_->retired.size();
}

std::optional<std::uint32_t> PipeWireAudioSystem::cookie() {
  LoopLock lock(impl_->loop.get());
  if (!impl_->refresh()) return std::nullopt;
  // The cookie is the one the core's info event last stored on this connection.
  return impl_->connection->cookie;
}

void PipeWireAudioSystem::while_streams_wait(std::function<void()> step) {
  LoopLock lock(impl_->loop.get());
  // Stored under the lock. wait_until_connected calls it at most once per wait, with the lock
  // released.
  impl_->stream_waits = std::move(step);
}

namespace {

// Every config offered here has the same cycle range: the limits that build_input_stream and
// set_property_data check.
constexpr BufferSizeRange kCycleRange{kMinCycleFrames, kMaxCycleFrames};
// Channels assumed for a node that does not say.
constexpr std::uint32_t kUnsaidChannels = 2;

}  // namespace

std::expected<std::vector<SupportedInputConfig>, InputError>
PipeWireAudioSystem::supported_input_configs(ObjectId device) {
  LoopLock lock(impl_->loop.get());
  (void)impl_->refresh();
  const NodeInfo* node = impl_->lookup(device);
  if (node == nullptr) {
    return std::unexpected(error_of(InputOperation::Devices, InputErrorKind::DeviceNotAvailable));
  }
  // A sink gives an empty list, not an error.
  if (node->kind != NodeKind::Source) return std::vector<SupportedInputConfig>{};
  const std::uint32_t rate = impl_->rate_of(*node);
  // Exactly one config is offered. The node's current rate is both its minimum and maximum, and
  // the channel count falls back on kUnsaidChannels.
  return std::vector<SupportedInputConfig>{
      SupportedInputConfig{static_cast<std::uint16_t>(node->channels.value_or(kUnsaidChannels)),
                           rate, rate, node->format, kCycleRange}};
}

std::expected<std::string, InputError> PipeWireAudioSystem::device_name(ObjectId device) {
  LoopLock lock(impl_->loop.get());
  (void)impl_->refresh();
  const NodeInfo* node = impl_->lookup(device);
  if (node == nullptr) {
    return std::unexpected(error_of(InputOperation::Devices, InputErrorKind::DeviceNotAvailable));
  }
  // on_global already falls back on the name for the description, but node info may later set an
  // empty one.
  return node->description.empty() ? node->name : node->description;
}

std::expected<InputConfig, InputError> PipeWireAudioSystem::default_input_config(ObjectId device) {
  LoopLock lock(impl_->loop.get());
  (void)impl_->refresh();
  const NodeInfo* node = impl_->lookup(device);
  if (node == nullptr) {
    return std::unexpected(
        error_of(InputOperation::InputConfig, InputErrorKind::DeviceNotAvailable));
  }
  // Unlike supported_input_configs, a sink is an error here.
  if (node->kind != NodeKind::Source) {
    return std::unexpected(
        error_of(InputOperation::InputConfig, InputErrorKind::StreamTypeNotSupported));
  }
  return InputConfig{impl_->rate_of(*node),
                     static_cast<std::uint16_t>(node->channels.value_or(kUnsaidChannels)),
                     node->format, kCycleRange};
}

// --- Permission and activities
// ----------------------------------------------------------------------

bool PipeWireAudioSystem::capture_media_available() {
  // Linux has no capture permission: media is always available and access is always granted.
  return true;
}

int PipeWireAudioSystem::capture_authorization_status() {
  return permission::kAuthorized;
}

void PipeWireAudioSystem::request_capture_access(PermissionHandler handler) {
  // The handler is called synchronously, before this returns.
  handler(true);
}

// Both arguments are ignored.
ActivityToken PipeWireAudioSystem::begin_activity(std::uint64_t, std::string_view) {
  return impl_->begin_activity();
}

void PipeWireAudioSystem::end_activity(ActivityToken) {}

// --- Shared by the streams
// ------------------------------------------------------------------------

std::optional<spa_audio_format> spa_format(SampleFormat format) {
  // Only I16, I32 and F32 map to a stream format, all little-endian. Any other format gives
  // nullopt, which build_input_stream refuses as an unsupported configuration.
  switch (format) {
    case SampleFormat::I16:
      return SPA_AUDIO_FORMAT_S16_LE;
    case SampleFormat::I32:
      return SPA_AUDIO_FORMAT_S32_LE;
    case SampleFormat::F32:
      return SPA_AUDIO_FORMAT_F32_LE;
    default:
      return std::nullopt;
  }
}

const spa_pod* audio_format_pod(std::span<std::uint8_t> storage, spa_audio_format format,
                                std::uint32_t rate, std::uint32_t channels) {
  // The pod is built inside the caller's storage and the returned pointer points into it, so
  // storage must outlive every use of the pod.
  spa_pod_builder builder =
      SPA_POD_BUILDER_INIT(storage.data(), static_cast<std::uint32_t>(storage.size()));
  spa_audio_info_raw info{};
  info.format = format;
  info.rate = rate;
  info.channels = channels;
  // Mono and stereo get named positions. Any other count is flagged unpositioned, so no channel
  // map is implied.
  if (channels == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else if (channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else {
    info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  return spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

// Must be called with the loop lock held: the timed wait and the test hook both release it while
// waiting.
bool wait_until_connected(PipeWireAudioSystem::Impl& impl, pw_stream* stream,
                          const Connection& made_on) {
  // The deadline is fixed once, so all waits of this call together are bounded by kAnswerDeadline.
  timespec deadline{};
  pw_thread_loop_get_time(impl.loop.get(), &deadline,
                          std::chrono::nanoseconds(kAnswerDeadline).count());
  bool stepped = false;
  for (;;) {
    // The connection may have ended, and another caller retired it, while this one waited: the
    // stream is still whole (its connection is held for it) but will never connect.
    if (!made_on.alive || impl.connection.get() != &made_on) return false;
    // PAUSED counts as connected, because streams are created inactive and begin streaming only
    // after play_stream.
    switch (pw_stream_get_state(stream, nullptr)) {
      case PW_STREAM_STATE_PAUSED:
      case PW_STREAM_STATE_STREAMING:
        return true;
      case PW_STREAM_STATE_ERROR:
      case PW_STREAM_STATE_UNCONNECTED:
        return false;
      case PW_STREAM_STATE_CONNECTING:
        break;
    }
    // The hook runs once per call, unlocked so that it can call back into the system. After it
    // returns, the state is checked again before any wait.
    if (impl.stream_waits && !stepped) {
      stepped = true;
      pw_thread_loop_unlock(impl.loop.get());
      impl.stream_waits();
      pw_thread_loop_lock(impl.loop.get());
      continue;
    }
    // signal() from the stream or core events wakes this wait. A non-zero result means the
    // deadline passed.
    if (pw_thread_loop_timed_wait_full(impl.loop.get(), &deadline) != 0) return false;
  }
}

}  // namespace vornix_host::pipewire
