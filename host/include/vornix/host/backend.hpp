#pragma once

// Which backend the program's audio system runs on: the native PipeWire one when a PipeWire
// daemon answers, else the PulseAudio one (which also waits for a server that starts later). The
// environment variable VORNIX_AUDIO_BACKEND ("pipewire" or "pulseaudio") forces either. Chosen
// once, at start; the choice holds for the whole process.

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

struct OpenedAudioSystem {
  std::unique_ptr<AudioSystem> system;
  Backend backend;
};

// Opens the audio system as described above, reading the variable from the environment. Fails
// with a text when the variable holds an unknown value, when a forced PipeWire backend finds no
// daemon, or when the PulseAudio backend's own loop cannot run.
std::expected<OpenedAudioSystem, std::string> open_audio_system();

}  // namespace vornix_host
