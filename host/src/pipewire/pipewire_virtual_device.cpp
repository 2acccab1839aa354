// The virtual device, made by this client when it is missing: a null sink node named with the
// UID, a virtual source node fed from its monitor and the link between them, all left in the
// daemon when this client goes.

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../creation_lock.hpp"
#include "metadata_json.hpp"
#include "pipewire_impl.hpp"
#include "vornix/base/log.hpp"

namespace vornix_host::pipewire {

namespace {

// How long the creation of the virtual device waits for the session manager to give the new
// nodes their ports.
constexpr std::int64_t kPortWaitNs = 5'000'000'000;

struct PropertiesDeleter {
  void operator()(pw_properties* props) const { pw_properties_free(props); }
};
using Properties = std::unique_ptr<pw_properties, PropertiesDeleter>;

// A null sink node of the virtual device's format, left behind when this client goes. Its low
// session priority keeps the session manager from making it the default output or input while
// the user's own devices are there.
Properties virtual_node_properties(const VirtualDeviceShape& shape, std::string_view name,
                                   std::string_view description, const char* media_class) {
  Properties props(pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS,
                                     media_class, PW_KEY_OBJECT_LINGER, "true", "audio.format",
                                     "F32LE", PW_KEY_PRIORITY_SESSION, "-1", nullptr));
  pw_properties_set(props.get(), PW_KEY_NODE_NAME, std::string(name).c_str());
  pw_properties_set(props.get(), PW_KEY_NODE_DESCRIPTION, std::string(description).c_str());
  pw_properties_setf(props.get(), "audio.rate", "%u", shape.rate);
  pw_properties_setf(props.get(), "audio.channels", "%u", shape.channels);
  if (shape.channels == 1) pw_properties_set(props.get(), "audio.position", "[ MONO ]");
  return props;
}

// The defaults that the session manager keeps in the "default" metadata, each beside the one the
// user chose.
struct DefaultKeys {
  std::string_view in_force;
  std::string_view chosen;
};
constexpr DefaultKeys kDefaultKeys[] = {
    {"default.audio.sink", "default.configured.audio.sink"},
    {"default.audio.source", "default.configured.audio.source"},
};

}  // namespace

namespace {

// Kept in the proxy's own memory: it lives exactly as long as the proxy.
struct CreatedData {
  Connection* connection = nullptr;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

// The object is gone from the daemon (whoever removed it): its proxy goes too. Not called for a
// proxy destroyed here first, as when the connection retires.
void on_created_removed(void* user) {
  auto* data = static_cast<CreatedData*>(user);
  std::erase(data->connection->created, data->proxy);
  spa_hook_remove(&data->listener);
  pw_proxy_destroy(data->proxy);
}

constexpr auto kCreatedEvents = event_table<pw_proxy_events>(
    PW_VERSION_PROXY_EVENTS, [](pw_proxy_events& events) { events.removed = on_created_removed; });

}  // namespace

pw_proxy* PipeWireAudioSystem::Impl::create_object(const char* factory, const char* type,
                                                   std::uint32_t version, const spa_dict* props) {
  auto* proxy = static_cast<pw_proxy*>(
      pw_core_create_object(connection->core, factory, type, version, props, sizeof(CreatedData)));
  if (proxy == nullptr) return nullptr;
  auto* data = new (pw_proxy_get_user_data(proxy)) CreatedData{connection.get(), proxy, {}};
  pw_proxy_add_listener(proxy, &data->listener, &kCreatedEvents, data);
  connection->created.push_back(proxy);
  return proxy;
}

bool PipeWireAudioSystem::Impl::create_node(const pw_properties* props) {
  if (create_object("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict) == nullptr) {
    return false;
  }
  return refresh();
}

std::size_t PipeWireAudioSystem::created_proxies() {
  LoopLock lock(impl_->loop.get());
  return impl_->connection ? impl_->connection->created.size() : 0;
}

bool PipeWireAudioSystem::Impl::wait_for(const std::function<bool()>& ready) {
  timespec deadline{};
  pw_thread_loop_get_time(loop.get(), &deadline, kPortWaitNs);
  for (;;) {
    if (ready()) return true;
    if (!connected() || pw_thread_loop_timed_wait_full(loop.get(), &deadline) != 0) return false;
  }
}

namespace {

// Makes what is missing of the virtual device, with the loop locked: the sink node, the source
// node and the link from the sink's monitor to the source, which is what carries the sound.
class Maker {
 public:
  using Impl = PipeWireAudioSystem::Impl;
  Maker(Impl& impl, const VirtualDeviceShape& shape) : impl_(impl), shape_(shape) {}

  std::expected<void, std::string> run() {
    if (!impl_.refresh()) return std::unexpected(std::string("no PipeWire daemon answers"));
    const auto before = impl_.defaults;
    bool made = false;
    if (!impl_.node_by_name(shape_.uid, NodeKind::Sink)) {
      const auto props =
          virtual_node_properties(shape_, shape_.uid, shape_.description, "Audio/Sink");
      if (!impl_.create_node(props.get())) return lost();
      made = true;
    }
    if (!impl_.node_by_name(shape_.microphone_name, NodeKind::Source)) {
      const auto props = virtual_node_properties(
          shape_, shape_.microphone_name, shape_.microphone_description, "Audio/Source/Virtual");
      if (!impl_.create_node(props.get())) return lost();
      made = true;
    }
    // Creators that could not take the creation lock may each have made a copy.
    remove_node_copies(shape_.uid, NodeKind::Sink);
    remove_node_copies(shape_.microphone_name, NodeKind::Source);
    if (!impl_.refresh()) return lost();
    const auto sink = lowest_node(shape_.uid, NodeKind::Sink);
    const auto source = lowest_node(shape_.microphone_name, NodeKind::Source);
    if (!sink) return std::unexpected(std::string("the daemon made no virtual sink node"));
    if (!source) return std::unexpected(std::string("the daemon made no virtual source node"));
    // What records the sink's monitor: a source fed through its ports (as this backend makes it),
    // or the capture stream through which a PulseAudio module's remap source (the virtual-mic
    // script's) records it. A session manager may leave that stream unlinked, or someone may
    // remove its link; the source is then silent however whole its nodes look.
    const auto fed = fed_by_link(*source) ? std::optional(*source) : remap_capture_stream();
    if (fed && !linked(*sink, *fed)) {
      // A stream that records nothing is linked here: its target may be the sink already, and
      // the session manager does not act on a target that did not change.
      const bool moved = *fed != *source && linked_from_others(*sink, *fed);
      if (auto link = moved ? move_stream(*sink, *fed) : make_link(*sink, *fed); !link) {
        return link;
      }
      made = true;
    }
    if (fed) {
      remove_link_copies(*sink, *fed);
      remove_links_from_others(*sink, *fed);
    }
    if (made) restore(before);
    if (!impl_.refresh()) return lost();
    if (fed && !linked(*sink, *fed)) {
      return std::unexpected(std::string("the virtual device's link did not appear"));
    }
    return {};
  }

 private:
  static std::unexpected<std::string> lost() {
    return std::unexpected(std::string("no PipeWire daemon answers"));
  }

  bool fed_by_link(std::uint32_t global) const {
    return std::ranges::any_of(impl_.nodes, [&](const auto& entry) {
      return entry.second.global == global && entry.second.fed_by_link;
    });
  }

  // The capture stream of a PulseAudio module's remap source of the microphone's name, as
  // PipeWire's PulseAudio server names it.
  std::optional<std::uint32_t> remap_capture_stream() const {
    const std::string name = "input." + std::string(shape_.microphone_name);
    for (const auto& [id, stream] : impl_.capture_streams) {
      if (stream == name) return id;
    }
    return std::nullopt;
  }

  // Whether `node` shows a port of each of its channels in that direction; a node whose channel
  // count is unknown counts as complete with one.
  bool all_ports_of(std::uint32_t node, bool output) const {
    const auto found = ports_of(node, output).size();
    if (found == 0) return false;
    for (const auto& [id, info] : impl_.nodes) {
      if (info.global == node && info.channels) return found >= *info.channels;
    }
    return true;
  }

  // The ports of `node` in one direction, in the order of their ids (which is their channels'
  // order on a node the session manager configured).
  std::vector<std::uint32_t> ports_of(std::uint32_t node, bool output) const {
    std::vector<std::uint32_t> found;
    for (const auto& [id, port] : impl_.ports) {
      if (port.node == node && port.output == output) found.push_back(id);
    }
    return found;
  }

  // The port pairs that carry the sink's monitor into the source, channel by channel.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(std::uint32_t sink,
                                                             std::uint32_t source) const {
    const auto outputs = ports_of(sink, true);
    const auto inputs = ports_of(source, false);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
    for (std::size_t at = 0; at < std::min(outputs.size(), inputs.size()); ++at) {
      found.emplace_back(outputs[at], inputs[at]);
    }
    return found;
  }

  bool ports_linked(std::uint32_t output_port, std::uint32_t input_port) const {
    return std::ranges::any_of(impl_.links, [&](const auto& entry) {
      return entry.second.output_port == output_port && entry.second.input_port == input_port;
    });
  }

  // Whether every channel of the sink's monitor reaches the source: a link of several channels
  // counts only once each of the ports is there and linked.
  bool linked(std::uint32_t sink, std::uint32_t source) const {
    if (!all_ports_of(sink, true) || !all_ports_of(source, false)) return false;
    const auto wanted = pairs(sink, source);
    return !wanted.empty() && std::ranges::all_of(wanted, [&](const auto& pair) {
      return ports_linked(pair.first, pair.second);
    });
  }

  std::vector<std::uint32_t> nodes_named(std::string_view name, NodeKind kind) const {
    std::vector<std::uint32_t> found;
    for (const auto& [id, node] : impl_.nodes) {
      if (node.kind == kind && node.name == name) found.push_back(node.global);
    }
    std::ranges::sort(found);
    return found;
  }

  std::optional<std::uint32_t> lowest_node(std::string_view name, NodeKind kind) const {
    const auto found = nodes_named(name, kind);
    if (found.empty()) return std::nullopt;
    return found.front();
  }

  // Of several copies, the one of the lowest id stays and the others go. Every creator (the
  // virtual-mic script too) applies the same rule, so creators that raced without the lock agree
  // on the copy that stays and end with one whole device.
  void destroy_all_but_the_lowest(std::vector<std::uint32_t> globals) {
    std::ranges::sort(globals);
    for (std::size_t copy = 1; copy < globals.size(); ++copy) {
      pw_registry_destroy(impl_.connection->registry, globals[copy]);
    }
  }

  void remove_node_copies(std::string_view name, NodeKind kind) {
    destroy_all_but_the_lowest(nodes_named(name, kind));
  }

  void remove_link_copies(std::uint32_t sink, std::uint32_t source) {
    for (const auto& [output_port, input_port] : pairs(sink, source)) {
      std::vector<std::uint32_t> copies;
      for (const auto& [id, link] : impl_.links) {
        if (link.output_port == output_port && link.input_port == input_port) copies.push_back(id);
      }
      destroy_all_but_the_lowest(std::move(copies));
    }
  }

  // What else feeds the source goes: it would mix into the voice that programs record.
  void remove_links_from_others(std::uint32_t sink, std::uint32_t source) {
    for (const auto& [id, link] : impl_.links) {
      if (link.input_node == source && link.output_node != sink) {
        pw_registry_destroy(impl_.connection->registry, id);
      }
    }
  }

  bool linked_from_others(std::uint32_t sink, std::uint32_t source) const {
    return std::ranges::any_of(impl_.links, [&](const auto& entry) {
      return entry.second.input_node == source && entry.second.output_node != sink;
    });
  }

  // Moves a capture stream that records another source back to the sink's monitor, as a mixer
  // moves it: through its target in the "default" metadata, so that the session manager links it
  // and sets up its ports for the sink's channels (a stream moved to a source of more channels
  // got as many ports).
  std::expected<void, std::string> move_stream(std::uint32_t sink, std::uint32_t stream) {
    const NodeInfo* node = nullptr;
    for (const auto& [id, info] : impl_.nodes) {
      if (info.global == sink) node = &info;
    }
    if (impl_.connection->metadata == nullptr || node == nullptr || node->serial.empty()) {
      return std::unexpected(std::string("the remap source's capture stream cannot be moved"));
    }
    const std::string id = std::to_string(sink);
    pw_metadata_set_property(impl_.connection->metadata, stream, "target.object", "Spa:Id",
                             node->serial.c_str());
    pw_metadata_set_property(impl_.connection->metadata, stream, "target.node", "Spa:Id",
                             id.c_str());
    if (!impl_.wait_for([&] { return linked(sink, stream); })) {
      return std::unexpected(std::string("the remap source's capture stream was not moved"));
    }
    return {};
  }

  // Links port by port: a link asked for by node alone takes a free port, and the monitor's port
  // is not free while another program records "Vornix Output".
  std::expected<void, std::string> make_link(std::uint32_t sink, std::uint32_t source) {
    // The session manager gives new nodes their ports a moment after they appear.
    if (!impl_.wait_for([&] { return all_ports_of(sink, true) && all_ports_of(source, false); })) {
      return std::unexpected(std::string("the virtual device's nodes got no ports"));
    }
    for (const auto& [output_port, input_port] : pairs(sink, source)) {
      if (ports_linked(output_port, input_port)) continue;
      Properties link(pw_properties_new(PW_KEY_OBJECT_LINGER, "true", nullptr));
      pw_properties_setf(link.get(), PW_KEY_LINK_OUTPUT_NODE, "%u", sink);
      pw_properties_setf(link.get(), PW_KEY_LINK_OUTPUT_PORT, "%u", output_port);
      pw_properties_setf(link.get(), PW_KEY_LINK_INPUT_NODE, "%u", source);
      pw_properties_setf(link.get(), PW_KEY_LINK_INPUT_PORT, "%u", input_port);
      if (impl_.create_object("link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                              &link->dict) == nullptr) {
        return std::unexpected(std::string("the daemon made no link"));
      }
    }
    if (!impl_.sync()) return lost();
    return {};
  }

  bool ours(std::string_view name) const {
    return name == shape_.uid || name == shape_.microphone_name;
  }

  // Only a default that moved to one of the new nodes is chosen back: choosing it makes it the
  // user's choice, and a default nobody chose must otherwise stay free to follow the devices the
  // user plugs in.
  void restore(const std::map<std::string, std::string, std::less<>>& before) {
    if (impl_.connection->metadata == nullptr) return;
    for (const DefaultKeys& keys : kDefaultKeys) {
      const auto was = before.find(keys.in_force);
      const auto now = impl_.defaults.find(keys.in_force);
      if (was == before.end() || now == impl_.defaults.end() || was->second == now->second ||
          !ours(now->second) || ours(was->second)) {
        continue;
      }
      const std::string value = named_value(was->second);
      pw_metadata_set_property(impl_.connection->metadata, PW_ID_CORE,
                               std::string(keys.chosen).c_str(), "Spa:String:JSON", value.c_str());
    }
  }

  Impl& impl_;
  const VirtualDeviceShape& shape_;
};

}  // namespace

std::expected<void, std::string> PipeWireAudioSystem::Impl::make_virtual_device(
    const VirtualDeviceShape& shape) {
  return Maker(*this, shape).run();
}

std::expected<void, std::string> PipeWireAudioSystem::provide_virtual_device(
    const VirtualDeviceShape& shape) {
  // Taken before the loop's lock: waiting for it must not hold up the loop's streams.
  const CreationLock turn;
  LoopLock lock(impl_->loop.get());
  auto made = impl_->make_virtual_device(shape);
  impl_->log_refusal(made, "vornix_host::pipewire", "the daemon does not make the virtual device");
  return made;
}

}  // namespace vornix_host::pipewire
