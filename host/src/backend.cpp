#include "vornix/host/backend.hpp"

#include <cstdlib>

#include "vornix/host/pipewire.hpp"
#include "vornix/host/pulse.hpp"

namespace vornix_host {

std::string_view backend_name(Backend backend) {
  return backend == Backend::PipeWire ? "PipeWire" : "PulseAudio";
}

std::expected<std::optional<Backend>, std::string> forced_backend(const char* value) {
  const std::string_view text = value == nullptr ? "" : value;
  if (text.empty()) return std::nullopt;
  if (text == "pipewire") return Backend::PipeWire;
  if (text == "pulseaudio") return Backend::PulseAudio;
  return std::unexpected(std::string(kBackendVariable) + " must be pipewire or pulseaudio, not \"" +
                         std::string(text) + "\"");
}

std::expected<OpenedAudioSystem, std::string> open_audio_system() {
  const auto forced = forced_backend(std::getenv(std::string(kBackendVariable).c_str()));
  if (!forced) return std::unexpected(forced.error());
  if (*forced != Backend::PulseAudio) {
    auto native = pipewire::PipeWireAudioSystem::connect();
    if (native) return OpenedAudioSystem{std::move(*native), Backend::PipeWire};
    if (*forced == Backend::PipeWire) return std::unexpected(native.error());
  }
  auto pulse = pulse::PulseAudioSystem::open();
  if (!pulse) return std::unexpected(pulse.error());
  return OpenedAudioSystem{std::move(*pulse), Backend::PulseAudio};
}

}  // namespace vornix_host
