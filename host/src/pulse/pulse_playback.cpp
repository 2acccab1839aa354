// The virtual device's side: an IO procedure is a playback stream on the sink, whose write
// callback runs the procedure once per IO cycle; starting and stopping cork and uncork it.

#include <algorithm>
#include <cstring>

#include "pulse_impl.hpp"

namespace vornix_host::pulse {
namespace {

constexpr std::uint32_t kMinPlaybackMs = 20;

}  // namespace

void PulseAudioSystem::Impl::on_playback_state(pa_stream*, void* user) {
  static_cast<IoProcEntry*>(user)->impl->signal();
}

void PulseAudioSystem::Impl::on_playback_write(pa_stream* stream, std::size_t requested,
                                               void* user) {
  auto* entry = static_cast<IoProcEntry*>(user);
  const std::size_t frame_bytes = std::size_t{entry->channels} * sizeof(float);
  const std::size_t cycle_bytes = std::size_t{entry->cycle_frames} * frame_bytes;
  bool wrote = false;
  while (requested >= frame_bytes) {
    if (requested < cycle_bytes && wrote) break;
    std::size_t size = std::min(requested, cycle_bytes);
    void* data = nullptr;
    if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) return;
    size -= size % frame_bytes;
    if (size == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    std::memset(data, 0, size);
    if (entry->running) {
      AudioBuffer buffer{entry->channels, static_cast<std::uint32_t>(size), data};
      AudioBufferList list{1, &buffer};
      const TimeStamp now{entry->sample_time, 0};
      entry->proc(entry->device, &now, nullptr, &now, &list, &now, entry->client_data);
      entry->sample_time += static_cast<double>(size / frame_bytes);
    }
    if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    requested -= size;
    wrote = true;
  }
}

Status PulseAudioSystem::create_io_proc_id(ObjectId device, IoProc proc, void* client_data,
                                           IoProcId* proc_id) {
  if (proc == nullptr || proc_id == nullptr) return status::kIllegalOperation;
  if (kind_of(device) != Kind::Sink) return status::kBadObject;
  LoopLock lock(impl_->loop.get());
  impl_->ensure_connected();
  const auto sink = impl_->lookup(device);
  if (!sink) return status::kBadObject;

  auto entry = std::make_unique<IoProcEntry>();
  entry->impl = impl_.get();
  entry->device = device;
  entry->proc = proc;
  entry->client_data = client_data;
  entry->channels = sink->spec.channels;
  auto frames = impl_->io_frames.find(device);
  entry->cycle_frames = frames == impl_->io_frames.end() ? kDefaultIoFrames : frames->second;
  // PipeWire's PulseAudio server hands the microphone on from a thread without real-time
  // priority, in whole graph cycles that do not divide a 10 ms hop, so hops arrive up to tens of
  // milliseconds apart. The playback keeps a reserve of about one IO cycle; a cycle of at least
  // 10 ms lets it bridge those gaps. PulseAudio's own server keeps the short cycle asked for.
  if (impl_->server_is_pipewire()) {
    entry->cycle_frames = std::max(entry->cycle_frames, sink->spec.rate / 100);
  }

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sink->spec.rate, sink->spec.channels};
  pa_stream* stream = pa_stream_new(impl_->context.get(), "Vornix output", &spec, &sink->map);
  if (stream == nullptr) return status::kUnspecified;
  const pa_context* made_on = impl_->context.get();
  impl_->stream_made();
  const std::uint32_t cycle_bytes = entry->cycle_frames * entry->channels * sizeof(float);
  // The server asks for one cycle at a time and keeps at least kMinPlaybackMs queued: a shared
  // server's scheduling does not keep up with a queue of two 128-frame cycles.
  const std::uint32_t queued_cycles = std::max<std::uint32_t>(
      2, (sink->spec.rate * kMinPlaybackMs / 1000 + entry->cycle_frames - 1) / entry->cycle_frames);
  const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), queued_cycles * cycle_bytes,
                            static_cast<std::uint32_t>(-1), cycle_bytes,
                            static_cast<std::uint32_t>(-1)};
  pa_stream_set_state_callback(stream, Impl::on_playback_state, entry.get());
  pa_stream_set_write_callback(stream, Impl::on_playback_write, entry.get());
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(stream, sink->name.c_str(), &attr, flags, nullptr, nullptr) < 0) {
    pa_stream_unref(stream);
    impl_->stream_gone(made_on);
    return status::kUnspecified;
  }
  if (impl_->wait_for_stream(stream, made_on) != PA_STREAM_READY) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    impl_->stream_gone(made_on);
    return status::kBadDevice;
  }
  entry->stream = stream;
  entry->context = made_on;
  const IoProcId id = impl_->next_proc++;
  impl_->io_procs.emplace(id, std::move(entry));
  *proc_id = id;
  return status::kOk;
}

namespace {

Status cork(PulseAudioSystem::Impl& impl, IoProcEntry& entry, bool corked) {
  if (pa_stream_get_state(entry.stream) != PA_STREAM_READY) return status::kBadDevice;
  struct Result {
    PulseAudioSystem::Impl* impl;
    int success = 0;
  } result{&impl};
  auto on_done = [](pa_stream*, int success, void* user) {
    auto* result = static_cast<Result*>(user);
    result->success = success;
    result->impl->signal();
  };
  if (!impl.wait(pa_stream_cork(entry.stream, corked ? 1 : 0, on_done, &result)) ||
      !result.success) {
    return status::kUnspecified;
  }
  return status::kOk;
}

}  // namespace

Status PulseAudioSystem::device_start(ObjectId device, IoProcId proc_id) {
  LoopLock lock(impl_->loop.get());
  auto found = impl_->io_procs.find(proc_id);
  if (found == impl_->io_procs.end() || found->second->device != device) {
    return status::kIllegalOperation;
  }
  IoProcEntry& entry = *found->second;
  impl_->restart_idle_sink(device);
  entry.running = true;
  const Status started = cork(*impl_, entry, false);
  if (started != status::kOk) entry.running = false;
  return started;
}

Status PulseAudioSystem::device_stop(ObjectId device, IoProcId proc_id) {
  LoopLock lock(impl_->loop.get());
  auto found = impl_->io_procs.find(proc_id);
  if (found == impl_->io_procs.end() || found->second->device != device) {
    return status::kIllegalOperation;
  }
  // From here on the write callback (which runs under the loop lock) writes silence.
  found->second->running = false;
  return cork(*impl_, *found->second, true);
}

Status PulseAudioSystem::destroy_io_proc_id(ObjectId device, IoProcId proc_id) {
  LoopLock lock(impl_->loop.get());
  auto found = impl_->io_procs.find(proc_id);
  if (found == impl_->io_procs.end() || found->second->device != device) {
    return status::kIllegalOperation;
  }
  pa_stream* stream = found->second->stream;
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  const pa_context* made_on = found->second->context;
  impl_->io_procs.erase(found);
  impl_->stream_gone(made_on);
  return status::kOk;
}

}  // namespace vornix_host::pulse
