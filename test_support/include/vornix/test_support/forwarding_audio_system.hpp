/*
 * Implements every AudioSystem call by passing its arguments to the system held by reference and
 * returning that system's result as it is; nothing is cached, checked or translated on the way. A
 * subclass overrides only the calls it watches and reaches the real system by calling the base
 * version, before or after its own work. The protected constructor lets it exist only as a base.
 */
#pragma once

// An audio system that hands every call on to another one, unchanged: the base of the tests'
// decorators, which override only the calls they watch or change.
//
// It does not own the system it forwards to: the decorator owns it (or shares it) and decides
// when it ends, since a backend that is shutting down may still run IO procedures that reach into
// the decorator's own members.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/host/audio_system.hpp"

namespace vornix_test {

class ForwardingAudioSystem : public vornix_host::AudioSystem {
 public:
  using ObjectId = vornix_host::ObjectId;
  using Status = vornix_host::Status;
  using PropertyAddress = vornix_host::PropertyAddress;
  using InputError = vornix_host::InputError;

  // The same data_size pointer is handed on, so whatever size the inner system writes back through
  // it reaches the caller directly.
  Status get_property_data(ObjectId object, const PropertyAddress& address,
                           std::uint32_t qualifier_size, const void* qualifier,
                           std::uint32_t* data_size, void* data) override {
    return inner_.get_property_data(object, address, qualifier_size, qualifier, data_size, data);
  }
  Status set_property_data(ObjectId object, const PropertyAddress& address,
                           std::uint32_t qualifier_size, const void* qualifier,
                           std::uint32_t data_size, const void* data) override {
    return inner_.set_property_data(object, address, qualifier_size, qualifier, data_size, data);
  }
  // The listener and client_data reach the inner system as given, so its notifications go straight
  // to the caller's listener with the caller's client_data, never through this object; a decorator
  // that wants to see them must wrap the listener itself.
  Status add_property_listener(ObjectId object, const PropertyAddress& address,
                               vornix_host::PropertyListenerProc listener,
                               void* client_data) override {
    return inner_.add_property_listener(object, address, listener, client_data);
  }
  Status remove_property_listener(ObjectId object, const PropertyAddress& address,
                                  vornix_host::PropertyListenerProc listener,
                                  void* client_data) override {
    return inner_.remove_property_listener(object, address, listener, client_data);
  }
  // The id the inner system writes into proc_id is the one the caller later passes, unchanged, to
  // device_start, device_stop and destroy_io_proc_id.
  Status create_io_proc_id(ObjectId device, vornix_host::IoProc proc, void* client_data,
                           vornix_host::IoProcId* proc_id) override {
    return inner_.create_io_proc_id(device, proc, client_data, proc_id);
  }
  Status device_start(ObjectId device, vornix_host::IoProcId proc_id) override {
    return inner_.device_start(device, proc_id);
  }
  Status device_stop(ObjectId device, vornix_host::IoProcId proc_id) override {
    return inner_.device_stop(device, proc_id);
  }
  Status destroy_io_proc_id(ObjectId device, vornix_host::IoProcId proc_id) override {
    return inner_.destroy_io_proc_id(device, proc_id);
  }
  Status create_virtual_device(std::string_view uid) override {
    return inner_.create_virtual_device(uid);
  }

  std::expected<std::vector<ObjectId>, InputError> devices() override { return inner_.devices(); }
  std::expected<std::vector<vornix_host::SupportedInputConfig>, InputError>
  supported_input_configs(ObjectId device) override {
    return inner_.supported_input_configs(device);
  }
  std::expected<std::string, InputError> device_name(ObjectId device) override {
    return inner_.device_name(device);
  }
  std::expected<vornix_host::InputConfig, InputError> default_input_config(
      ObjectId device) override {
    return inner_.default_input_config(device);
  }
  std::expected<std::unique_ptr<vornix_host::InputStream>, InputError> build_input_stream(
      vornix_host::DeviceHandle device, const vornix_host::StreamConfig& config,
      vornix_host::SampleFormat format, vornix_host::DataCallback on_data,
      vornix_host::ErrorCallback on_error) override {
    // Both callbacks are taken by value and moved on, so no copy stays here, and the returned
    // stream is the inner system's own, not wrapped.
    return inner_.build_input_stream(device, config, format, std::move(on_data),
                                     std::move(on_error));
  }

  bool capture_media_available() override { return inner_.capture_media_available(); }
  int capture_authorization_status() override { return inner_.capture_authorization_status(); }
  // The handler is moved on as well, so the answer reaches it without passing through this object.
  void request_capture_access(vornix_host::PermissionHandler handler) override {
    inner_.request_capture_access(std::move(handler));
  }

  // The token is the inner system's own, and end_activity hands it back as given.
  vornix_host::ActivityToken begin_activity(std::uint64_t options,
                                            std::string_view reason) override {
    return inner_.begin_activity(options, reason);
  }
  void end_activity(vornix_host::ActivityToken token) override { inner_.end_activity(token); }

 protected:
  // `inner` must outlive this object's use; the derived class keeps it alive.
  explicit ForwardingAudioSystem(vornix_host::AudioSystem& inner) : inner_(inner) {}

 private:
  // Being a reference, it cannot be reseated after construction, and it makes the implicit copy
  // and move assignment deleted.
  vornix_host::AudioSystem& inner_;
};

}  // namespace vornix_test
