#pragma once

// An audio system that forwards to another one and taps what every IO procedure hands over.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/host/audio_system.hpp"
#include "vornix/test_support/voice_judge.hpp"

namespace vornix_test {

namespace host = vornix_host;

// An audio system with a tap on every IO procedure: it copies buffer 0 of each cycle, which is
// what the engine hands to the server, notes when, and then calls `after_cycle` with the
// procedure's client data. (A test-only observer; it allocates on the IO thread, which the
// engine itself never does.)
class TappedAudioSystem final : public host::AudioSystem {
 public:
  using AfterCycle = std::function<void(void* client_data)>;

  TappedAudioSystem(std::unique_ptr<host::AudioSystem> inner, Tap& tap,
                    AfterCycle after_cycle = nullptr)
      : inner_(std::move(inner)), tap_(tap), after_cycle_(std::move(after_cycle)) {}

  host::Status get_property_data(host::ObjectId object, const host::PropertyAddress& address,
                                 std::uint32_t qualifier_size, const void* qualifier,
                                 std::uint32_t* data_size, void* data) override {
    return inner_->get_property_data(object, address, qualifier_size, qualifier, data_size, data);
  }
  host::Status set_property_data(host::ObjectId object, const host::PropertyAddress& address,
                                 std::uint32_t qualifier_size, const void* qualifier,
                                 std::uint32_t data_size, const void* data) override {
    return inner_->set_property_data(object, address, qualifier_size, qualifier, data_size, data);
  }
  host::Status add_property_listener(host::ObjectId object, const host::PropertyAddress& address,
                                     host::PropertyListenerProc listener,
                                     void* client_data) override {
    return inner_->add_property_listener(object, address, listener, client_data);
  }
  host::Status remove_property_listener(host::ObjectId object, const host::PropertyAddress& address,
                                        host::PropertyListenerProc listener,
                                        void* client_data) override {
    return inner_->remove_property_listener(object, address, listener, client_data);
  }
  host::Status create_io_proc_id(host::ObjectId device, host::IoProc proc, void* client_data,
                                 host::IoProcId* proc_id) override {
    taps_.push_back(std::make_unique<TapEntry>(TapEntry{proc, client_data, &tap_, &after_cycle_}));
    return inner_->create_io_proc_id(device, tapped_io_proc, taps_.back().get(), proc_id);
  }
  host::Status device_start(host::ObjectId device, host::IoProcId proc_id) override {
    return inner_->device_start(device, proc_id);
  }
  host::Status device_stop(host::ObjectId device, host::IoProcId proc_id) override {
    return inner_->device_stop(device, proc_id);
  }
  host::Status destroy_io_proc_id(host::ObjectId device, host::IoProcId proc_id) override {
    return inner_->destroy_io_proc_id(device, proc_id);
  }
  std::expected<std::vector<host::ObjectId>, host::InputError> devices() override {
    return inner_->devices();
  }
  std::expected<std::vector<host::SupportedInputConfig>, host::InputError> supported_input_configs(
      host::ObjectId device) override {
    return inner_->supported_input_configs(device);
  }
  std::expected<std::string, host::InputError> device_name(host::ObjectId device) override {
    return inner_->device_name(device);
  }
  std::expected<host::InputConfig, host::InputError> default_input_config(
      host::ObjectId device) override {
    return inner_->default_input_config(device);
  }
  std::expected<std::unique_ptr<host::InputStream>, host::InputError> build_input_stream(
      host::DeviceHandle device, const host::StreamConfig& config, host::SampleFormat format,
      host::DataCallback on_data, host::ErrorCallback on_error) override {
    return inner_->build_input_stream(device, config, format, std::move(on_data),
                                      std::move(on_error));
  }
  bool capture_media_available() override { return inner_->capture_media_available(); }
  int capture_authorization_status() override { return inner_->capture_authorization_status(); }
  void request_capture_access(host::PermissionHandler handler) override {
    inner_->request_capture_access(std::move(handler));
  }
  host::ActivityToken begin_activity(std::uint64_t options, std::string_view reason) override {
    return inner_->begin_activity(options, reason);
  }
  void end_activity(host::ActivityToken token) override { inner_->end_activity(token); }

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

  // Declared first so that they outlive the backend, which may still run a procedure while it
  // shuts down.
  std::vector<std::unique_ptr<TapEntry>> taps_;
  std::unique_ptr<host::AudioSystem> inner_;
  Tap& tap_;
  AfterCycle after_cycle_;
};

}  // namespace vornix_test
