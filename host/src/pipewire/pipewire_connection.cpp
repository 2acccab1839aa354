// The connection to the daemon: connecting, the registry's node table, the default source from
// the metadata, the daemon's events, losing the connection and connecting again.

#include <spa/utils/json.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "pipewire_impl.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/host/answer_deadline.hpp"

namespace vornix_host::pipewire {

namespace {

// The core's info event stores the connection's cookie and the graph's clock rate. done and error
// drive sync and the handling of a lost connection.
constexpr auto kCoreEvents =
    event_table<pw_core_events>(PW_VERSION_CORE_EVENTS, [](pw_core_events& events) {
      events.info = [](void* user, const pw_core_info* info) {
        auto* impl = static_cast<PipeWireAudioSystem::Impl*>(user);
        if (info == nullptr) return;
        if (impl->connection) impl->connection->cookie = info->cookie;
        if (info->props == nullptr) return;
        // A missing, zero or non-numeric clock rate leaves graph_rate as it was.
        if (const char* rate = spa_dict_lookup(info->props, "default.clock.rate")) {
          if (const auto value = std::strtoul(rate, nullptr, 10); value > 0) {
            impl->graph_rate = static_cast<std::uint32_t>(value);
          }
        }
      };
      events.done = PipeWireAudioSystem::Impl::on_core_done;
      events.error = PipeWireAudioSystem::Impl::on_core_error;
    });

constexpr auto kRegistryEvents =
    event_table<pw_registry_events>(PW_VERSION_REGISTRY_EVENTS, [](pw_registry_events& events) {
      events.global = PipeWireAudioSystem::Impl::on_global;
      events.global_remove = PipeWireAudioSystem::Impl::on_global_remove;
    });

constexpr auto kMetadataEvents =
    event_table<pw_metadata_events>(PW_VERSION_METADATA_EVENTS, [](pw_metadata_events& events) {
      events.property = PipeWireAudioSystem::Impl::on_metadata_property;
    });

constexpr auto kNodeEvents = event_table<pw_node_events>(
    PW_VERSION_NODE_EVENTS,
    [](pw_node_events& events) { events.info = PipeWireAudioSystem::Impl::on_node_info; });

constexpr std::string_view kDefaultSourceKey = "default.audio.source";

// Duplex and virtual sources count as sources. Any other class, including streams, is not kept in
// the node table.
std::optional<NodeKind> kind_of(std::string_view media_class) {
  if (media_class == "Audio/Source" || media_class == "Audio/Source/Virtual" ||
      media_class == "Audio/Duplex") {
    return NodeKind::Source;
  }
  if (media_class == "Audio/Sink") return NodeKind::Sink;
  return std::nullopt;
}

// Rejects a null pointer, text with no leading digits, zero, and values above 32 bits. For
// example, "48000" gives 48000, while "0" or "x" gives nullopt. Trailing text after the digits is
// ignored.
std::optional<std::uint32_t> positive_number(const char* text) {
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || value == 0 || value > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// A missing or unrecognised format is read as F32.
SampleFormat offered_format(const char* format) {
  const std::string_view name = format == nullptr ? "" : format;
  if (name == "S16LE" || name == "S16") return SampleFormat::I16;
  if (name == "S32LE" || name == "S32") return SampleFormat::I32;
  return SampleFormat::F32;
}

// The "name" of a metadata value such as {"name": "alsa_input.usb"}.
std::optional<std::string> name_in(const char* value) {
  // Keys are read into a 64-byte buffer and the name into one of 1024 bytes. The value of every
  // key other than "name" is skipped with spa_json_next.
  if (value == nullptr) return std::nullopt;
  spa_json outer, object;
  spa_json_init(&outer, value, std::strlen(value));
  if (spa_json_enter_object(&outer, &object) <= 0) return std::nullopt;
  char key[64];
  while (spa_json_get_string(&object, key, sizeof(key)) > 0) {
    if (std::string_view(key) == "name") {
      std::string name(1024, '\0');
      const int length = spa_json_get_string(&object, name.data(), static_cast<int>(name.size()));
      if (length <= 0) return std::nullopt;
      // Shrinks the string to the characters actually written, dropping the unused zero bytes.
      name.resize(std::strlen(name.c_str()));
      return name;
    }
    const char* skipped = nullptr;
    if (spa_json_next(&object, &skipped) <= 0) break;
  }
  return std::nullopt;
}

}  // namespace

// --- Events
// --------------------------------------------------------------------------------------

void PipeWireAudioSystem::Impl::on_core_done(void* user, std::uint32_t id, int seq) {
  auto* impl = static_cast<Impl*>(user);
  // Only the core's own done events count. sync compares done_seq with the sequence number it is
  // waiting for.
  if (id == PW_ID_CORE && impl->connection) impl->connection->done_seq = seq;
  impl->signal();
}

void PipeWireAudioSystem::Impl::on_core_error(void* user, std::uint32_t id, int, int res,
                                              const char*) {
  auto* impl = static_cast<Impl*>(user);
  // EPIPE on the core means the socket to the daemon is broken. Other errors only wake waiters.
  if (id == PW_ID_CORE && res == -EPIPE) impl->lose_connection();
  impl->signal();
}

void PipeWireAudioSystem::Impl::on_global(void* user, std::uint32_t id, std::uint32_t,
                                          const char* type, std::uint32_t, const spa_dict* props) {
  auto* impl = static_cast<Impl*>(user);
  // Announcements that arrive while not connected are ignored.
  if (props == nullptr || !impl->connected()) return;
  Connection& connection = *impl->connection;
  const std::string_view kind = type;
  if (kind == PW_TYPE_INTERFACE_Node) {
    const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    const auto node_kind = kind_of(media_class == nullptr ? "" : media_class);
    // Capture streams are recorded by global id with their node name, apart from the node table.
    if (media_class != nullptr && std::string_view(media_class) == "Stream/Input/Audio") {
      const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
      impl->capture_streams[id] = name == nullptr ? "" : name;
    }
    if (!node_kind) return;
    NodeInfo node;
    node.global = id;
    node.kind = *node_kind;
    // Only virtual sources are marked fed_by_link.
    node.fed_by_link = std::string_view(media_class) == "Audio/Source/Virtual";
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
    node.name = name == nullptr ? "" : name;
    // The description falls back on the name until node info brings one.
    node.description = description == nullptr ? node.name : description;
    node.serial = serial == nullptr ? "" : serial;
    // The program's own id comes from next_node, which this code only increments. node_ids maps
    // the daemon's global id to it, so callers never see daemon ids.
    const ObjectId ours = impl->next_node++;
    impl->nodes.emplace(ours, std::move(node));
    impl->node_ids[id] = ours;
    auto proxy = std::make_unique<NodeProxy>();
    proxy->impl = impl;
    proxy->id = ours;
    // The proxy is bound to receive node info (rate, channels, format). If binding fails, the node
    // stays in the table without that info.
    proxy->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(connection.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (proxy->proxy != nullptr) {
      pw_proxy_add_object_listener(proxy->proxy, &proxy->listener, &kNodeEvents, proxy.get());
      impl->node_proxies.emplace(ours, std::move(proxy));
      ++impl->binds;
    }
  } else if (kind == PW_TYPE_INTERFACE_Port) {
    const auto node = positive_number(spa_dict_lookup(props, PW_KEY_NODE_ID));
    const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
    if (node && direction != nullptr) {
      // A port is recorded with its node and whether it is an output ("out").
      impl->ports[id] = PortInfo{*node, std::string_view(direction) == "out"};
    }
  } else if (kind == PW_TYPE_INTERFACE_Link) {
    const auto output = positive_number(spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE));
    const auto input = positive_number(spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE));
    const auto output_port = positive_number(spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_PORT));
    const auto input_port = positive_number(spa_dict_lookup(props, PW_KEY_LINK_INPUT_PORT));
    if (output && input && output_port && input_port) {
      // A link is kept only when all four of its node and port ids are present and positive.
      impl->links[id] = LinkInfo{*output, *input, *output_port, *input_port};
    }
  } else if (kind == PW_TYPE_INTERFACE_Metadata && connection.metadata == nullptr) {
    const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
    if (name == nullptr || std::string_view(name) != "default") return;
    connection.metadata = static_cast<pw_metadata*>(pw_registry_bind(
        connection.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (connection.metadata == nullptr) return;
    connection.metadata_global = id;
    pw_metadata_add_listener(connection.metadata, &connection.metadata_listener, &kMetadataEvents,
                             impl);
  }
  impl->signal();
}

void PipeWireAudioSystem::Impl::on_global_remove(void* user, std::uint32_t id) {
  auto* impl = static_cast<Impl*>(user);
  if (!impl->connected()) return;
  Connection& connection = *impl->connection;
  // A removed id may belong to any kind of global, so every table is cleared of it.
  impl->ports.erase(id);
  impl->links.erase(id);
  impl->capture_streams.erase(id);
  if (id == connection.metadata_global && connection.metadata != nullptr) {
    spa_hook_remove(&connection.metadata_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(connection.metadata));
    connection.metadata = nullptr;
    connection.metadata_global = SPA_ID_INVALID;
  }
  auto found = impl->node_ids.find(id);
  if (found == impl->node_ids.end()) return;
  const ObjectId ours = found->second;
  impl->node_ids.erase(found);
  impl->nodes.erase(ours);
  if (auto proxy = impl->node_proxies.find(ours); proxy != impl->node_proxies.end()) {
    spa_hook_remove(&proxy->second->listener);
    pw_proxy_destroy(proxy->second->proxy);
    impl->node_proxies.erase(proxy);
  }
  // Listeners on this node's liveness learn that it is gone.
  impl->post(ours, selector::kIsAlive);
  for (InputCore* input : impl->inputs) {
    // Streams that follow the default device are not reported gone here.
    if (input->device.device == ours && !input->device.is_default) report_gone(*input);
  }
  impl->signal();
}

void PipeWireAudioSystem::Impl::on_node_info(void* user, const pw_node_info* info) {
  auto* proxy = static_cast<NodeProxy*>(user);
  auto found = proxy->impl->nodes.find(proxy->id);
  // Info for a node already removed from the table is ignored.
  if (info == nullptr || info->props == nullptr || found == proxy->impl->nodes.end()) return;
  NodeInfo& node = found->second;
  const spa_dict* props = info->props;
  if (const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION)) {
    node.description = description;
  }
  // Missing or zero values leave the earlier rate and channel count in place.
  if (const auto rate = positive_number(spa_dict_lookup(props, "audio.rate"))) node.rate = rate;
  if (const auto channels = positive_number(spa_dict_lookup(props, "audio.channels"))) {
    node.channels = channels;
  }
  if (const char* format = spa_dict_lookup(props, "audio.format")) {
    node.format = offered_format(format);
  }
}

void PipeWireAudioSystem::Impl::drop_node_proxies() {
  for (auto& [id, proxy] : node_proxies) {
    spa_hook_remove(&proxy->listener);
    pw_proxy_destroy(proxy->proxy);
  }
  node_proxies.clear();
}

// Takes down the current connection's proxies and listeners, then moves it to retired. Its core is
// disconnected only once no stream made on it remains open.
void PipeWireAudioSystem::Impl::retire_connection() {
  if (!connection) return;
  drop_node_proxies();
  Connection& ended = *connection;
  spa_hook_remove(&ended.core_listener);
  spa_hook_remove(&ended.registry_listener);
  if (ended.metadata != nullptr) {
    spa_hook_remove(&ended.metadata_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(ended.metadata));
    ended.metadata = nullptr;
  }
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(ended.registry));
  // The objects made for the virtual device stay in the daemon: they linger.
  for (pw_proxy* created : ended.created) pw_proxy_destroy(created);
  ended.created.clear();
  retired.push_back(std::move(connection));
  release_retired();
}

void PipeWireAudioSystem::Impl::release_retired() {
  std::erase_if(retired, [&](const std::unique_ptr<Connection>& ended) {
    // A connection with open streams stays, since close_stream calls stream_gone after destroying
    // each stream.
    if (ended->streams > 0) return false;
    // Closes the socket and frees the core; the streams that were made on it are gone already.
    pw_core_disconnect(ended->core);
    return true;
  });
}

int PipeWireAudioSystem::Impl::on_metadata_property(void* user, std::uint32_t subject,
                                                    const char* key, const char*,
                                                    const char* value) {
  auto* impl = static_cast<Impl*>(user);
  // Only values on the core subject are read. Others are acknowledged and dropped.
  if (subject != PW_ID_CORE) return 0;
  const std::optional<std::string> before = impl->default_source;
  // A null key means every value was cleared.
  if (key == nullptr) {
    impl->default_source.reset();
    impl->defaults.clear();
  } else {
    // A source value with no readable name clears the default source.
    if (key == kDefaultSourceKey) impl->default_source = name_in(value);
    // defaults keeps every key whose value names something, and forgets keys whose value names
    // nothing.
    if (const auto name = name_in(value)) {
      impl->defaults.insert_or_assign(key, *name);
    } else {
      impl->defaults.erase(std::string(key));
    }
  }
  // Listeners are posted only when the default source actually changed.
  if (impl->default_source != before) impl->post(kSystemObject, selector::kDefaultInputDevice);
  impl->signal();
  return 0;
}

// --- Connection
// -----------------------------------------------------------------------------------

bool PipeWireAudioSystem::Impl::ensure_connected() {
  if (connected()) return true;
  // Any earlier connection is retired before a new one is made.
  retire_connection();
  pw_properties* props =
      remote ? pw_properties_new(PW_KEY_REMOTE_NAME, remote->c_str(), nullptr) : nullptr;
  pw_core* core = pw_context_connect(context.get(), props, 0);
  if (core == nullptr) return false;
  auto fresh = std::make_unique<Connection>();
  fresh->core = core;
  pw_core_add_listener(core, &fresh->core_listener, &kCoreEvents, this);
  fresh->registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(fresh->registry, &fresh->registry_listener, &kRegistryEvents, this);
  connection = std::move(fresh);
  // The tables from the old connection are cleared before the new registry's announcements can
  // arrive through the round trips below.
  node_ids.clear();
  ports.clear();
  links.clear();
  capture_streams.clear();
  default_source.reset();
  defaults.clear();
  // The registry announces every global before the first round trip ends, and the metadata
  // (bound meanwhile) its values before the second.
  return sync() && sync();
}

bool PipeWireAudioSystem::Impl::sync() {
  if (!connected()) return false;
  Connection* current = connection.get();
  // The daemon answers this sequence number only after the events it sent before it, so reaching
  // it means those events have been handled.
  const int seq = pw_core_sync(current->core, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(loop.get(), &deadline, std::chrono::nanoseconds(kAnswerDeadline).count());
  // The wait ends on the answer, on the connection being replaced or dying, or at the deadline.
  while (connection.get() == current && current->alive && current->done_seq < seq) {
    if (pw_thread_loop_timed_wait_full(loop.get(), &deadline) != 0) {
      // A daemon that does not answer in time is frozen: it counts as gone, and the next call
      // connects afresh (and is answered once it runs again).
      if (connection.get() == current && current->done_seq < seq) {
        missed_answer = true;
        lose_connection();
      }
      break;
    }
  }
  // missed_answer reports only the latest round trip. connect uses it to choose its message.
  if (connected()) missed_answer = false;
  return connected();
}

void PipeWireAudioSystem::Impl::lose_connection() {
  if (!connected()) return;
  // From here on, connected() is false, and stream waits on this connection give up.
  connection->alive = false;
  // The proxies go with the connection.
  drop_node_proxies();
  nodes.clear();
  node_ids.clear();
  ports.clear();
  links.clear();
  capture_streams.clear();
  // The unknown object stands for all of them.
  post(kUnknownObject, selector::kIsAlive);
  // Every open input is reported gone, since all of them rode on this connection.
  for (InputCore* input : inputs) report_gone(*input);
}

// A linear search that returns the first node of that kind with exactly that name.
std::optional<std::pair<ObjectId, const NodeInfo*>> PipeWireAudioSystem::Impl::node_by_name(
    std::string_view name, NodeKind kind) const {
  for (const auto& [id, node] : nodes) {
    if (node.kind == kind && node.name == name) return std::pair{id, &node};
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<PipeWireAudioSystem>, std::string> PipeWireAudioSystem::connect(
    std::optional<std::string> remote) {
  static std::once_flag initialised;
  // pw_init runs once per process, however many systems connect.
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  auto impl = std::make_unique<Impl>();
  impl->remote = std::move(remote);
  impl->loop.reset(pw_thread_loop_new("pipewire", nullptr));
  if (!impl->loop) return std::unexpected(std::string("cannot create the PipeWire loop"));
  // The client configuration that runs the data thread in real time (through RealtimeKit where
  // the process may not raise itself).
  impl->context.reset(
      pw_context_new(pw_thread_loop_get_loop(impl->loop.get()),
                     pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0));
  if (!impl->context) return std::unexpected(std::string("cannot create the PipeWire context"));
  // The loop thread must run before connecting, because sync waits on events handled on it.
  if (pw_thread_loop_start(impl->loop.get()) < 0) {
    return std::unexpected(std::string("cannot start the PipeWire loop"));
  }
  bool connected = false;
  {
    LoopLock lock(impl->loop.get());
    connected = impl->ensure_connected();
    // When the first connection fails, no stream can exist yet, so every retired connection is
    // disconnected at once.
    if (!connected) {
      impl->retire_connection();
      for (auto& connection : impl->retired) pw_core_disconnect(connection->core);
      impl->retired.clear();
    }
  }
  if (!connected) {
    // The loop is stopped outside the lock. impl and its loop are then freed when this returns.
    pw_thread_loop_stop(impl->loop.get());
    return std::unexpected(impl->missed_answer ? no_answer_in_time("the PipeWire daemon")
                                               : std::string("no PipeWire daemon answers"));
  }
  auto system = std::unique_ptr<PipeWireAudioSystem>(new PipeWireAudioSystem(std::move(impl)));
  Impl* raw = system->impl_.get();
  // owner is set only once the system exists, before the notifier starts.
  raw->owner = system.get();
  if (auto started = start_notifier<LoopLock>(*raw, "pipewire notify"); !started) {
    return std::unexpected(started.error());
  }
  return system;
}

PipeWireAudioSystem::PipeWireAudioSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireAudioSystem::~PipeWireAudioSystem() {
  {
    LoopLock lock(impl_->loop.get());
    // The io streams are destroyed first, while their connection is still in place.
    for (auto& [id, entry] : impl_->io_procs) {
      spa_hook_remove(&entry->listener);
      pw_stream_destroy(entry->stream);
    }
    impl_->io_procs.clear();
    impl_->retire_connection();
    // Every retired connection is disconnected, whether or not streams are still counted on it.
    for (auto& connection : impl_->retired) pw_core_disconnect(connection->core);
    impl_->retired.clear();
    impl_->notify.reset();  // ends the notifier once it has delivered what is queued
  }
  // Stopping waits for the loop thread, so it happens after the lock is released. The notifier is
  // joined next, and the context and loop are freed last.
  pw_thread_loop_stop(impl_->loop.get());
  if (impl_->notifier.joinable()) impl_->notifier.join();
  impl_->context.reset();
  impl_->loop.reset();
}

}  // namespace vornix_host::pipewire
