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

// The session priority that keeps a session manager (PipeWire's WirePlumber) from making the
// new devices the default output or input while the user's own devices are there; PulseAudio
// itself ignores it.
constexpr std::string_view kLowPriority = "priority.session=-1";

// The module arguments of the two devices, as the virtual-mic script writes them.
std::string sink_arguments(const VirtualDeviceShape& shape) {
  return "sink_name=" + std::string(shape.uid) + " " + channel_arguments(shape) +
         " sink_properties='device.description=\"" + std::string(shape.description) + "\" " +
         std::string(kLowPriority) + "'";
}

std::string source_arguments(const VirtualDeviceShape& shape) {
  return "source_name=" + std::string(shape.microphone_name) + " master=" + std::string(shape.uid) +
         ".monitor " + channel_arguments(shape) + " source_properties='device.description=\"" +
         std::string(shape.microphone_description) + "\" " + std::string(kLowPriority) + "'";
}

// The server's default sink and source, by name, whoever chose them.
struct Defaults {
  std::optional<std::string> sink;
  std::optional<std::string> source;
};

class Creator {
 public:
  Creator(PulseAudioSystem::Impl& impl, const VirtualDeviceShape& shape)
      : impl_(impl), shape_(shape) {}

  // The virtual microphone is whole when the sink and the source over its monitor are there, and
  // the source records that monitor; whatever is missing is made.
  std::expected<void, std::string> run() {
    const Defaults before = defaults();
    bool made = false;
    std::string refusal;
    if (!present_sink()) {
      refusal = load(kNullSink, sink_arguments(shape_));
      made = refusal.empty();
    }
    if (refusal.empty() && !present_source()) {
      refusal = load(kRemapSource, source_arguments(shape_));
      made = made || refusal.empty();
    }
    // Creators that could not take the creation lock may each have made a copy.
    remove_copies(kNullSink, "sink_name=" + std::string(shape_.uid));
    remove_copies(kRemapSource, "source_name=" + std::string(shape_.microphone_name));
    bool mended = false;
    if (refusal.empty()) refusal = mend_capture(made, mended);
    if (made) restore(before);
    // Whoever made them, they are there: another creator may have been quicker.
    if (made || mended ? appear() : whole()) return {};
    return std::unexpected(refusal.empty() ? std::string("the virtual device did not appear")
                                           : refusal);
  }

 private:
  bool present_sink() { return impl_.sink_by_name(std::string(shape_.uid).c_str()).has_value(); }
  bool present_source() {
    return impl_.source_by_name(std::string(shape_.microphone_name)).has_value();
  }
  bool whole() { return present_sink() && present_source() && records_the_monitor(); }

  // The remap source's own capture stream (a source-output of the server) and the source it
  // records: PA_INVALID_INDEX while it records none.
  struct Capture {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t source = PA_INVALID_INDEX;
  };

  // The remap source's module that stays (the one of the lowest index).
  std::optional<std::uint32_t> remap_module() {
    std::optional<std::uint32_t> found;
    const std::string key = "source_name=" + std::string(shape_.microphone_name);
    for (const Module& loaded : modules()) {
      if (loaded.name == kRemapSource && has_argument(loaded.argument, key) &&
          (!found || loaded.index < *found)) {
        found = loaded.index;
      }
    }
    return found;
  }

  std::optional<Capture> capture_of(std::uint32_t module) {
    struct Query {
      PulseAudioSystem::Impl* impl;
      std::uint32_t module;
      std::optional<Capture> found;
    } query{&impl_, module, {}};
    auto on_output = [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
      auto* query = static_cast<Query*>(user);
      if (eol == 0 && info != nullptr && info->owner_module == query->module) {
        query->found = Capture{info->index, info->source};
      }
      if (eol != 0) query->impl->signal();
    };
    impl_.wait(pa_context_get_source_output_info_list(impl_.context.get(), on_output, &query));
    return query.found;
  }

  // Whether the remap source records the sink's monitor. A PulseAudio server's remap source
  // always does; on PipeWire's server its capture stream is linked by the session manager, which
  // may leave it unlinked, and anyone may move or unlink it. A source that no module made (one
  // that PipeWire's own client library made) and a server that lists no such stream count as
  // recording it.
  bool records_the_monitor() {
    const auto module = remap_module();
    if (!module) return true;
    const auto capture = capture_of(*module);
    const auto monitor = impl_.source_by_name(std::string(shape_.uid) + ".monitor");
    return !capture || !monitor || capture->source == monitor->index;
  }

  // Brings the remap source's capture stream back to the sink's monitor: a stream recording
  // another source is moved; one recording none is made again with its module, since PipeWire's
  // server does not link a stream again when it is moved to the source it already targets.
  // Returns the server's reason when it refuses, else empty.
  std::string mend_capture(bool& made, bool& mended) {
    const auto module = remap_module();
    if (!module) return {};
    auto capture = capture_of(*module);
    const auto monitor = impl_.source_by_name(std::string(shape_.uid) + ".monitor");
    // The session manager links a new remap source's stream a moment after the server lists it
    // (a creator that raced without the lock may have just made it): one that records nothing is
    // given that moment first.
    for (int look = 0; look < kLooks && capture && capture->source == PA_INVALID_INDEX; ++look) {
      pa_threaded_mainloop_unlock(impl_.loop.get());
      std::this_thread::sleep_for(kPause);
      pa_threaded_mainloop_lock(impl_.loop.get());
      capture = capture_of(*module);
    }
    if (!capture || !monitor || capture->source == monitor->index) return {};
    mended = true;
    if (capture->source != PA_INVALID_INDEX) {
      impl_.wait(pa_context_move_source_output_by_index(impl_.context.get(), capture->index,
                                                        monitor->index,
                                                        PulseAudioSystem::Impl::on_done, &impl_));
      return {};
    }
    impl_.wait(pa_context_unload_module(impl_.context.get(), *module,
                                        PulseAudioSystem::Impl::on_done, &impl_));
    std::string refusal = load(kRemapSource, source_arguments(shape_));
    made = made || refusal.empty();
    return refusal;
  }

  // PipeWire's server lists a new remap source a moment after it reports the module loaded.
  bool appear() {
    for (int look = 0; look < kLooks; ++look) {
      if (whole()) return true;
      pa_threaded_mainloop_unlock(impl_.loop.get());
      std::this_thread::sleep_for(kPause);
      pa_threaded_mainloop_lock(impl_.loop.get());
    }
    return false;
  }

  bool ours(std::string_view name) const {
    return name == shape_.uid || name == std::string(shape_.uid) + ".monitor" ||
           name == shape_.microphone_name;
  }

  Defaults defaults() {
    struct Query {
      PulseAudioSystem::Impl* impl;
      Defaults found;
    } query{&impl_, {}};
    auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
      auto* query = static_cast<Query*>(user);
      if (info != nullptr && info->default_sink_name != nullptr) {
        query->found.sink = info->default_sink_name;
      }
      if (info != nullptr && info->default_source_name != nullptr) {
        query->found.source = info->default_source_name;
      }
      query->impl->signal();
    };
    if (!impl_.wait(pa_context_get_server_info(impl_.context.get(), on_server, &query))) return {};
    return std::move(query.found);
  }

  // A server picks its own default among the devices when nobody chose one, and PulseAudio may
  // pick a new device. Only a default that moved to one of ours is chosen back: choosing it
  // makes it the user's choice, and a default nobody chose must otherwise stay free to follow
  // the devices the user plugs in.
  void restore(const Defaults& before) {
    const Defaults after = defaults();
    auto moved = [&](const std::optional<std::string>& was, const std::optional<std::string>& now) {
      return was && now && *was != *now && ours(*now) && !ours(*was);
    };
    if (moved(before.sink, after.sink) && impl_.sink_by_name(before.sink->c_str())) {
      impl_.wait(pa_context_set_default_sink(impl_.context.get(), before.sink->c_str(),
                                             PulseAudioSystem::Impl::on_done, &impl_));
    }
    if (moved(before.source, after.source) && impl_.source_by_name(*before.source)) {
      impl_.wait(pa_context_set_default_source(impl_.context.get(), before.source->c_str(),
                                               PulseAudioSystem::Impl::on_done, &impl_));
    }
  }

  // Loads one module: the server's reason when it refuses, else empty.
  std::string load(std::string_view module, const std::string& args) {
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
    return {};
  }

  // Of several modules of one device, the one of the lowest index stays and the others go. Every
  // creator (the virtual-mic script too) applies the same rule, so creators that raced without
  // the lock agree on the copy that stays and end with one whole device.
  void remove_copies(std::string_view module, const std::string& key) {
    std::vector<std::uint32_t> copies;
    for (const Module& loaded : modules()) {
      if (loaded.name == module && has_argument(loaded.argument, key)) {
        copies.push_back(loaded.index);
      }
    }
    if (copies.size() < 2) return;
    std::ranges::sort(copies);
    for (auto copy = copies.begin() + 1; copy != copies.end(); ++copy) {
      // Another creator may be removing it at the same moment: its failure changes nothing.
      impl_.wait(pa_context_unload_module(impl_.context.get(), *copy,
                                          PulseAudioSystem::Impl::on_done, &impl_));
    }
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
