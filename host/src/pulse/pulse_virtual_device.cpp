// The virtual device, created on the server when it is missing: a null sink named with the UID
// and a remap source over its monitor, as two modules that stay loaded after this client ends.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "../creation_lock.hpp"
#include "pulse_impl.hpp"
#include "vornix/base/log.hpp"

namespace vornix_host::pulse {
namespace {

constexpr std::string_view kNullSink = "module-null-sink";
constexpr std::string_view kRemapSource = "module-remap-source";

struct Module {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string argument;
};

// Whether a module's argument holds `key_value` as one whole argument.
bool has_argument(std::string_view argument, std::string_view key_value) {
  for (std::size_t at = argument.find(key_value); at != std::string_view::npos;
       at = argument.find(key_value, at + 1)) {
    const std::size_t end = at + key_value.size();
    if ((at == 0 || argument[at - 1] == ' ') && (end == argument.size() || argument[end] == ' ')) {
      return true;
    }
  }
  return false;
}

std::string channel_arguments(const VirtualDeviceShape& shape) {
  std::string text = "format=float32le rate=" + std::to_string(shape.rate) +
                     " channels=" + std::to_string(shape.channels);
  if (shape.channels == 1) text += " channel_map=mono";
  return text;
}

// The module arguments of the two devices, as the virtual-mic script writes them.
std::string sink_arguments(const VirtualDeviceShape& shape) {
  return "sink_name=" + std::string(shape.uid) + " " + channel_arguments(shape) +
         " sink_properties='device.description=\"" + std::string(shape.description) + "\"'";
}

std::string source_arguments(const VirtualDeviceShape& shape) {
  return "source_name=" + std::string(shape.microphone_name) + " master=" + std::string(shape.uid) +
         ".monitor " + channel_arguments(shape) + " source_properties='device.description=\"" +
         std::string(shape.microphone_description) + "\"'";
}

// The server's defaults, when they are devices the user has (not ours, and not the stand-ins
// or placeholders a server names when it has none).
struct Defaults {
  std::optional<std::string> sink;
  std::optional<std::string> source;
};

class Creator {
 public:
  Creator(PulseAudioSystem::Impl& impl, const VirtualDeviceShape& shape)
      : impl_(impl), shape_(shape) {}

  std::expected<void, std::string> run() {
    const bool has_sink = present_sink();
    const bool has_source = present_source();
    if (has_sink && has_source) return {};
    const Defaults defaults = users_defaults();
    keep(defaults);
    std::string refusal;
    if (!has_sink) {
      refusal = create(kNullSink, "sink_name=" + std::string(shape_.uid), sink_arguments(shape_));
    }
    if (!has_source && refusal.empty()) {
      refusal = create(kRemapSource, "source_name=" + std::string(shape_.microphone_name),
                       source_arguments(shape_));
    }
    keep(defaults);
    // Whoever made them, they are there: another creator may have been quicker.
    if (refusal.empty() ? appear() : present_sink() && present_source()) return {};
    return std::unexpected(refusal.empty() ? std::string("the virtual device did not appear")
                                           : refusal);
  }

 private:
  bool present_sink() { return impl_.sink_by_name(std::string(shape_.uid).c_str()).has_value(); }
  bool present_source() {
    return impl_.source_by_name(std::string(shape_.microphone_name)).has_value();
  }

  // PipeWire's server lists a new remap source a moment after it reports the module loaded.
  bool appear() {
    for (int look = 0; look < kLooks; ++look) {
      if (present_sink() && present_source()) return true;
      pa_threaded_mainloop_unlock(impl_.loop.get());
      std::this_thread::sleep_for(kPause);
      pa_threaded_mainloop_lock(impl_.loop.get());
    }
    return false;
  }

  // Ours, or the stand-in that a server without devices of its own names.
  bool not_the_users(std::string_view name) const {
    return name == shape_.uid || name == std::string(shape_.uid) + ".monitor" ||
           name == shape_.microphone_name || name == "auto_null" || name == "auto_null.monitor";
  }

  Defaults users_defaults() {
    struct Query {
      PulseAudioSystem::Impl* impl;
      std::optional<std::string> sink;
      std::optional<std::string> source;
    } query{&impl_, std::nullopt, std::nullopt};
    auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
      auto* query = static_cast<Query*>(user);
      if (info != nullptr && info->default_sink_name != nullptr) {
        query->sink = info->default_sink_name;
      }
      if (info != nullptr && info->default_source_name != nullptr) {
        query->source = info->default_source_name;
      }
      query->impl->signal();
    };
    Defaults defaults;
    if (!impl_.wait(pa_context_get_server_info(impl_.context.get(), on_server, &query))) {
      return defaults;
    }
    if (query.sink && !not_the_users(*query.sink) && impl_.sink_by_name(query.sink->c_str())) {
      defaults.sink = query.sink;
    }
    if (query.source && !not_the_users(*query.source)) {
      const auto source = impl_.source_by_name(*query.source);
      if (source && !source->is_monitor) defaults.source = query.source;
    }
    return defaults;
  }

  // Chooses the defaults explicitly: a session manager (PipeWire's WirePlumber) moves a default
  // that nobody chose to a new device.
  void keep(const Defaults& defaults) {
    if (defaults.sink) {
      impl_.wait(pa_context_set_default_sink(impl_.context.get(), defaults.sink->c_str(),
                                             PulseAudioSystem::Impl::on_done, &impl_));
    }
    if (defaults.source) {
      impl_.wait(pa_context_set_default_source(impl_.context.get(), defaults.source->c_str(),
                                               PulseAudioSystem::Impl::on_done, &impl_));
    }
  }

  // Loads one module; when another module of the same device is loaded too (a creator that does
  // not take the creation lock raced this one), this one goes again. The server's reason when it
  // refuses, else empty.
  std::string create(std::string_view module, const std::string& key, const std::string& args) {
    struct Load {
      PulseAudioSystem::Impl* impl;
      std::uint32_t index = PA_INVALID_INDEX;
    } load{&impl_};
    auto on_loaded = [](pa_context*, std::uint32_t index, void* user) {
      auto* load = static_cast<Load*>(user);
      load->index = index;
      load->impl->signal();
    };
    if (!impl_.wait(pa_context_load_module(impl_.context.get(), std::string(module).c_str(),
                                           args.c_str(), on_loaded, &load)) ||
        load.index == PA_INVALID_INDEX) {
      return impl_.error_text();
    }
    const auto loaded = modules();
    const bool another = std::ranges::any_of(loaded, [&](const Module& other) {
      return other.index != load.index && other.name == module && has_argument(other.argument, key);
    });
    if (another) {
      impl_.wait(pa_context_unload_module(impl_.context.get(), load.index,
                                          PulseAudioSystem::Impl::on_done, &impl_));
    }
    return {};
  }

  std::vector<Module> modules() {
    struct Query {
      PulseAudioSystem::Impl* impl;
      std::vector<Module> found;
    } query{&impl_, {}};
    auto on_module = [](pa_context*, const pa_module_info* info, int eol, void* user) {
      auto* query = static_cast<Query*>(user);
      if (eol == 0 && info != nullptr) {
        query->found.push_back(Module{info->index, info->name ? info->name : "",
                                      info->argument ? info->argument : ""});
      }
      if (eol != 0) query->impl->signal();
    };
    impl_.wait(pa_context_get_module_info_list(impl_.context.get(), on_module, &query));
    return std::move(query.found);
  }

  static constexpr int kLooks = 100;
  static constexpr std::chrono::milliseconds kPause{20};

  PulseAudioSystem::Impl& impl_;
  const VirtualDeviceShape& shape_;
};

}  // namespace

std::expected<void, std::string> PulseAudioSystem::provide_virtual_device(
    const VirtualDeviceShape& shape) {
  // Taken before the loop's lock: waiting for it must not hold up the loop's streams.
  const CreationLock turn;
  LoopLock lock(impl_->loop.get());
  if (!impl_->ensure_connected()) {
    return std::unexpected(std::string("no PulseAudio or PipeWire server answers"));
  }
  auto created = Creator(*impl_, shape).run();
  impl_->log_refusal(created, "vornix_host::pulse",
                     "the server does not create the virtual device");
  return created;
}

}  // namespace vornix_host::pulse
