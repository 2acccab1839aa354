#pragma once

// An audio system that forwards every call to another one and counts the queries about devices
// (properties, device lists, names), so that a test can tell how often the engine looked for
// microphones.

#include <atomic>
#include <memory>

#include "vornix/host/audio_system.hpp"

namespace vornix::test_support {

namespace host = vornix_host;

class CountingAudioSystem final : public host::AudioSystem {
 public:
  explicit CountingAudioSystem(std::shared_ptr<host::AudioSystem> inner)
      : inner_(std::move(inner)) {}

  std::size_t queries() const { return queries_.load(); }

  host::Status get_property_data(host::ObjectId object, const host::PropertyAddress& address,
                                 std::uint32_t qualifier_size, const void* qualifier,
                                 std::uint32_t* data_size, void* data) override {
    queries_.fetch_add(1);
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
    return inner_->create_io_proc_id(device, proc, client_data, proc_id);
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
    queries_.fetch_add(1);
    return inner_->devices();
  }
  std::expected<std::vector<host::SupportedInputConfig>, host::InputError> supported_input_configs(
      host::ObjectId device) override {
    return inner_->supported_input_configs(device);
  }
  std::expected<std::string, host::InputError> device_name(host::ObjectId device) override {
    queries_.fetch_add(1);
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
  std::shared_ptr<host::AudioSystem> inner_;
  std::atomic<std::size_t> queries_{0};
};

}  // namespace vornix::test_support
