#pragma once

// The PulseAudio backend's inner parts, shared by its three files: the connection and its
// queries (pulse_audio_system.cpp), the virtual device's playback side (pulse_playback.cpp) and
// capture (pulse_capture.cpp). Everything marked "loop lock" runs with libpulse's loop locked.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vornix/base/channel.hpp"
#include "vornix/host/property_listeners.hpp"
#include "vornix/host/pulse.hpp"

namespace vornix_host::pulse {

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

inline Kind kind_of(ObjectId id) {
  if ((id & kKindMask) == kSourceBase) return Kind::Source;
  if ((id & kKindMask) == kSinkBase) return Kind::Sink;
  return Kind::Other;
}

inline std::uint32_t index_of(ObjectId id) {
  return id & kIndexMask;
}
inline std::uint32_t connection_of(ObjectId id) {
  return (id & kConnectionMask) >> kConnectionShift;
}
inline ObjectId make_id(ObjectId kind_base, std::uint32_t connection, std::uint32_t index) {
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

inline std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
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
inline SampleFormat offered_format(pa_sample_format_t format) {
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

inline InputError error_of(InputOperation operation, InputErrorKind kind, std::string detail = {}) {
  return InputError{operation, kind, std::move(detail)};
}

struct LoopDeleter {
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};
struct ContextDeleter {
  void operator()(pa_context* context) const { pa_context_unref(context); }
};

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
  std::uint32_t channels = 1;
  DataCallback on_data;
  ErrorCallback on_error;
  bool reported = false;
  std::uint64_t frames_read = 0;  // frames, of `channels` samples each: the stream's clock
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

  bool connected() { return context && pa_context_get_state(context.get()) == PA_CONTEXT_READY; }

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
    wait(pa_context_subscribe(context.get(),
                              static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                  PA_SUBSCRIPTION_MASK_SOURCE),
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

  // Whether the server is PipeWire's PulseAudio server, which names itself so.
  bool server_is_pipewire() {
    struct Query {
      Impl* impl;
      bool pipewire = false;
    } query{this};
    auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
      auto* query = static_cast<Query*>(user);
      query->pipewire = info != nullptr && info->server_name != nullptr &&
                        std::string_view(info->server_name).find("PipeWire") != std::string_view::npos;
      query->impl->signal();
    };
    return connected() && wait(pa_context_get_server_info(context.get(), on_server, &query)) &&
           query.pipewire;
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

  // --- Playback streams of IO procedures (pulse_playback.cpp) ---

  static void on_playback_state(pa_stream* stream, void* user);
  // Runs the IO procedure once per cycle of `cycle_frames` frames over the requested bytes; a
  // request smaller than a cycle gets one short cycle, so the stream never stalls.
  static void on_playback_write(pa_stream* stream, std::size_t requested, void* user);

  // --- Input streams (pulse_capture.cpp) ---

  static void on_record_state(pa_stream* stream, void* user);
  static void on_record_read(pa_stream* stream, std::size_t requested, void* user);
};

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

}  // namespace vornix_host::pulse
