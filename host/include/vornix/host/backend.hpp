#pragma once

// Which backend the program's audio system runs on: the one whose devices the user's programs
// use. Chosen once, at start; the choice holds for the whole process.
//
// Both kinds of server are asked at the same time, each within `kAnswerDeadline`; one that does
// not answer in time counts as not answering, and the reason says so.
//
// - A PulseAudio server answers that is PipeWire's own (it names itself "PulseAudio (on PipeWire
//   x.y.z)") and reports the cookie of the daemon at the PipeWire socket: PipeWire serves the
//   sound, natively. Another daemon's PulseAudio server: PulseAudio, as below.
// - A PulseAudio server of its own answers: PulseAudio, also beside a PipeWire daemon, which then
//   serves other programs no sound (desktops run one for screen sharing).
// - No PulseAudio server answers: PipeWire natively where its graph has audio devices; else
//   PulseAudio, which also waits for a server that starts later.
// - The environment variable VORNIX_AUDIO_BACKEND ("pipewire" or "pulseaudio") forces either.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/host/audio_system.hpp"

namespace vornix_host {

enum class Backend { PipeWire, PulseAudio };

inline constexpr std::string_view kBackendVariable = "VORNIX_AUDIO_BACKEND";

// "PipeWire" or "PulseAudio".
std::string_view backend_name(Backend backend);

// The backend a value of the variable forces; none for an unset or empty value; an error text
// for any other value.
std::expected<std::optional<Backend>, std::string> forced_backend(const char* value);

// Where the choice looks.
struct BackendLookup {
  const char* forced = nullptr;  // the variable's value, if set
  // The PulseAudio server and the PipeWire daemon; none: the libraries' own lookup (which
  // honours PULSE_SERVER and PIPEWIRE_REMOTE).
  std::optional<std::string> pulse_server;
  std::optional<std::string> pipewire_remote;
};

struct OpenedAudioSystem {
  std::unique_ptr<AudioSystem> system;
  Backend backend;
  // Why this backend, where the other one answered too or the variable forced it; empty
  // otherwise.
  std::string reason;
};

// Opens the audio system as described above. Fails with a text when the variable holds an
// unknown value, when a forced PipeWire backend finds no daemon, or when the PulseAudio
// backend's own loop cannot run.
std::expected<OpenedAudioSystem, std::string> open_audio_system(const BackendLookup& lookup);
// The same, with the variable read from the environment.
std::expected<OpenedAudioSystem, std::string> open_audio_system();

}  // namespace vornix_host
