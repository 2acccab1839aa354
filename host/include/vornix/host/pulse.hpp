#pragma once

// The audio system of a PulseAudio server (or PipeWire's PulseAudio server), through libpulse.
//
// - Microphones are the server's sources, monitors of sinks left out; sinks are listed after
//   them as devices without input. A device's name is its description. The default input is the
//   server's default source, unless that is a monitor (then there is none).
// - The virtual device is the sink whose name is the UID asked for. Its IO procedure is a
//   playback stream on that sink (f32, the sink's rate and channels) whose write callback calls
//   the procedure once per IO cycle of 'fsiz' frames; start and stop cork and uncork it, destroying
//   the procedure disconnects it. Starting also restarts the clock of a sink that idles (nobody
//   plays into it), which would otherwise ask for its first cycles only seconds later.
//   Is-alive follows the sink's existence through the server's subscription events, delivered
//   to listeners on a notification thread of this object.
// - Input streams record from a source in the requested format, rate, channels and fragment
//   size. The source's removal (for streams not opened as the default) and a stream failure
//   reach the error callback as device-not-available.
// - The virtual device is two modules of the server: a null sink named with the UID and a remap
//   source over its monitor; it is whole when both are there, and whatever is missing is loaded.
//   Creators on this machine (another instance, the virtual-mic script) take turns under a file
//   lock in XDG_RUNTIME_DIR; of several modules of one device (creators that went on without the
//   lock), the one of the lowest index stays and the others are unloaded. Both devices ask for a
//   low session priority, so that a session manager does not make them the defaults, and a
//   default that moved to one of them anyway is chosen back; defaults are otherwise left alone,
//   so one that nobody chose stays unchosen. A refusal of the server is logged once, until
//   another reason or a success.
// - The server gone and back: the next call connects again; a connection that ended is released
//   once no stream made on it is left, also one still being made when the server went (which
//   then fails). A server that does not answer a question or a connection within
//   `kAnswerDeadline` (a frozen one) counts as gone: no call waits on it longer.
// - Capture permission is always granted and process activities do nothing: Linux has neither.
//
// IO procedures and data callbacks run on libpulse's loop thread. Never call this object from
// inside them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vornix/host/audio_system.hpp"

namespace vornix_host::pulse {

class PulseAudioSystem final : public AudioSystem {
 public:
  // Connects to `server` (none: libpulse's own lookup, which honours PULSE_SERVER). Fails with
  // the server's error text.
  static std::expected<std::unique_ptr<PulseAudioSystem>, std::string> connect(
      std::optional<std::string> server = std::nullopt);
  // Like `connect`, but a server that does not answer yet is no failure: the system starts
  // without asking one (the first call connects), reports no devices, and reaches the server as
  // soon as one answers (a desktop session may start its sound service after the programs it
  // launches). Fails only when the backend's own loop cannot run.
  static std::expected<std::unique_ptr<PulseAudioSystem>, std::string> open(
      std::optional<std::string> server = std::nullopt);
  ~PulseAudioSystem() override;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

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

  std::expected<void, std::string> provide_virtual_device(const VirtualDeviceShape& shape) override;

  ActivityToken begin_activity(std::uint64_t options, std::string_view reason) override;
  void end_activity(ActivityToken token) override;

  // The name the server gives itself ("pulseaudio", or "PulseAudio (on PipeWire 1.0.5)" for
  // PipeWire's PulseAudio server); none while no server answers.
  std::optional<std::string> server_name();
  // What the server says of itself: its name as above, and its cookie, which for PipeWire's
  // PulseAudio server is its PipeWire daemon's.
  struct ServerInfo {
    std::string name;
    std::uint32_t cookie = 0;
  };
  std::optional<ServerInfo> server_info();
  // Connections to a server that went away that are still held, each for the streams made on it
  // that are left.
  std::size_t retired_connections();
  // Runs `step` on the calling thread, with nothing locked, when a stream being made (an IO
  // procedure's or an input stream) first waits for the server: lets a test put another call
  // exactly there. Empty: nothing runs.
  void while_streams_wait(std::function<void()> step);

  struct Impl;

 private:
  explicit PulseAudioSystem(std::unique_ptr<Impl> impl);
  static std::expected<std::unique_ptr<PulseAudioSystem>, std::string> start(
      std::optional<std::string> server, bool server_required);
  std::unique_ptr<Impl> impl_;
};

// Fragment sizes, in frames, that input streams accept.
inline constexpr std::uint32_t kMinFragmentFrames = 32;
inline constexpr std::uint32_t kMaxFragmentFrames = 65536;
// The IO buffer size of a sink until 'fsiz' is set.
inline constexpr std::uint32_t kDefaultIoFrames = 512;

}  // namespace vornix_host::pulse
