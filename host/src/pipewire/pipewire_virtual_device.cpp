// The virtual device, made by this client when it is missing: a null sink node named with the
// UID, a virtual source node fed from its monitor and the link between them, all left in the
// daemon when this client goes.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../creation_lock.hpp"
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

bool PipeWireAudioSystem::Impl::create_node(const pw_properties* props) {
  auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
      connection->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  if (proxy == nullptr) return false;
  connection->created.push_back(proxy);
  return refresh();
}

bool PipeWireAudioSystem::Impl::wait_for(std::uint32_t node, bool output) {
  timespec deadline{};
  pw_thread_loop_get_time(loop.get(), &deadline, kPortWaitNs);
  for (;;) {
    for (const auto& [id, port] : ports) {
      if (port.node == node && port.output == output) return true;
    }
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
    // A source that a PulseAudio module made (the virtual-mic script's remap source) records the
    // sink's monitor by itself; only a source fed through its ports needs the link.
    const bool needs_link = fed_by_link(*source);
    if (needs_link && !linked(*sink, *source)) {
      if (auto link = make_link(*sink, *source); !link) return link;
      made = true;
    }
    if (needs_link) remove_link_copies(*sink, *source);
    if (made) restore(before);
    if (!impl_.refresh()) return lost();
    if (needs_link && !linked(*sink, *source)) {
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

  // Whether every channel of the sink's monitor reaches the source.
  bool linked(std::uint32_t sink, std::uint32_t source) const {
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

  // Links port by port: a link asked for by node alone takes a free port, and the monitor's port
  // is not free while another program records "Vornix Output".
  std::expected<void, std::string> make_link(std::uint32_t sink, std::uint32_t source) {
    // The session manager gives new nodes their ports a moment after they appear.
    if (!impl_.wait_for(sink, true) || !impl_.wait_for(source, false)) {
      return std::unexpected(std::string("the virtual device's nodes got no ports"));
    }
    for (const auto& [output_port, input_port] : pairs(sink, source)) {
      if (ports_linked(output_port, input_port)) continue;
      Properties link(pw_properties_new(PW_KEY_OBJECT_LINGER, "true", nullptr));
      pw_properties_setf(link.get(), PW_KEY_LINK_OUTPUT_NODE, "%u", sink);
      pw_properties_setf(link.get(), PW_KEY_LINK_OUTPUT_PORT, "%u", output_port);
      pw_properties_setf(link.get(), PW_KEY_LINK_INPUT_NODE, "%u", source);
      pw_properties_setf(link.get(), PW_KEY_LINK_INPUT_PORT, "%u", input_port);
      auto* proxy = static_cast<pw_proxy*>(
          pw_core_create_object(impl_.connection->core, "link-factory", PW_TYPE_INTERFACE_Link,
                                PW_VERSION_LINK, &link->dict, 0));
      if (proxy == nullptr) return std::unexpected(std::string("the daemon made no link"));
      impl_.connection->created.push_back(proxy);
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
      const std::string value = "{\"name\":\"" + was->second + "\"}";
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
