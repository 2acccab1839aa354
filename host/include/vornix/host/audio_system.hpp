#pragma once

// The engine's one way into the audio system. Three backends implement it: `sim::SimAudioSystem`
// (in-process, for tests and offline runs), `pulse::PulseAudioSystem` (a PulseAudio or
// PipeWire-Pulse server) and `pipewire::PipeWireAudioSystem` (a PipeWire daemon, natively). The
// engine receives an `AudioSystem&` and never learns which one runs.
//
// All calls may come from any thread unless noted; none of them may be made from inside an IO
// procedure or a data callback.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/host/hal.hpp"
#include "vornix/host/input.hpp"

namespace vornix_host {

// Capture permission status, as the system reports it.
namespace permission {
constexpr int kNotDetermined = 0;
constexpr int kRestricted = 1;
constexpr int kDenied = 2;
constexpr int kAuthorized = 3;
}  // namespace permission

// Called at most once with the user's answer, on a thread of the system's choosing. The system
// may also destroy it without calling it; whoever waits on it must treat that as a refusal.
using PermissionHandler = std::move_only_function<void(bool granted)>;

// Opaque token of a begun process activity; 0 is never a valid token.
using ActivityToken = std::uint64_t;

// The shape of the virtual microphone: a device without input that this program plays into,
// found by `uid` through the UID translation, and beside it a microphone that other programs
// record from, which hears what the device is handed.
struct VirtualDeviceShape {
  std::string_view uid;                     // also the device's name on the system
  std::string_view description;             // the device's name as users see it
  std::string_view microphone_name;         // the microphone's name on the system
  std::string_view microphone_description;  // the microphone's name as users see it
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // --- Hardware abstraction: properties, IO procedures, listeners ---------------------------

  // Reads a property into `data`, whose size in bytes `*data_size` gives and receives. For the
  // UID translation the qualifier is a `const char*` naming a NUL-terminated UTF-8 UID.
  virtual Status get_property_data(ObjectId object, const PropertyAddress& address,
                                   std::uint32_t qualifier_size, const void* qualifier,
                                   std::uint32_t* data_size, void* data) = 0;
  virtual Status set_property_data(ObjectId object, const PropertyAddress& address,
                                   std::uint32_t qualifier_size, const void* qualifier,
                                   std::uint32_t data_size, const void* data) = 0;
  // After `remove_property_listener` returns, the listener is not called again.
  virtual Status add_property_listener(ObjectId object, const PropertyAddress& address,
                                       PropertyListenerProc listener, void* client_data) = 0;
  virtual Status remove_property_listener(ObjectId object, const PropertyAddress& address,
                                          PropertyListenerProc listener, void* client_data) = 0;
  virtual Status create_io_proc_id(ObjectId device, IoProc proc, void* client_data,
                                   IoProcId* proc_id) = 0;
  // From a successful start until the matching stop, `proc` runs once per IO cycle.
  virtual Status device_start(ObjectId device, IoProcId proc_id) = 0;
  virtual Status device_stop(ObjectId device, IoProcId proc_id) = 0;
  // After it returns, the IO procedure is not called again.
  virtual Status destroy_io_proc_id(ObjectId device, IoProcId proc_id) = 0;

  // --- Input library --------------------------------------------------------------------------

  // Every device id, in the system's order.
  virtual std::expected<std::vector<ObjectId>, InputError> devices() = 0;
  // The device's input configurations; empty for a device without input.
  virtual std::expected<std::vector<SupportedInputConfig>, InputError> supported_input_configs(
      ObjectId device) = 0;
  virtual std::expected<std::string, InputError> device_name(ObjectId device) = 0;
  virtual std::expected<InputConfig, InputError> default_input_config(ObjectId device) = 0;
  virtual std::expected<std::unique_ptr<InputStream>, InputError> build_input_stream(
      DeviceHandle device, const StreamConfig& config, SampleFormat format, DataCallback on_data,
      ErrorCallback on_error) = 0;

  // --- Capture permission ---------------------------------------------------------------------

  // Whether the capture media type exists at all on this system.
  virtual bool capture_media_available() = 0;
  virtual int capture_authorization_status() = 0;
  virtual void request_capture_access(PermissionHandler handler) = 0;

  // --- The virtual device --------------------------------------------------------------------

  // Makes sure the virtual device is whole (the device, its microphone and whatever joins them),
  // making what is missing; succeeds only when it is whole. Creators that race (this process and
  // another, or a script) end with at least one whole device. The user's default output and
  // input stay what they were, a default that nobody chose stays unchosen, and what is created
  // stays when this object and the program end. Fails with the system's reason when no server
  // answers or the server refuses.
  virtual std::expected<void, std::string> provide_virtual_device(
      const VirtualDeviceShape& shape) = 0;

  // --- Process activities ---------------------------------------------------------------------

  // 0 when the system gives no token.
  virtual ActivityToken begin_activity(std::uint64_t options, std::string_view reason) = 0;
  virtual void end_activity(ActivityToken token) = 0;
};

}  // namespace vornix_host
