#pragma once

// The PipeWire backend's inner parts, shared by its three files: the connection, its node table
// and queries and the virtual device's creation (pipewire_audio_system.cpp), the virtual
// device's playback side (pipewire_playback.cpp) and capture (pipewire_capture.cpp). Everything
// marked "loop lock" runs with the thread loop's lock held; "data thread" marks what runs on
// PipeWire's real-time data loop.

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../backend_state.hpp"
#include "../input_core.hpp"
#include "vornix/host/pipewire.hpp"

namespace vornix_host::pipewire {

// The first id handed to a node; lower ids stay free for the system object.
constexpr ObjectId kFirstNodeId = 0x100;

enum class NodeKind { Source, Sink };

struct NodeInfo {
  std::uint32_t global = SPA_ID_INVALID;  // the daemon's id, on the connection that saw it
  NodeKind kind = NodeKind::Source;
  // An Audio/Source/Virtual node: fed through its own input ports, by a link someone makes (this
  // backend's virtual microphone is one); other sources feed themselves.
  bool fed_by_link = false;
  std::string name;         // node.name
  std::string description;  // node.description
  std::string serial;       // object.serial, for linking to exactly this node
  std::optional<std::uint32_t> rate;
  std::optional<std::uint32_t> channels;
  SampleFormat format = SampleFormat::F32;
};

// The node's proxy, bound so that its full properties (format, rate, channels) arrive.
struct NodeProxy {
  PipeWireAudioSystem::Impl* impl = nullptr;
  ObjectId id = kUnknownObject;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

// A link between two nodes' ports, by the daemon's ids.
struct LinkInfo {
  std::uint32_t output_node = SPA_ID_INVALID;
  std::uint32_t input_node = SPA_ID_INVALID;
  std::uint32_t output_port = SPA_ID_INVALID;
  std::uint32_t input_port = SPA_ID_INVALID;
};

struct PortInfo {
  std::uint32_t node = SPA_ID_INVALID;  // the daemon's node id
  bool output = false;
};

struct ThreadLoopDeleter {
  void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
};
struct ContextDeleter {
  void operator()(pw_context* context) const { pw_context_destroy(context); }
};

// One connection to the daemon, with the proxies that live on it. A connection that ended stays
// allocated, its socket open, while streams made on it exist: a stream's proxy belongs to its
// core, so the core is disconnected only after the last of them is destroyed. A stream counts
// from the moment it is made, also while its maker waits (loop unlocked) for the daemon to take
// it: another caller that finds the connection ended meanwhile must not free it under that one.
struct Connection {
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_metadata* metadata = nullptr;  // the "default" metadata, once announced
  spa_hook core_listener{};
  spa_hook registry_listener{};
  spa_hook metadata_listener{};
  std::uint32_t metadata_global = SPA_ID_INVALID;
  bool alive = true;
  int done_seq = -1;                    // the last round trip the daemon answered
  std::optional<std::uint32_t> cookie;  // the daemon's, from its core info
  std::uint32_t streams = 0;            // made on it and not destroyed yet
  // Objects created for the virtual device: left to the daemon when the connection ends. Each
  // proxy goes as soon as its object is gone from the daemon.
  std::vector<pw_proxy*> created;
};

// `running` is the data thread's: changed only by invoking on the data loop.
struct IoProcEntry : IoProcEntryOf<PipeWireAudioSystem::Impl, pw_stream> {
  spa_hook listener{};
  Connection* connection = nullptr;  // the one the stream was made on
};

struct InputCore : InputCoreOf<PipeWireAudioSystem::Impl, pw_stream> {
  spa_hook listener{};
  bool streaming = false;
  Connection* connection = nullptr;  // the one the stream was made on
};

// The input stream's own parts (pipewire_capture.cpp), with the loop lock held.
std::expected<void, InputError> play_stream(InputCore& core);
void close_stream(InputCore& core);

// A listener notification: the object and the property that changed.
struct Change {
  ObjectId object = kUnknownObject;
  Selector selector = 0;
};

struct PipeWireAudioSystem::Impl : BackendState<IoProcEntry, InputCore, Change> {
  PipeWireAudioSystem* owner = nullptr;
  std::optional<std::string> remote;
  std::unique_ptr<pw_thread_loop, ThreadLoopDeleter> loop;
  std::unique_ptr<pw_context, ContextDeleter> context;

  // Loop-locked state.
  std::unique_ptr<Connection> connection;
  std::vector<std::unique_ptr<Connection>> retired;
  std::map<ObjectId, NodeInfo> nodes;          // in the order the daemon announced them
  std::map<std::uint32_t, ObjectId> node_ids;  // daemon id → our id, current connection
  std::map<std::uint32_t, PortInfo> ports;     // daemon id → port
  std::map<std::uint32_t, LinkInfo> links;     // daemon id → link
  // Daemon id → node.name of the capture streams (Stream/Input/Audio): a PulseAudio module's
  // remap source records through one of them.
  std::map<std::uint32_t, std::string> capture_streams;
  std::map<ObjectId, std::unique_ptr<NodeProxy>> node_proxies;
  std::uint64_t binds = 0;  // node proxies bound so far
  ObjectId next_node = kFirstNodeId;
  std::optional<std::string> default_source;  // node name, from the metadata
  // The "default" metadata's node names by key: the defaults in force ("default.audio.sink")
  // and those the user chose ("default.configured.audio.sink"), which may be unset.
  std::map<std::string, std::string, std::less<>> defaults;
  std::uint32_t graph_rate = kVirtualDeviceRate;
  // Whether the last round trip went unanswered within the deadline (the daemon is frozen).
  bool missed_answer = false;
  // Run, with the loop unlocked, each time a stream being made waits for the daemon.
  std::function<void()> stream_waits;
  // --- Loop helpers (loop lock) ---

  void signal() { pw_thread_loop_signal(loop.get(), false); }
  bool connected() const { return connection && connection->alive; }

  // Connects when there is no live connection: the daemon may have gone and come back (a crash,
  // an update, a restart of the user's sound service). One attempt per call; false while no
  // daemon answers.
  bool ensure_connected();
  // One round trip: every event the daemon sent before it has been handled. False when the
  // connection ends meanwhile.
  bool sync();
  // Both, until the properties of every node bound meanwhile have arrived: whether the table
  // is the daemon's current one.
  bool refresh() {
    if (!ensure_connected()) return false;
    std::uint64_t before = 0;
    do {
      before = binds;
      if (!sync()) return false;
    } while (binds != before);
    return true;
  }
  void drop_node_proxies();
  // Releases the current connection's proxies and retires its core, which goes as soon as no
  // stream made on it is left.
  void retire_connection();
  // Disconnects the retired connections on which no stream is left; called whenever a stream
  // has been destroyed.
  void release_retired();
  // A stream made on `made_on` has been destroyed.
  void stream_gone(Connection& made_on) {
    --made_on.streams;
    release_retired();
  }
  // The connection ended: every device is gone for it.
  void lose_connection();

  std::optional<std::pair<ObjectId, const NodeInfo*>> node_by_name(std::string_view name,
                                                                   NodeKind kind) const;
  const NodeInfo* lookup(ObjectId id) const {
    auto found = nodes.find(id);
    return found == nodes.end() ? nullptr : &found->second;
  }
  std::uint32_t rate_of(const NodeInfo& node) const { return node.rate.value_or(graph_rate); }

  // Runs `apply` on the data thread and waits for it: the way state reaches the data thread.
  template <class Apply>
  void on_data_thread(Apply apply) {
    auto call = [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* user) -> int {
      (*static_cast<Apply*>(user))();
      return 0;
    };
    pw_data_loop_invoke(pw_context_get_data_loop(context.get()), call, 0, nullptr, 0, true, &apply);
  }

  // Waits until `ready` holds (checked whenever the loop signals) or the ports' deadline passes.
  bool wait_for(const std::function<bool()>& ready);
  bool create_node(const pw_properties* props);
  // Asks the daemon's `factory` for an object of `type` made of `props`, kept in `created` until
  // the object is gone; none when it cannot be asked.
  pw_proxy* create_object(const char* factory, const char* type, std::uint32_t version,
                          const spa_dict* props);
  // Makes what is missing of the virtual device; with the loop locked.
  std::expected<void, std::string> make_virtual_device(const VirtualDeviceShape& shape);

  void post(ObjectId object, Selector selector) {
    if (notify) notify->send(Change{object, selector});
  }
  void run_notifier(vornix_base::Receiver<Change> changes) {
    while (auto change = changes.recv()) {
      listeners.notify(*owner, change->object, change->selector);
    }
  }

  // --- Events (loop thread) ---
  static void on_core_done(void* user, std::uint32_t id, int seq);
  static void on_core_error(void* user, std::uint32_t id, int seq, int res, const char* message);
  static void on_global(void* user, std::uint32_t id, std::uint32_t permissions, const char* type,
                        std::uint32_t version, const spa_dict* props);
  static void on_global_remove(void* user, std::uint32_t id);
  static void on_node_info(void* user, const pw_node_info* info);
  static int on_metadata_property(void* user, std::uint32_t subject, const char* key,
                                  const char* type, const char* value);

  // --- Output streams of IO procedures (pipewire_playback.cpp) ---
  static void on_playback_process(void* user);  // data thread
  static void on_playback_state(void* user, pw_stream_state old, pw_stream_state state,
                                const char* error);

  // --- Input streams (pipewire_capture.cpp) ---
  static void on_capture_process(void* user);  // data thread
  static void on_capture_state(void* user, pw_stream_state old, pw_stream_state state,
                               const char* error);
};

using LoopLock = LoopLockOf<pw_thread_loop, pw_thread_loop_lock, pw_thread_loop_unlock>;

// The event table `Events` of `version`, with the events `fill` sets.
template <class Events, class Fill>
constexpr Events event_table(std::uint32_t version, Fill fill) {
  Events events{};
  events.version = version;
  fill(events);
  return events;
}

// The events of a stream: its state changes (loop thread) and its cycles (data thread).
constexpr pw_stream_events stream_events(void (*state_changed)(void*, pw_stream_state,
                                                               pw_stream_state, const char*),
                                         void (*process)(void*)) {
  return event_table<pw_stream_events>(PW_VERSION_STREAM_EVENTS, [&](pw_stream_events& events) {
    events.state_changed = state_changed;
    events.process = process;
  });
}

// The SPA format of a sample format the streams take; none for the others.
std::optional<spa_audio_format> spa_format(SampleFormat format);

// An audio format pod of `format`, `rate` and `channels` built into `storage`.
const spa_pod* audio_format_pod(std::span<std::uint8_t> storage, spa_audio_format format,
                                std::uint32_t rate, std::uint32_t channels);

// Waits, within the deadline, for a stream made on `made_on` to leave its connecting states;
// whether it got ready (paused or streaming) on a connection that is still the current one.
bool wait_until_connected(PipeWireAudioSystem::Impl& impl, pw_stream* stream,
                          const Connection& made_on);

}  // namespace vornix_host::pipewire
