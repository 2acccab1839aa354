#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "vornix/base/channel.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/host/property_listeners.hpp"
#include "vornix/host/pulse.hpp"
#include "vornix/host/realtime.hpp"

namespace vornix_host::pulse {

namespace {

// Sources and sinks have separate index spaces on the server; their object ids keep them apart.
// The ids also carry the connection they were learnt on: a server that comes back numbers its
// objects afresh, and an id of the old server must not name whatever now has its index.
constexpr ObjectId kKindMask = 0xF0000000;
constexpr ObjectId kSourceBase = 0x10000000;
constexpr ObjectId kSinkBase = 0x20000000;
constexpr int kConnectionShift = 20;
constexpr ObjectId kConnectionMask = 0x0FF00000;
constexpr ObjectId kIndexMask = 0x000FFFFF;

enum class Kind { Source, Sink, Other };

Kind kind_of(ObjectId id) {
  if ((id & kKindMask) == kSourceBase) return Kind::Source;
  if ((id & kKindMask) == kSinkBase) return Kind::Sink;
  return Kind::Other;
}

std::uint32_t index_of(ObjectId id) {
  return id & kIndexMask;
}
std::uint32_t connection_of(ObjectId id) {
  return (id & kConnectionMask) >> kConnectionShift;
}
ObjectId make_id(ObjectId kind_base, std::uint32_t connection, std::uint32_t index) {
  return kind_base | ((connection << kConnectionShift) & kConnectionMask) | (index & kIndexMask);
}

struct DeviceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool is_monitor = false;
};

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

// The format a source is offered in. The server converts on the fly, so sources of formats the
// engine cannot take are offered as f32.
SampleFormat offered_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
      return SampleFormat::I32;
    default:
      return SampleFormat::F32;
  }
}

constexpr BufferSizeRange kFragmentRange{kMinFragmentFrames, kMaxFragmentFrames};
constexpr std::uint32_t kMinPlaybackMs = 20;

InputError error_of(InputOperation operation, InputErrorKind kind, std::string detail = {}) {
  return InputError{operation, kind, std::move(detail)};
}

struct LoopDeleter {
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};
struct ContextDeleter {
  void operator()(pa_context* context) const { pa_context_unref(context); }
};

}  // namespace

struct IoProcEntry {
  PulseAudioSystem::Impl* impl = nullptr;
  ObjectId device = kUnknownObject;
  IoProc proc = nullptr;
  void* client_data = nullptr;
  pa_stream* stream = nullptr;
  std::uint32_t channels = 0;
  std::uint32_t cycle_frames = 0;
  bool running = false;
  double sample_time = 0.0;
};

struct InputCore {
  PulseAudioSystem::Impl* impl = nullptr;
  pa_stream* stream = nullptr;
  DeviceHandle device;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t rate = 0;
  DataCallback on_data;
  ErrorCallback on_error;
  bool reported = false;
  std::uint64_t frames_read = 0;
};

struct PulseAudioSystem::Impl {
  PulseAudioSystem* owner = nullptr;
  std::optional<std::string> server;
  std::unique_ptr<pa_threaded_mainloop, LoopDeleter> loop;
  std::unique_ptr<pa_context, ContextDeleter> context;
  // Counts the connections made; the low bits go into object ids.
  std::uint32_t connection = 0;
  bool context_was_ready = false;
  bool subscribed = false;
  // Connections that ended: streams made on them may still exist and point into them.
  std::vector<std::unique_ptr<pa_context, ContextDeleter>> retired;

  // Loop-locked state.
  std::map<IoProcId, std::unique_ptr<IoProcEntry>> io_procs;
  IoProcId next_proc = 1;
  std::map<ObjectId, std::uint32_t> io_frames;
  std::vector<InputCore*> inputs;

  // Listeners and their notification thread.
  PropertyListeners listeners;
  std::optional<vornix_base::Sender<ObjectId>> notify;
  std::thread notifier;

  std::mutex activity_mutex;
  ActivityToken next_activity = 1;

  // --- Loop helpers (call with the loop lock held) ---

  void signal() { pa_threaded_mainloop_signal(loop.get(), 0); }

  // Waits for `operation` to finish; false when it could not start.
  bool wait(pa_operation* operation) {
    if (operation == nullptr) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      pa_threaded_mainloop_wait(loop.get());
    }
    pa_operation_unref(operation);
    return true;
  }

  bool connected() {
    return context && pa_context_get_state(context.get()) == PA_CONTEXT_READY;
  }

  // The server's text for the last failure.
  std::string error_text() const {
    return context ? pa_strerror(pa_context_errno(context.get())) : "no connection to the server";
  }

  ObjectId source_id(std::uint32_t index) const { return make_id(kSourceBase, connection, index); }
  ObjectId sink_id(std::uint32_t index) const { return make_id(kSinkBase, connection, index); }
  // Whether `id` was learnt on the current connection.
  bool current(ObjectId id) const {
    return connection_of(id) == (connection & (kConnectionMask >> kConnectionShift));
  }

  // Starts a new connection in place of the current one, which has failed or ended.
  void begin_connection() {
    if (context) {
      pa_context_set_state_callback(context.get(), nullptr, nullptr);
      pa_context_set_subscribe_callback(context.get(), nullptr, nullptr);
      if (context_was_ready) retired.push_back(std::move(context));
    }
    context.reset(pa_context_new(pa_threaded_mainloop_get_api(loop.get()), "Vornix"));
    ++connection;
    context_was_ready = false;
    subscribed = false;
    if (!context) return;
    pa_context_set_state_callback(context.get(), on_context_state, this);
    pa_context_connect(context.get(), server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                       nullptr);
  }

  // The server's sink and source events reach `on_event` from here on.
  void subscribe() {
    subscribed = true;
    pa_context_set_subscribe_callback(context.get(), on_event, this);
    auto on_subscribed = [](pa_context*, int, void* user) { static_cast<Impl*>(user)->signal(); };
    wait(pa_context_subscribe(
        context.get(),
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
        on_subscribed, this));
  }

  // A server that went away (a crash, an update, a restart of the user's sound service) is
  // reached again as soon as one answers: every call from outside starts here, and a dead
  // connection is replaced by one new attempt. False while no server answers.
  bool ensure_connected() {
    if (!context) begin_connection();
    bool attempted = false;
    for (;;) {
      const pa_context_state_t state =
          context ? pa_context_get_state(context.get()) : PA_CONTEXT_FAILED;
      if (state == PA_CONTEXT_READY) {
        context_was_ready = true;
        if (!subscribed) subscribe();
        return connected();
      }
      if (PA_CONTEXT_IS_GOOD(state)) {
        // Still connecting, on this call's attempt or another caller's.
        pa_threaded_mainloop_wait(loop.get());
        continue;
      }
      if (attempted) return false;
      attempted = true;
      begin_connection();
    }
  }

  template <class Info>
  static void copy_info(const Info* info, DeviceInfo& out) {
    out.index = info->index;
    out.name = info->name ? info->name : "";
    out.description = info->description ? info->description : "";
    out.spec = info->sample_spec;
    out.map = info->channel_map;
  }

  struct ListQuery {
    Impl* impl;
    std::vector<DeviceInfo> found;
  };

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* query = static_cast<ListQuery*>(user);
    if (eol == 0 && info != nullptr) {
      DeviceInfo device;
      copy_info(info, device);
      device.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      query->found.push_back(std::move(device));
    }
    if (eol != 0) query->impl->signal();
  }

  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* query = static_cast<ListQuery*>(user);
    if (eol == 0 && info != nullptr) {
      DeviceInfo device;
      copy_info(info, device);
      query->found.push_back(std::move(device));
    }
    if (eol != 0) query->impl->signal();
  }

  std::optional<std::vector<DeviceInfo>> list(Kind kind) {
    ListQuery query{this, {}};
    if (!connected()) return std::nullopt;
    pa_operation* operation =
        kind == Kind::Source ? pa_context_get_source_info_list(context.get(), on_source, &query)
                             : pa_context_get_sink_info_list(context.get(), on_sink, &query);
    if (!wait(operation)) return std::nullopt;
    return std::move(query.found);
  }

  // The device an id names now, or none when it is gone (or the server cannot be asked).
  std::optional<DeviceInfo> lookup(ObjectId id) {
    const Kind kind = kind_of(id);
    if (kind == Kind::Other || !current(id) || !connected()) return std::nullopt;
    ListQuery query{this, {}};
    pa_operation* operation =
        kind == Kind::Source
            ? pa_context_get_source_info_by_index(context.get(), index_of(id), on_source, &query)
            : pa_context_get_sink_info_by_index(context.get(), index_of(id), on_sink, &query);
    if (!wait(operation) || query.found.empty()) return std::nullopt;
    return std::move(query.found.front());
  }

  std::optional<DeviceInfo> sink_by_name(const char* name) {
    if (!connected()) return std::nullopt;
    ListQuery query{this, {}};
    if (!wait(pa_context_get_sink_info_by_name(context.get(), name, on_sink, &query)) ||
        query.found.empty()) {
      return std::nullopt;
    }
    return std::move(query.found.front());
  }

  std::optional<std::string> default_source_name() {
    struct Query {
      Impl* impl;
      std::optional<std::string> name;
    } query{this, std::nullopt};
    auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
      auto* query = static_cast<Query*>(user);
      if (info != nullptr && info->default_source_name != nullptr) {
        query->name = info->default_source_name;
      }
      query->impl->signal();
    };
    if (!connected() || !wait(pa_context_get_server_info(context.get(), on_server, &query))) {
      return std::nullopt;
    }
    return query.name;
  }

  std::optional<DeviceInfo> source_by_name(const std::string& name) {
    if (!connected()) return std::nullopt;
    ListQuery query{this, {}};
    if (!wait(pa_context_get_source_info_by_name(context.get(), name.c_str(), on_source, &query)) ||
        query.found.empty()) {
      return std::nullopt;
    }
    return std::move(query.found.front());
  }

  // A null sink that nobody plays into sleeps in blocks of up to two seconds and only then
  // notices a new stream's latency. Suspending and resuming an idle sink restarts its clock, so
  // that the first cycles are asked for at once; nobody plays into it, so nobody loses sound.
  void restart_idle_sink(ObjectId device) {
    struct Query {
      Impl* impl;
      std::optional<pa_sink_state_t> state;
    } query{this, std::nullopt};
    auto on_sink_state = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
      auto* query = static_cast<Query*>(user);
      if (eol == 0 && info != nullptr) query->state = info->state;
      if (eol != 0) query->impl->signal();
    };
    if (!wait(pa_context_get_sink_info_by_index(context.get(), index_of(device), on_sink_state,
                                                &query)) ||
        query.state != PA_SINK_IDLE) {
      return;
    }
    auto on_done = [](pa_context*, int, void* user) { static_cast<Impl*>(user)->signal(); };
    wait(pa_context_suspend_sink_by_index(context.get(), index_of(device), 1, on_done, this));
    wait(pa_context_suspend_sink_by_index(context.get(), index_of(device), 0, on_done, this));
  }

  // --- Events ---

  // The connection's end means every device is gone for this connection: is-alive listeners
  // hear of it and every input stream reports its device unavailable.
  static void on_context_state(pa_context* context, void* user) {
    auto* impl = static_cast<Impl*>(user);
    const pa_context_state_t state = pa_context_get_state(context);
    if (context == impl->context.get() &&
        (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && impl->context_was_ready) {
      if (impl->notify) impl->notify->send(kUnknownObject);
      for (InputCore* input : impl->inputs) report_gone(*input);
    }
    impl->signal();
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                       void* user) {
    auto* impl = static_cast<Impl*>(user);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
      if (impl->notify) impl->notify->send(impl->sink_id(index));
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      const ObjectId id = impl->source_id(index);
      if (impl->notify) impl->notify->send(id);
      for (InputCore* input : impl->inputs) {
        if (input->device.device == id && !input->device.is_default) report_gone(*input);
      }
    }
  }

  static void report_gone(InputCore& input) {
    if (input.reported) return;
    input.reported = true;
    input.on_error(error_of(InputOperation::Stream, InputErrorKind::DeviceNotAvailable));
  }

  void run_notifier(vornix_base::Receiver<ObjectId> events) {
    // The unknown object stands for all of them: the connection was lost.
    while (auto id = events.recv()) listeners.notify(*owner, *id, selector::kIsAlive);
  }

  // --- Playback streams of IO procedures ---

  static void on_playback_state(pa_stream*, void* user) {
    static_cast<IoProcEntry*>(user)->impl->signal();
  }

  // Runs the IO procedure once per cycle of `cycle_frames` frames over the requested bytes; a
  // request smaller than a cycle gets one short cycle, so the stream never stalls.
  static void on_playback_write(pa_stream* stream, std::size_t requested, void* user) {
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

  // --- Input streams ---

  static void on_record_state(pa_stream* stream, void* user) {
    auto* input = static_cast<InputCore*>(user);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED) report_gone(*input);
    input->impl->signal();
  }

  static void on_record_read(pa_stream* stream, std::size_t, void* user) {
    auto* input = static_cast<InputCore*>(user);
    const std::size_t bytes_per_sample = sample_bytes(input->format);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
      // A hole (no data) is skipped; the next fragment continues the stream.
      if (data != nullptr) {
        const InputTiming timing{
            input->rate == 0 ? 0.0 : static_cast<double>(input->frames_read) / input->rate};
        input->on_data(InputData{data, size / bytes_per_sample, input->format}, timing);
      }
      input->frames_read += size / bytes_per_sample;
      pa_stream_drop(stream);
    }
  }
};

namespace {

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

template <class T>
Status write_value(std::uint32_t* data_size, void* data, T value) {
  if (data_size == nullptr || data == nullptr || *data_size != sizeof(T)) {
    return status::kBadPropertySize;
  }
  std::memcpy(data, &value, sizeof(T));
  return status::kOk;
}

class PulseInputStream final : public InputStream {
 public:
  explicit PulseInputStream(std::unique_ptr<InputCore> core) : core_(std::move(core)) {}

  ~PulseInputStream() override {
    PulseAudioSystem::Impl* impl = core_->impl;
    LoopLock lock(impl->loop.get());
    std::erase(impl->inputs, core_.get());
    pa_stream_set_state_callback(core_->stream, nullptr, nullptr);
    pa_stream_set_read_callback(core_->stream, nullptr, nullptr);
    pa_stream_disconnect(core_->stream);
    pa_stream_unref(core_->stream);
  }

  std::expected<void, InputError> play() override {
    PulseAudioSystem::Impl* impl = core_->impl;
    LoopLock lock(impl->loop.get());
    if (pa_stream_get_state(core_->stream) != PA_STREAM_READY) {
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
    if (!impl->wait(pa_stream_cork(core_->stream, 0, on_done, &result)) || !result.success) {
      return std::unexpected(error_of(InputOperation::PlayStream, InputErrorKind::BackendSpecific,
                                      impl->error_text()));
    }
    return {};
  }

 private:
  std::unique_ptr<InputCore> core_;
};

}  // namespace

// --- Connection
// -----------------------------------------------------------------------------------

std::expected<std::unique_ptr<PulseAudioSystem>, std::string> PulseAudioSystem::connect(
    std::optional<std::string> server) {
  auto impl = std::make_unique<Impl>();
  impl->server = std::move(server);
  impl->loop.reset(pa_threaded_mainloop_new());
  if (!impl->loop) return std::unexpected(std::string("cannot create the PulseAudio loop"));
  if (pa_threaded_mainloop_start(impl->loop.get()) < 0) {
    return std::unexpected(std::string("cannot start the PulseAudio loop"));
  }
  // The loop thread runs capture and the virtual device's IO procedure: on a busy machine it must
  // not wait behind ordinary work, or the audio breaks up. A refusal leaves it as it is.
  pa_threaded_mainloop_once_unlocked(
      impl->loop.get(),
      [](pa_threaded_mainloop*, void*) { (void)make_current_thread_realtime(kAudioIoPriority); },
      nullptr);
  std::string failure;
  {
    LoopLock lock(impl->loop.get());
    if (!impl->ensure_connected()) {
      failure = impl->context ? impl->error_text()
                              : "cannot create the PulseAudio context";
      if (impl->context) {
        pa_context_set_state_callback(impl->context.get(), nullptr, nullptr);
        pa_context_disconnect(impl->context.get());
      }
    }
  }
  if (!failure.empty()) {
    pa_threaded_mainloop_stop(impl->loop.get());
    return std::unexpected(failure);
  }
  auto system = std::unique_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(impl)));
  Impl* raw = system->impl_.get();
  raw->owner = system.get();
  auto [sender, receiver] = vornix_base::channel<ObjectId>();
  {
    LoopLock lock(raw->loop.get());
    raw->notify.emplace(std::move(sender));
  }
  auto notifier = vornix_base::spawn_named(
      "pulse notify",
      [raw, receiver = std::move(receiver)]() mutable { raw->run_notifier(std::move(receiver)); });
  if (!notifier) return std::unexpected(notifier.error());
  raw->notifier = std::move(*notifier);
  return system;
}

PulseAudioSystem::PulseAudioSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseAudioSystem::~PulseAudioSystem() {
  {
    LoopLock lock(impl_->loop.get());
    for (auto& [id, entry] : impl_->io_procs) {
      pa_stream_set_write_callback(entry->stream, nullptr, nullptr);
      pa_stream_set_state_callback(entry->stream, nullptr, nullptr);
      pa_stream_disconnect(entry->stream);
      pa_stream_unref(entry->stream);
    }
    impl_->io_procs.clear();
    if (impl_->context) {
      pa_context_set_state_callback(impl_->context.get(), nullptr, nullptr);
      pa_context_set_subscribe_callback(impl_->context.get(), nullptr, nullptr);
      pa_context_disconnect(impl_->context.get());
    }
    // Whoever waits on a now-cancelled operation (the notifier, inside a listener) wakes up.
    impl_->signal();
    impl_->notify.reset();  // ends the notifier once it has delivered what is queued
  }
  pa_threaded_mainloop_stop(impl_->loop.get());
  if (impl_->notifier.joinable()) impl_->notifier.join();
}

// --- Hardware abstraction
// -------------------------------------------------------------------------

Status PulseAudioSystem::get_property_data(ObjectId object, const PropertyAddress& address,
                                           std::uint32_t qualifier_size, const void* qualifier,
                                           std::uint32_t* data_size, void* data) {
  LoopLock lock(impl_->loop.get());
  const bool connected = impl_->ensure_connected();
  if (object == kSystemObject) {
    switch (address.selector) {
      case selector::kDefaultInputDevice: {
        const auto name = impl_->default_source_name();
        if (!name) return status::kUnspecified;
        const auto source = impl_->source_by_name(*name);
        // A monitor is not an input; the system then has no default input.
        if (!source || source->is_monitor) return status::kUnspecified;
        return write_value(data_size, data, impl_->source_id(source->index));
      }
      case selector::kTranslateUidToDevice: {
        if (qualifier_size != sizeof(const char*) || qualifier == nullptr) {
          return status::kBadPropertySize;
        }
        const char* uid = *static_cast<const char* const*>(qualifier);
        if (uid == nullptr) return status::kBadPropertySize;
        const auto sink = impl_->sink_by_name(uid);
        return write_value(data_size, data, sink ? impl_->sink_id(sink->index) : kUnknownObject);
      }
      default:
        return status::kUnknownProperty;
    }
  }
  if (kind_of(object) == Kind::Other) return status::kBadObject;
  if (!connected) return status::kUnspecified;
  const auto device = impl_->lookup(object);
  switch (address.selector) {
    case selector::kIsAlive:
      return write_value(data_size, data, std::uint32_t{device ? 1u : 0u});
    case selector::kNominalSampleRate:
      if (!device) return status::kBadObject;
      return write_value(data_size, data, static_cast<double>(device->spec.rate));
    case selector::kBufferFrameSize: {
      if (!device) return status::kBadObject;
      auto found = impl_->io_frames.find(object);
      return write_value(data_size, data,
                         found == impl_->io_frames.end() ? kDefaultIoFrames : found->second);
    }
    default:
      return status::kUnknownProperty;
  }
}

Status PulseAudioSystem::set_property_data(ObjectId object, const PropertyAddress& address,
                                           std::uint32_t, const void*, std::uint32_t data_size,
                                           const void* data) {
  if (address.selector != selector::kBufferFrameSize) return status::kUnknownProperty;
  if (kind_of(object) != Kind::Sink) return status::kBadObject;
  if (data_size != sizeof(std::uint32_t) || data == nullptr) return status::kBadPropertySize;
  std::uint32_t frames = 0;
  std::memcpy(&frames, data, sizeof(frames));
  if (frames == 0 || frames > kMaxFragmentFrames) return status::kIllegalOperation;
  LoopLock lock(impl_->loop.get());
  impl_->ensure_connected();
  if (!impl_->lookup(object)) return status::kBadObject;
  impl_->io_frames[object] = frames;
  return status::kOk;
}

Status PulseAudioSystem::add_property_listener(ObjectId object, const PropertyAddress& address,
                                               PropertyListenerProc listener, void* client_data) {
  if (kind_of(object) == Kind::Other) return status::kBadObject;
  return impl_->listeners.add(object, address.selector, listener, client_data);
}

Status PulseAudioSystem::remove_property_listener(ObjectId object, const PropertyAddress& address,
                                                  PropertyListenerProc listener,
                                                  void* client_data) {
  return impl_->listeners.remove(object, address.selector, listener, client_data);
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

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sink->spec.rate, sink->spec.channels};
  pa_stream* stream = pa_stream_new(impl_->context.get(), "Vornix output", &spec, &sink->map);
  if (stream == nullptr) return status::kUnspecified;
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
    return status::kUnspecified;
  }
  pa_stream_state_t state;
  while ((state = pa_stream_get_state(stream)) == PA_STREAM_CREATING) {
    pa_threaded_mainloop_wait(impl_->loop.get());
  }
  if (state != PA_STREAM_READY) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return status::kBadDevice;
  }
  entry->stream = stream;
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
  impl_->io_procs.erase(found);
  return status::kOk;
}

// --- Input library
// --------------------------------------------------------------------------------

std::expected<std::vector<ObjectId>, InputError> PulseAudioSystem::devices() {
  LoopLock lock(impl_->loop.get());
  impl_->ensure_connected();
  auto sources = impl_->list(Kind::Source);
  auto sinks = impl_->list(Kind::Sink);
  if (!sources || !sinks) {
    return std::unexpected(error_of(InputOperation::Devices, InputErrorKind::BackendSpecific,
                                    impl_->error_text()));
  }
  std::vector<ObjectId> ids;
  for (const DeviceInfo& source : *sources) {
    if (!source.is_monitor) ids.push_back(impl_->source_id(source.index));
  }
  for (const DeviceInfo& sink : *sinks) ids.push_back(impl_->sink_id(sink.index));
  return ids;
}

std::expected<std::vector<SupportedInputConfig>, InputError>
PulseAudioSystem::supported_input_configs(ObjectId device) {
  LoopLock lock(impl_->loop.get());
  impl_->ensure_connected();
  const auto info = impl_->lookup(device);
  if (!info) {
    return std::unexpected(error_of(InputOperation::Devices, InputErrorKind::DeviceNotAvailable));
  }
  if (kind_of(device) != Kind::Source) return std::vector<SupportedInputConfig>{};
  return std::vector<SupportedInputConfig>{
      SupportedInputConfig{info->spec.channels, info->spec.rate, info->spec.rate,
                           offered_format(info->spec.format), kFragmentRange}};
}

std::expected<std::string, InputError> PulseAudioSystem::device_name(ObjectId device) {
  LoopLock lock(impl_->loop.get());
  impl_->ensure_connected();
  const auto info = impl_->lookup(device);
  if (!info) {
    return std::unexpected(error_of(InputOperation::Devices, InputErrorKind::DeviceNotAvailable));
  }
  return info->description.empty() ? info->name : info->description;
}

std::expected<InputConfig, InputError> PulseAudioSystem::default_input_config(ObjectId device) {
  LoopLock lock(impl_->loop.get());
  impl_->ensure_connected();
  const auto info = impl_->lookup(device);
  if (!info) {
    return std::unexpected(
        error_of(InputOperation::InputConfig, InputErrorKind::DeviceNotAvailable));
  }
  if (kind_of(device) != Kind::Source) {
    return std::unexpected(
        error_of(InputOperation::InputConfig, InputErrorKind::StreamTypeNotSupported));
  }
  return InputConfig{info->spec.rate, info->spec.channels, offered_format(info->spec.format),
                     kFragmentRange};
}

std::expected<std::unique_ptr<InputStream>, InputError> PulseAudioSystem::build_input_stream(
    DeviceHandle device, const StreamConfig& config, SampleFormat format, DataCallback on_data,
    ErrorCallback on_error) {
  auto refuse = [](InputErrorKind kind, std::string detail = {}) {
    return std::unexpected(error_of(InputOperation::BuildStream, kind, std::move(detail)));
  };
  const auto pulse_sample = pulse_format(format);
  if (!pulse_sample) return refuse(InputErrorKind::StreamConfigNotSupported);
  const pa_sample_spec spec{
      *pulse_sample, config.sample_rate,
      static_cast<std::uint8_t>(std::min<std::uint16_t>(config.channels, 255))};
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    return refuse(InputErrorKind::StreamConfigNotSupported);
  }
  if (config.buffer_frames &&
      (*config.buffer_frames < kMinFragmentFrames || *config.buffer_frames > kMaxFragmentFrames)) {
    return refuse(InputErrorKind::StreamConfigNotSupported);
  }
  if (kind_of(device.device) != Kind::Source) return refuse(InputErrorKind::DeviceNotAvailable);

  LoopLock lock(impl_->loop.get());
  impl_->ensure_connected();
  const auto source = impl_->lookup(device.device);
  if (!source) return refuse(InputErrorKind::DeviceNotAvailable);

  auto core = std::make_unique<InputCore>();
  core->impl = impl_.get();
  core->device = device;
  core->format = format;
  core->rate = config.sample_rate;
  core->on_data = std::move(on_data);
  core->on_error = std::move(on_error);
  core->stream = pa_stream_new(impl_->context.get(), "Vornix capture", &spec, nullptr);
  if (core->stream == nullptr) {
    return refuse(InputErrorKind::BackendSpecific,
                  impl_->error_text());
  }
  const std::uint32_t fragment =
      config.buffer_frames
          ? static_cast<std::uint32_t>(*config.buffer_frames * pa_frame_size(&spec))
          : static_cast<std::uint32_t>(-1);
  const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            fragment};
  pa_stream_set_state_callback(core->stream, Impl::on_record_state, core.get());
  pa_stream_set_read_callback(core->stream, Impl::on_record_read, core.get());
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  auto discard = [&core] {
    pa_stream_set_state_callback(core->stream, nullptr, nullptr);
    pa_stream_set_read_callback(core->stream, nullptr, nullptr);
    pa_stream_disconnect(core->stream);
    pa_stream_unref(core->stream);
  };
  if (pa_stream_connect_record(core->stream, source->name.c_str(), &attr, flags) < 0) {
    discard();
    return refuse(InputErrorKind::BackendSpecific,
                  impl_->error_text());
  }
  pa_stream_state_t state;
  while ((state = pa_stream_get_state(core->stream)) == PA_STREAM_CREATING) {
    pa_threaded_mainloop_wait(impl_->loop.get());
  }
  if (state != PA_STREAM_READY) {
    const bool gone = !impl_->lookup(device.device);
    const std::string text = impl_->error_text();
    discard();
    return gone ? refuse(InputErrorKind::DeviceNotAvailable)
                : refuse(InputErrorKind::BackendSpecific, text);
  }
  impl_->inputs.push_back(core.get());
  return std::make_unique<PulseInputStream>(std::move(core));
}

// --- Permission and activities
// ----------------------------------------------------------------------

bool PulseAudioSystem::capture_media_available() {
  return true;
}

int PulseAudioSystem::capture_authorization_status() {
  return permission::kAuthorized;
}

void PulseAudioSystem::request_capture_access(PermissionHandler handler) {
  handler(true);
}

ActivityToken PulseAudioSystem::begin_activity(std::uint64_t, std::string_view) {
  std::lock_guard hold(impl_->activity_mutex);
  return impl_->next_activity++;
}

void PulseAudioSystem::end_activity(ActivityToken) {}

}  // namespace vornix_host::pulse
