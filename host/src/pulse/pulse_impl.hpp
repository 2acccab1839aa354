#pragma once

// The PulseAudio backend's inner parts, shared by its files: the connection, its queries and the
// server's events (pulse_connection.cpp), the audio system's calls (pulse_audio_system.cpp), the
// virtual device's playback side (pulse_playback.cpp) and capture (pulse_capture.cpp). Everything
// marked "loop lock" runs with libpulse's loop locked.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../backend_state.hpp"
#include "../input_core.hpp"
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

struct LoopDeleter {
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};
struct ContextDeleter {
  void operator()(pa_context* context) const { pa_context_unref(context); }
};

struct IoProcEntry : IoProcEntryOf<PulseAudioSystem::Impl, pa_stream> {
  const pa_context* context = nullptr;  // the one the stream was made on
};

struct InputCore : InputCoreOf<PulseAudioSystem::Impl, pa_stream> {
  const pa_context* context = nullptr;  // the one the stream was made on
};

// The input stream's own parts (pulse_capture.cpp), with the loop lock held.
std::expected<void, InputError> play_stream(InputCore& core);
void close_stream(InputCore& core);

struct PulseAudioSystem::Impl : BackendState<IoProcEntry, InputCore, ObjectId> {
  PulseAudioSystem* owner = nullptr;
  std::optional<std::string> server;
  std::unique_ptr<pa_threaded_mainloop, LoopDeleter> loop;
  std::unique_ptr<pa_context, ContextDeleter> context;
  // Counts the connections made; the low bits go into object ids.
  std::uint32_t connection = 0;
  bool context_was_ready = false;
  bool subscribed = false;
  // Connections that ended while streams made on them still exist: a stream's memory blocks come
  // from its context's pool (a shared-memory mapping with its descriptor), so the context is
  // released only after the last of them.
  std::vector<std::unique_ptr<pa_context, ContextDeleter>> retired;
  // The streams made on each context and not released yet, counted from the moment they are
  // made: also while their maker waits (loop unlocked) for the server to take them, when another
  // caller may find the connection ended and retire it.
  std::map<const pa_context*, std::uint32_t> streams;
  // Whether the last wait for the server ran out of time (the server is frozen).
  bool missed_answer = false;
  // Run, with the loop unlocked, when a stream being made first waits for the server.
  std::function<void()> stream_waits;

  // --- Loop helpers (call with the loop lock held; pulse_connection.cpp) ---

  void signal();
  // Completion callback of an operation that only succeeds or fails; `impl` is this object.
  static void on_done(pa_context*, int success, void* impl);
  // Waits for `operation` to finish; false when it could not start or the server did not answer
  // within the deadline, which ends the connection.
  bool wait(pa_operation* operation);
  // Waits until `done()` holds or `deadline` passes; whether it holds.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::steady_clock::time_point deadline);
  // Counts a stream made on the current context, or releases one made on `made_on`.
  void stream_made() { ++streams[context.get()]; }
  void stream_gone(const pa_context* made_on) {
    if (auto found = streams.find(made_on); found != streams.end() && --found->second == 0) {
      streams.erase(found);
    }
    release_retired();
  }
  // Waits, within the deadline, for a stream made on `made_on` to leave its creating state; its
  // state then, failed where the connection ended meanwhile.
  pa_stream_state_t wait_for_stream(pa_stream* stream, const pa_context* made_on);
  bool connected();
  // The server's text for the last failure.
  std::string error_text() const;

  ObjectId source_id(std::uint32_t index) const { return make_id(kSourceBase, connection, index); }
  ObjectId sink_id(std::uint32_t index) const { return make_id(kSinkBase, connection, index); }
  // Whether `id` was learnt on the current connection.
  bool current(ObjectId id) const {
    return connection_of(id) == (connection & (kConnectionMask >> kConnectionShift));
  }

  // Starts a new connection in place of the current one, which has failed or ended.
  void begin_connection();
  // Releases the retired connections on which no stream is left; called whenever a stream has
  // been destroyed.
  void release_retired();
  // The server's sink and source events reach `on_event` from here on.
  void subscribe();
  // A server that went away (a crash, an update, a restart of the user's sound service) is
  // reached again as soon as one answers: every call from outside starts here, and a dead
  // connection is replaced by one new attempt. False while no server answers.
  bool ensure_connected();

  std::optional<std::vector<DeviceInfo>> list(Kind kind);
  // The device an id names now, or none when it is gone (or the server cannot be asked).
  std::optional<DeviceInfo> lookup(ObjectId id);
  std::optional<DeviceInfo> sink_by_name(const char* name);
  std::optional<DeviceInfo> source_by_name(const std::string& name);
  std::optional<std::string> default_source_name();
  // The name the server gives itself; none when it cannot be asked.
  std::optional<std::string> server_name();
  // The name and cookie of the server; none when it cannot be asked.
  std::optional<PulseAudioSystem::ServerInfo> server_info();
  // Whether the server is PipeWire's PulseAudio server, which names itself so.
  bool server_is_pipewire();
  // Restarts the clock of a sink that idles, so that a new stream's first cycles are asked for at
  // once.
  void restart_idle_sink(ObjectId device);

  // --- Events (pulse_connection.cpp) ---

  // The connection's end means every device is gone for this connection: is-alive listeners
  // hear of it and every input stream reports its device unavailable.
  static void on_context_state(pa_context* context, void* user);
  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                       void* user);
  void run_notifier(vornix_base::Receiver<ObjectId> events);

  // --- Playback streams of IO procedures (pulse_playback.cpp) ---

  static void on_playback_state(pa_stream* stream, void* user);
  // Runs the IO procedure once per cycle of `cycle_frames` frames over the requested bytes; a
  // request smaller than a cycle gets one short cycle, so the stream never stalls.
  static void on_playback_write(pa_stream* stream, std::size_t requested, void* user);

  // --- Input streams (pulse_capture.cpp) ---

  static void on_record_state(pa_stream* stream, void* user);
  static void on_record_read(pa_stream* stream, std::size_t requested, void* user);
};

using LoopLock =
    LoopLockOf<pa_threaded_mainloop, pa_threaded_mainloop_lock, pa_threaded_mainloop_unlock>;

}  // namespace vornix_host::pulse
