#include "vornix/host/backend.hpp"

#include <cstdlib>

#include "vornix/host/pipewire.hpp"
#include "vornix/host/pulse.hpp"

namespace vornix_host {

namespace {

using pipewire::PipeWireAudioSystem;
using pulse::PulseAudioSystem;

// Whether a PulseAudio server's name is that of PipeWire's PulseAudio server.
bool pipewire_serves_pulseaudio(std::string_view server_name) {
  return server_name.starts_with("PulseAudio (on PipeWire ");
}

std::string forced_reason() {
  return "forced by " + std::string(kBackendVariable);
}

// The PulseAudio backend without a server being required: it finds one that starts later.
std::expected<OpenedAudioSystem, std::string> open_pulse(const BackendLookup& lookup,
                                                         std::string reason) {
  auto pulse = PulseAudioSystem::open(lookup.pulse_server);
  if (!pulse) return std::unexpected(pulse.error());
  return OpenedAudioSystem{std::move(*pulse), Backend::PulseAudio, std::move(reason)};
}

// Both kinds of server are asked; the one whose devices the user's programs use wins.
std::expected<OpenedAudioSystem, std::string> choose(const BackendLookup& lookup) {
  auto pulse = PulseAudioSystem::connect(lookup.pulse_server);
  const std::optional<std::string> server =
      pulse ? (*pulse)->server_name() : std::optional<std::string>();
  auto native = PipeWireAudioSystem::connect(lookup.pipewire_remote);
  if (server && native) {
    if (pipewire_serves_pulseaudio(*server)) {
      return OpenedAudioSystem{std::move(*native), Backend::PipeWire,
                               "the PulseAudio server is PipeWire's own, \"" + *server + "\""};
    }
    return OpenedAudioSystem{std::move(*pulse), Backend::PulseAudio,
                             "the PulseAudio server \"" + *server +
                                 "\" is not PipeWire's: the PipeWire daemon beside it serves "
                                 "programs no sound"};
  }
  if (server) return OpenedAudioSystem{std::move(*pulse), Backend::PulseAudio, {}};
  if (native && (*native)->serves_sound()) {
    return OpenedAudioSystem{std::move(*native), Backend::PipeWire, {}};
  }
  return open_pulse(lookup, native ? "the PipeWire daemon has no audio devices and no PulseAudio "
                                     "server answers yet"
                                   : "");
}

}  // namespace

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

std::expected<OpenedAudioSystem, std::string> open_audio_system(const BackendLookup& lookup) {
  const auto forced = forced_backend(lookup.forced);
  if (!forced) return std::unexpected(forced.error());
  if (!*forced) return choose(lookup);
  if (**forced == Backend::PulseAudio) return open_pulse(lookup, forced_reason());
  auto native = PipeWireAudioSystem::connect(lookup.pipewire_remote);
  if (!native) return std::unexpected(native.error());
  return OpenedAudioSystem{std::move(*native), Backend::PipeWire, forced_reason()};
}

std::expected<OpenedAudioSystem, std::string> open_audio_system() {
  return open_audio_system(BackendLookup{std::getenv(std::string(kBackendVariable).c_str()),
                                         std::nullopt, std::nullopt});
}

}  // namespace vornix_host
