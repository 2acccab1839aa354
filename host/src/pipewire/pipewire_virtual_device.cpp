// The virtual device, made by this client when it is missing: a null sink node named with the
// UID, a virtual source node fed from its monitor and the link between them, all left in the
// daemon when this client goes.

#include <memory>
#include <string>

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

// A null sink node of the virtual device's format, left behind when this client goes.
Properties virtual_node_properties(const VirtualDeviceShape& shape, std::string_view name,
                                   std::string_view description, const char* media_class) {
  Properties props(pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS,
                                     media_class, PW_KEY_OBJECT_LINGER, "true", "audio.format",
                                     "F32LE", nullptr));
  pw_properties_set(props.get(), PW_KEY_NODE_NAME, std::string(name).c_str());
  pw_properties_set(props.get(), PW_KEY_NODE_DESCRIPTION, std::string(description).c_str());
  pw_properties_setf(props.get(), "audio.rate", "%u", shape.rate);
  pw_properties_setf(props.get(), "audio.channels", "%u", shape.channels);
  if (shape.channels == 1) pw_properties_set(props.get(), "audio.position", "[ MONO ]");
  return props;
}

}  // namespace

std::optional<std::uint32_t> PipeWireAudioSystem::Impl::create_node(const pw_properties* props,
                                                                    NodeKind kind) {
  auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
      connection->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  if (proxy == nullptr) return std::nullopt;
  connection->created.push_back(proxy);
  const char* name = pw_properties_get(props, PW_KEY_NODE_NAME);
  if (!refresh()) return std::nullopt;
  const auto node = node_by_name(name, kind);
  if (!node) return std::nullopt;
  return node->second->global;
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

std::expected<void, std::string> PipeWireAudioSystem::Impl::make_virtual_device(
    const VirtualDeviceShape& shape) {
  if (!refresh()) return std::unexpected(std::string("no PipeWire daemon answers"));
  const auto sink = node_by_name(shape.uid, NodeKind::Sink);
  const auto source = node_by_name(shape.microphone_name, NodeKind::Source);
  if (sink && source) return {};

  std::optional<std::uint32_t> sink_node;
  if (sink) {
    sink_node = sink->second->global;
  } else {
    const auto props = virtual_node_properties(shape, shape.uid, shape.description, "Audio/Sink");
    sink_node = create_node(props.get(), NodeKind::Sink);
  }
  if (!sink_node) return std::unexpected(std::string("the daemon made no virtual sink node"));
  if (!source) {
    const auto props = virtual_node_properties(shape, shape.microphone_name,
                                               shape.microphone_description, "Audio/Source/Virtual");
    const auto source_node = create_node(props.get(), NodeKind::Source);
    if (!source_node) return std::unexpected(std::string("the daemon made no virtual source node"));
    // The session manager gives the nodes their ports a moment after they appear; the link
    // between the sink's monitor and the source's input then carries the sound.
    if (!wait_for(*sink_node, true) || !wait_for(*source_node, false)) {
      return std::unexpected(std::string("the virtual device's nodes got no ports"));
    }
    Properties link(pw_properties_new(PW_KEY_OBJECT_LINGER, "true", nullptr));
    pw_properties_setf(link.get(), PW_KEY_LINK_OUTPUT_NODE, "%u", *sink_node);
    pw_properties_setf(link.get(), PW_KEY_LINK_INPUT_NODE, "%u", *source_node);
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
        connection->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &link->dict, 0));
    if (proxy == nullptr) return std::unexpected(std::string("the daemon made no link"));
    connection->created.push_back(proxy);
    if (!sync()) return std::unexpected(std::string("no PipeWire daemon answers"));
  }
  if (!node_by_name(shape.uid, NodeKind::Sink)) {
    return std::unexpected(std::string("the virtual sink node went away"));
  }
  return {};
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
