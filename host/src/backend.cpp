#include "vornix/host/backend.hpp"

#include <cstdlib>

#include "vornix/base/thread.hpp"
#include "vornix/host/answer_deadline.hpp"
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

// What a server that failed to connect has to say at start: that it is frozen, where it missed
// the deadline; nothing where it is simply not there.
template <class System>
std::string missed(const std::expected<System, std::string>& connected) {
  return !connected && is_no_answer_in_time(connected.error()) ? connected.error() : "";
}

std::string joined(std::string first, const std::string& second) {
  if (first.empty()) return second;
  return second.empty() ? first : first + "; " + second;
}

// Both kinds of server are asked, at the same time, each within the deadline; the one whose
// devices the user's programs use wins.
std::expected<OpenedAudioSystem, std::string> choose(const BackendLookup& lookup) {
  using NativeResult = std::expected<std::unique_ptr<PipeWireAudioSystem>, std::string>;
  NativeResult native = std::unexpected(std::string());
  const auto ask_native = [&] { native = PipeWireAudioSystem::connect(lookup.pipewire_remote); };
  auto asking = vornix_base::spawn_named("backend choice", ask_native);
  auto pulse = PulseAudioSystem::connect(lookup.pulse_server);
  if (asking) {
    asking->join();
  } else {
    ask_native();
  }
  const auto server = pulse ? (*pulse)->server_info() : std::nullopt;
  if (server && native) {
    if (pipewire_serves_pulseaudio(server->name)) {
      // The PulseAudio server may be another daemon's than the one at the PipeWire socket
      // (PULSE_SERVER and PIPEWIRE_REMOTE set apart): only the same daemon serves its sound.
      if ((*native)->cookie() == server->cookie) {
        return OpenedAudioSystem{
            std::move(*native), Backend::PipeWire,
            "the PulseAudio server is PipeWire's own, \"" + server->name + "\""};
      }
      return OpenedAudioSystem{std::move(*pulse), Backend::PulseAudio,
                               "the PulseAudio server \"" + server->name +
                                   "\" is another PipeWire daemon's than the one at the PipeWire "
                                   "socket (their cookies differ)"};
    }
    return OpenedAudioSystem{std::move(*pulse), Backend::PulseAudio,
                             "the PulseAudio server \"" + server->name +
                                 "\" is not PipeWire's: the PipeWire daemon beside it serves "
                                 "programs no sound"};
  }
  if (server) return OpenedAudioSystem{std::move(*pulse), Backend::PulseAudio, missed(native)};
  if (native && (*native)->serves_sound()) {
    return OpenedAudioSystem{std::move(*native), Backend::PipeWire, missed(pulse)};
  }
  return open_pulse(
      lookup, joined(missed(pulse), native ? "the PipeWire daemon has no audio devices and no "
                                             "PulseAudio server answers yet"
                                           : missed(native)));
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
