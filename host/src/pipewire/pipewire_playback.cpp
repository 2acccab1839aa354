// The virtual device's side: an IO procedure is an output stream linked to the sink node, whose
// process callback runs the procedure once per graph cycle on the data thread; starting and
// stopping activate and deactivate it.

#include <algorithm>
#include <array>

#include "pipewire_impl.hpp"

namespace vornix_host::pipewire {

namespace {

constexpr pw_stream_events kPlaybackEvents = stream_events(
    PipeWireAudioSystem::Impl::on_playback_state, PipeWireAudioSystem::Impl::on_playback_process);

IoProcEntry* find_entry(PipeWireAudioSystem::Impl& impl, ObjectId device, IoProcId proc_id) {
  auto found = impl.io_procs.find(proc_id);
  if (found == impl.io_procs.end() || found->second->device != device) return nullptr;
  return found->second.get();
}

}  // namespace

void PipeWireAudioSystem::Impl::on_playback_state(void* user, pw_stream_state, pw_stream_state,
                                                  const char*) {
  static_cast<IoProcEntry*>(user)->impl->signal();
}

void PipeWireAudioSystem::Impl::on_playback_process(void* user) {
  auto* entry = static_cast<IoProcEntry*>(user);
  pw_buffer* buffer = pw_stream_dequeue_buffer(entry->stream);
  if (buffer == nullptr) return;
  spa_data& data = buffer->buffer->datas[0];
  if (data.data == nullptr) {
    pw_stream_queue_buffer(entry->stream, buffer);
    return;
  }
  // The graph says how much this cycle consumes; a cycle that does not say (the first ones may
  // not) gets the cycle asked for, never the whole buffer, which would run far ahead of the graph.
  const std::uint32_t stride = entry->channels * sizeof(float);
  const auto wanted = buffer->requested != 0 ? buffer->requested : entry->cycle_frames;
  const std::uint32_t frames =
      std::min<std::uint32_t>(data.maxsize / stride, static_cast<std::uint32_t>(wanted));
  const std::uint32_t bytes = frames * stride;
  std::memset(data.data, 0, bytes);
  if (entry->running) {
    AudioBuffer output{entry->channels, bytes, data.data};
    AudioBufferList list{1, &output};
    const TimeStamp now{entry->sample_time, 0};
    entry->proc(entry->device, &now, nullptr, &now, &list, &now, entry->client_data);
    entry->sample_time += frames;
  }
  data.chunk->offset = 0;
  data.chunk->stride = static_cast<std::int32_t>(stride);
  data.chunk->size = bytes;
  pw_stream_queue_buffer(entry->stream, buffer);
}

Status PipeWireAudioSystem::create_io_proc_id(ObjectId device, IoProc proc, void* client_data,
                                              IoProcId* proc_id) {
  if (proc == nullptr || proc_id == nullptr) return status::kIllegalOperation;
  LoopLock lock(impl_->loop.get());
  if (!impl_->refresh()) return status::kBadObject;
  const NodeInfo* sink = impl_->lookup(device);
  if (sink == nullptr || sink->kind != NodeKind::Sink) return status::kBadObject;

  auto entry = std::make_unique<IoProcEntry>();
  entry->impl = impl_.get();
  entry->device = device;
  entry->proc = proc;
  entry->client_data = client_data;
  entry->channels = sink->channels.value_or(2);
  entry->connection = impl_->connection.get();
  auto frames = impl_->io_frames.find(device);
  entry->cycle_frames = frames == impl_->io_frames.end() ? kDefaultIoFrames : frames->second;
  const std::uint32_t rate = impl_->rate_of(*sink);
  // Shorter cycles cost the program and the daemon a quarter more processor time and, measured on
  // the stand-in microphone, gained no delay: a graph of 128-frame cycles wakes every client of it
  // 375 times a second.
  entry->cycle_frames = std::max(entry->cycle_frames, rate / kMinIoCyclesPerSecond);

  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                        PW_KEY_NODE_NAME, "vornix.output", PW_KEY_NODE_DESCRIPTION, "Vornix output",
                        PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  pw_properties_set(props, PW_KEY_TARGET_OBJECT,
                    sink->serial.empty() ? sink->name.c_str() : sink->serial.c_str());
  pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", entry->cycle_frames, rate);
  Connection& made_on = *impl_->connection;
  pw_stream* stream = pw_stream_new(made_on.core, "Vornix output", props);
  if (stream == nullptr) return status::kUnspecified;
  ++made_on.streams;
  entry->stream = stream;
  pw_stream_add_listener(stream, &entry->listener, &kPlaybackEvents, entry.get());
  std::array<std::uint8_t, 1024> storage{};
  const spa_pod* params[] = {
      audio_format_pod(storage, SPA_AUDIO_FORMAT_F32_LE, rate, entry->channels)};
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
      PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_INACTIVE);
  if (pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0 ||
      !wait_until_connected(*impl_, stream, made_on)) {
    spa_hook_remove(&entry->listener);
    pw_stream_destroy(stream);
    impl_->stream_gone(made_on);
    return status::kBadDevice;
  }
  const IoProcId id = impl_->next_proc++;
  impl_->io_procs.emplace(id, std::move(entry));
  *proc_id = id;
  return status::kOk;
}

Status PipeWireAudioSystem::device_start(ObjectId device, IoProcId proc_id) {
  LoopLock lock(impl_->loop.get());
  IoProcEntry* entry = find_entry(*impl_, device, proc_id);
  if (entry == nullptr) return status::kIllegalOperation;
  const pw_stream_state state = pw_stream_get_state(entry->stream, nullptr);
  if (state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING) {
    return status::kBadDevice;
  }
  impl_->on_data_thread([entry] { entry->running = true; });
  if (pw_stream_set_active(entry->stream, true) < 0) {
    impl_->on_data_thread([entry] { entry->running = false; });
    return status::kUnspecified;
  }
  return status::kOk;
}

Status PipeWireAudioSystem::device_stop(ObjectId device, IoProcId proc_id) {
  LoopLock lock(impl_->loop.get());
  IoProcEntry* entry = find_entry(*impl_, device, proc_id);
  if (entry == nullptr) return status::kIllegalOperation;
  // Once the data thread has taken this, a cycle in progress has ended and the next ones play
  // silence until the deactivation takes hold.
  impl_->on_data_thread([entry] { entry->running = false; });
  pw_stream_set_active(entry->stream, false);
  return status::kOk;
}

Status PipeWireAudioSystem::destroy_io_proc_id(ObjectId device, IoProcId proc_id) {
  LoopLock lock(impl_->loop.get());
  IoProcEntry* entry = find_entry(*impl_, device, proc_id);
  if (entry == nullptr) return status::kIllegalOperation;
  spa_hook_remove(&entry->listener);
  pw_stream_destroy(entry->stream);
  Connection& made_on = *entry->connection;
  impl_->io_procs.erase(proc_id);
  impl_->stream_gone(made_on);
  return status::kOk;
}

}  // namespace vornix_host::pipewire
