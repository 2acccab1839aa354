#pragma once

// An in-process audio system for tests and offline runs. Devices, their names, input
// configurations, the default input, a virtual output device with a UID and nominal rate, IO
// procedures and input streams all live in memory, and tests steer it: add or remove devices,
// change the default input, kill a device, fail streams, set the capture permission and the
// answer to a request, and read back what each device's IO procedure wrote.
//
// With `Clock::Manual` nothing runs by itself: `run_io_cycles` and `pump_input` call the IO
// procedures and data callbacks on the calling thread, so tests are deterministic. With
// `Clock::RealTime` a ticker thread runs every started IO procedure and playing stream at its
// device's rate and buffer size, as real hardware would.
//
// Listener notifications caused by a control call (`kill_device`, `remove_device`) run on the
// thread that made it. The system must outlive every stream it built.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornix/host/audio_system.hpp"

namespace vornix_host::sim {

enum class Clock { Manual, RealTime };

// The signal a device delivers: sample value (nominally in [-1, 1]) of `channel` in `frame`,
// counted from the stream's start.
using Signal = std::function<double(std::uint64_t frame, std::uint16_t channel)>;

struct DeviceSpec {
  std::string name;
  // Input side. An empty list means the device offers no input.
  std::vector<SupportedInputConfig> input_configs;
  // The default input configuration; by default derived from the first input configuration.
  std::optional<InputConfig> default_input_config;
  std::uint32_t default_input_buffer_frames = 512;
  // Faults to inject into the input library.
  bool input_configs_fail = false;
  bool name_fails = false;
  std::optional<InputErrorKind> default_config_error;
  std::optional<InputErrorKind> build_stream_error;
  std::optional<InputErrorKind> play_error;

  // Output side (the virtual device).
  std::optional<std::string> uid;
  double nominal_rate = 48000.0;
  bool nominal_rate_fails = false;
  std::vector<std::uint32_t> output_buffer_channels = {2};  // one entry per output buffer
  std::uint32_t buffer_frame_size = 512;
  bool create_io_proc_fails = false;
  bool start_fails = false;
};

// A convenient real microphone: one input configuration at `rate` with a buffer-size range.
DeviceSpec microphone(std::string name, std::uint32_t rate = 48000, std::uint16_t channels = 1,
                      SampleFormat format = SampleFormat::F32,
                      std::optional<BufferSizeRange> range = BufferSizeRange{14, 4096});
// An output-only device (no input configurations).
DeviceSpec speakers(std::string name);
// The virtual device: an output device bearing `uid`.
DeviceSpec virtual_device(std::string uid, double rate = 48000.0,
                          std::vector<std::uint32_t> buffer_channels = {2});

enum class PermissionAnswer { Grant, Deny, NoAnswer, Hold };

enum class HalCall {
  SetBufferFrameSize,
  CreateIoProc,
  AddListener,
  DeviceStart,
  DeviceStop,
  DestroyIoProc,
  RemoveListener,
};

struct HalCallRecord {
  HalCall call;
  ObjectId device;
};

struct OpenedStream {
  DeviceHandle device;
  StreamConfig config;
  SampleFormat format;
};

class SimAudioSystem final : public AudioSystem {
 public:
  explicit SimAudioSystem(Clock clock = Clock::Manual);
  ~SimAudioSystem() override;
  SimAudioSystem(const SimAudioSystem&) = delete;
  SimAudioSystem& operator=(const SimAudioSystem&) = delete;

  // --- Test controls --------------------------------------------------------------------------

  ObjectId add_device(DeviceSpec spec);
  // The device disappears: its listeners hear of it, its IO procedures stop, and streams opened
  // on it with `is_default` false report it to their error callbacks.
  void remove_device(ObjectId device);
  // The device stays listed but is no longer alive; its listeners hear of it.
  void kill_device(ObjectId device);
  // Listeners of `device` are told its is-alive property changed, without a change.
  void notify_alive(ObjectId device);
  void set_default_input(std::optional<ObjectId> device);
  void set_devices_fail(bool fail);
  void set_signal(ObjectId device, Signal signal);
  // Every stream open on `device` reports `kind` to its error callback.
  void fail_streams(ObjectId device, InputErrorKind kind = InputErrorKind::DeviceNotAvailable);

  // Manual clock: run `cycles` IO cycles of every started IO procedure on `device`.
  void run_io_cycles(ObjectId device, std::size_t cycles);
  // Manual clock: deliver `frames` frames of the device's signal to every playing stream on
  // `device`, in render cycles of the stream's buffer size.
  void pump_input(ObjectId device, std::size_t frames);

  // What the IO procedures wrote into output buffer `buffer` of `device`, every cycle appended.
  std::vector<float> received(ObjectId device, std::size_t buffer = 0) const;
  std::optional<std::uint32_t> buffer_frame_size(ObjectId device) const;

  void set_permission_status(int status);
  void set_permission_answer(PermissionAnswer answer);
  // Answers (or, with none, drops) a request held under `PermissionAnswer::Hold`.
  void answer_held_request(std::optional<bool> granted);
  std::size_t permission_requests() const;

  void set_activity_refused(bool refused);
  std::optional<std::uint64_t> last_activity_options() const;
  std::optional<std::string> last_activity_reason() const;

  // Counts of what is registered now.
  std::size_t live_io_procs() const;
  std::size_t running_io_procs() const;
  std::size_t live_listeners() const;
  std::size_t live_streams() const;
  std::size_t playing_streams() const;
  std::size_t live_activities() const;
  std::vector<HalCallRecord> hal_calls() const;
  std::vector<OpenedStream> opened_streams() const;

  // --- AudioSystem ----------------------------------------------------------------------------

  Status get_property_data(ObjectId object, const PropertyAddress& address,
                           std::uint32_t qualifier_size, const void* qualifier,
                           std::uint32_t* data_size, void* data) override;
  Status set_property_data(ObjectId object, const PropertyAddress& address,
                           std::uint32_t qualifier_size, const void* qualifier,
                           std::uint32_t data_size, const void* data) override;
  Status add_property_listener(ObjectId object, const PropertyAddress& address,
                               PropertyListenerProc listener, void* client_data) override;
  Status remove_property_listener(ObjectId object, const PropertyAddress& address,
                                  PropertyListenerProc listener, void* client_data) override;
  Status create_io_proc_id(ObjectId device, IoProc proc, void* client_data,
                           IoProcId* proc_id) override;
  Status device_start(ObjectId device, IoProcId proc_id) override;
  Status device_stop(ObjectId device, IoProcId proc_id) override;
  Status destroy_io_proc_id(ObjectId device, IoProcId proc_id) override;

  std::expected<std::vector<ObjectId>, InputError> devices() override;
  std::expected<std::vector<SupportedInputConfig>, InputError> supported_input_configs(
      ObjectId device) override;
  std::expected<std::string, InputError> device_name(ObjectId device) override;
  std::expected<InputConfig, InputError> default_input_config(ObjectId device) override;
  std::expected<std::unique_ptr<InputStream>, InputError> build_input_stream(
      DeviceHandle device, const StreamConfig& config, SampleFormat format, DataCallback on_data,
      ErrorCallback on_error) override;

  bool capture_media_available() override;
  int capture_authorization_status() override;
  void request_capture_access(PermissionHandler handler) override;

  // The simulated system creates no devices: the virtual device is whatever the test added, and
  // it counts as whole while it is present.
  std::expected<void, std::string> provide_virtual_device(const VirtualDeviceShape& shape) override;

  ActivityToken begin_activity(std::uint64_t options, std::string_view reason) override;
  void end_activity(ActivityToken token) override;

  struct State;

 private:
  friend class SimInputStream;
  void remove_stream(std::uint64_t stream_id);
  std::expected<void, InputError> play_stream(std::uint64_t stream_id);
  void notify_listeners(ObjectId device);
  void run_one_io_cycle(ObjectId device, IoProcId proc_id);
  void deliver_input(std::uint64_t stream_id, std::size_t frames);
  void tick();

  std::unique_ptr<State> state_;
};

}  // namespace vornix_host::sim
