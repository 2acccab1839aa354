#pragma once

// The link to the virtual microphone: a device that bears a fixed UID (installed apart from this
// program, or made by the audio system when missing) and whose output side carries what other
// programs hear. `Target::find` locates it; a `Sink` is the IO procedure and is-alive listener
// registered on it for one pipeline.
//
// Threads: `Target::find`, `Sink::link` and a `Sink`'s destruction run on the "engine" thread;
// `io_proc` on the device's IO thread (it never locks or allocates); `on_alive_change` on the
// system's notification thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "vornix/base/poison_mutex.hpp"
#include "vornix/engine/pipeline/playback.hpp"
#include "vornix/host/audio_system.hpp"

namespace vornix_engine::virtual_mic::hal {

inline constexpr std::string_view kVirtualDeviceUid = "com.kestovar.vornix.output";
// The virtual microphone as this program creates it when the system lacks it: the device it plays
// into, mono at 48 kHz, and the microphone "Vornix Microphone" that other programs record from.
inline constexpr vornix_host::VirtualDeviceShape kVirtualDevice{
    kVirtualDeviceUid, "Vornix Output", "vornix_microphone", "Vornix Microphone", 48000, 1};
// The IO buffer size asked of the virtual device, in frames.
inline constexpr std::uint32_t kIoBufferFrames = 128;
// Mono frames handled per pull; larger device buffers are walked in chunks of this size.
inline constexpr std::size_t kScratchFrames = 8192;

enum class FindError {
  Missing,   // no device bears the UID
  Unusable,  // the device exists but its rate cannot be read or is not positive
};

struct Target {
  double rate = 0.0;         // nominal sample rate in Hz, always > 0
  std::uint32_t device = 0;  // never 0

  static std::expected<Target, FindError> find(vornix_host::AudioSystem& system);
  // Like `find`, but the system first makes whatever is missing of the virtual microphone (a
  // server that came up without it, or a microphone removed while the device stayed). The device
  // counts as missing unless the whole of it is there.
  static std::expected<Target, FindError> find_or_create(vornix_host::AudioSystem& system);
};

// Has the system make whatever is missing of the virtual microphone; whether it is whole now.
bool provide(vornix_host::AudioSystem& system);

struct SinkState {
  pipeline::Playback playback;
  std::array<float, kScratchFrames> scratch{};
};

// Takes the error value of the capture stream; the pipeline's callback only raises its failure
// flag.
using FailureCallback = std::move_only_function<void(const vornix_host::InputError&)>;

// Guards the failure callback. A callback that ended by a fatal error leaves it poisoned, and
// later notifications are then skipped.
struct ListenerContext {
  explicit ListenerContext(FailureCallback callback)
      : failure("listener context", std::move(callback)) {}
  vornix_base::PoisonMutex<FailureCallback> failure;
};

// The IO procedure: every output buffer receives the mono signal pulled from the playback in
// all its channels; only buffer 0 advances the playback. Client data: the `SinkState`.
vornix_host::Status io_proc(vornix_host::ObjectId device, const vornix_host::TimeStamp* now,
                            const vornix_host::AudioBufferList* input,
                            const vornix_host::TimeStamp* input_time,
                            vornix_host::AudioBufferList* output,
                            const vornix_host::TimeStamp* output_time, void* client_data);

// The is-alive listener: re-reads the property and, when the device is gone or unreadable, calls
// the failure callback with the device-not-available error. Client data: the `ListenerContext`.
vornix_host::Status on_alive_change(vornix_host::AudioSystem& system, vornix_host::ObjectId object,
                                    std::uint32_t address_count,
                                    const vornix_host::PropertyAddress* addresses,
                                    void* client_data);

// The walk of `io_proc`, with the pull given as a callable taking a `std::span<float>`.
template <class Pull>
void fill_output_buffers(vornix_host::AudioBufferList& output,
                         std::span<float, kScratchFrames> scratch, Pull&& pull) noexcept {
  for (std::uint32_t k = 0; k < output.count; ++k) {
    const vornix_host::AudioBuffer& buffer = output.buffers[k];
    if (buffer.data == nullptr || buffer.byte_size < sizeof(float)) continue;
    const std::size_t channels = buffer.channels == 0 ? 1 : buffer.channels;
    const std::size_t samples = buffer.byte_size / sizeof(float);
    float* data = static_cast<float*>(buffer.data);
    for (std::size_t start = 0; start < samples; start += kScratchFrames * channels) {
      const std::size_t chunk = std::min(kScratchFrames * channels, samples - start);
      // A pull of no frames would still count as the playback's first pull and fix its
      // thresholds for a zero-sized buffer, so a chunk smaller than a frame pulls nothing.
      const std::size_t whole_frames = chunk / channels;
      if (k == 0 && whole_frames > 0) pull(scratch.first(whole_frames));
      for (std::size_t at = 0; at < chunk; ++at) data[start + at] = scratch[at / channels];
    }
  }
}

// The registration on the virtual device. Destroying it stops the device for the IO procedure,
// destroys the IO procedure, removes the listener, then releases the state and the context.
class Sink {
 public:
  enum class LinkError { IoProcRefused, StartRefused };

  // Sets the IO buffer size, creates the IO procedure, adds the is-alive listener and starts the
  // device. On failure everything done so far is undone and released before returning.
  static std::expected<Sink, LinkError> link(vornix_host::AudioSystem& system, const Target& target,
                                             pipeline::Playback playback,
                                             FailureCallback on_failure);

  Sink(vornix_host::AudioSystem& system, vornix_host::IoProcId proc_id,
       std::unique_ptr<SinkState> state, std::unique_ptr<ListenerContext> listener,
       std::uint32_t device);
  Sink(Sink&& other) noexcept;
  Sink& operator=(Sink&&) = delete;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink();

  std::uint32_t device() const noexcept { return device_; }

 private:
  vornix_host::AudioSystem* system_;
  vornix_host::IoProcId proc_id_;
  std::unique_ptr<SinkState> state_;
  std::unique_ptr<ListenerContext> listener_;
  std::uint32_t device_;
};

}  // namespace vornix_engine::virtual_mic::hal
