#pragma once

// An audio system that forwards to another one and taps what every IO procedure hands over and,
// when asked, what the microphone delivers.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vornix/host/audio_system.hpp"
#include "vornix/test_support/forwarding_audio_system.hpp"
#include "vornix/test_support/voice_judge.hpp"

namespace vornix_test {

namespace host = vornix_host;

// An audio system with a tap on every IO procedure: it copies buffer 0 of each cycle, which is
// what the engine hands to the server, notes when, and then calls `after_cycle` with the
// procedure's client data. (A test-only observer; it allocates on the IO thread, which the
// engine itself never does.)
class TappedAudioSystem final : public ForwardingAudioSystem {
 public:
  using AfterCycle = std::function<void(void* client_data)>;

  TappedAudioSystem(std::unique_ptr<host::AudioSystem> inner, Tap& tap,
                    AfterCycle after_cycle = nullptr)
      : ForwardingAudioSystem(*inner),
        tap_(tap),
        after_cycle_(std::move(after_cycle)),
        inner_(std::move(inner)) {}

  // Taps the first channel of every input stream's deliveries too (of 32-bit float or 16-bit
  // integer samples); like the IO procedures' tap, it allocates on the capture thread.
  void tap_captures(Tap& captured) { captured_ = &captured; }

  std::expected<std::unique_ptr<host::InputStream>, host::InputError> build_input_stream(
      host::DeviceHandle device, const host::StreamConfig& config, host::SampleFormat format,
      host::DataCallback on_data, host::ErrorCallback on_error) override {
    if (captured_ != nullptr &&
        (format == host::SampleFormat::F32 || format == host::SampleFormat::I16)) {
      on_data = [tap = captured_, channels = std::max<std::uint32_t>(config.channels, 1),
                 inner = std::move(on_data)](const host::InputData& data,
                                             const host::InputTiming& timing) mutable {
        std::vector<float> mono(data.sample_count / channels);
        for (std::size_t j = 0; j < mono.size(); ++j) {
          mono[j] = data.format == host::SampleFormat::F32
                        ? static_cast<const float*>(data.data)[j * channels]
                        : static_cast<const std::int16_t*>(data.data)[j * channels] / 32768.0f;
        }
        tap->add(mono.data(), mono.size());
        inner(data, timing);
      };
    }
    return ForwardingAudioSystem::build_input_stream(device, config, format, std::move(on_data),
                                                     std::move(on_error));
  }

  host::Status create_io_proc_id(host::ObjectId device, host::IoProc proc, void* client_data,
                                 host::IoProcId* proc_id) override {
    taps_.push_back(std::make_unique<TapEntry>(TapEntry{proc, client_data, &tap_, &after_cycle_}));
    return ForwardingAudioSystem::create_io_proc_id(device, tapped_io_proc, taps_.back().get(),
                                                    proc_id);
  }

 private:
  struct TapEntry {
    host::IoProc proc;
    void* client_data;
    Tap* tap;
    const AfterCycle* after_cycle;
  };

  static host::Status tapped_io_proc(host::ObjectId device, const host::TimeStamp* now,
                                     const host::AudioBufferList* input,
                                     const host::TimeStamp* input_time,
                                     host::AudioBufferList* output,
                                     const host::TimeStamp* output_time, void* client_data) {
    auto* entry = static_cast<TapEntry*>(client_data);
    const host::Status status =
        entry->proc(device, now, input, input_time, output, output_time, entry->client_data);
    if (output != nullptr && output->count > 0 && output->buffers[0].data != nullptr) {
      const host::AudioBuffer& buffer = output->buffers[0];
      const std::size_t channels = std::max<std::uint32_t>(buffer.channels, 1);
      const auto* samples = static_cast<const float*>(buffer.data);
      std::vector<float> mono(buffer.byte_size / sizeof(float) / channels);
      for (std::size_t j = 0; j < mono.size(); ++j) mono[j] = samples[j * channels];
      entry->tap->add(mono.data(), mono.size());
    }
    if (*entry->after_cycle) (*entry->after_cycle)(entry->client_data);
    return status;
  }

  // Declared before the backend so that they outlive it: it may still run a procedure while it
  // shuts down.
  std::vector<std::unique_ptr<TapEntry>> taps_;
  Tap& tap_;
  Tap* captured_ = nullptr;
  AfterCycle after_cycle_;
  std::unique_ptr<host::AudioSystem> inner_;
};

}  // namespace vornix_test
