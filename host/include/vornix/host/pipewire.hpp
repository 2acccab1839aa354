#pragma once

// The audio system of a PipeWire daemon, natively through libpipewire.
//
// - Devices are the graph's audio nodes, kept in a table by the registry's events: microphones
//   are the Audio/Source nodes (the virtual microphone's own source left out), sinks are listed
//   after them as devices without input. A device's name is its description. Ids are this
//   object's own and never reused, also across a server restart. The default input is the
//   session manager's "default.audio.source" from the "default" metadata.
// - Every query first makes one round trip to the daemon, so that what an earlier call of
//   another client did is in the table.
// - The virtual device is the Audio/Sink node whose node name is the UID asked for. Its IO
//   procedure is an output stream linked to that node, run once per graph cycle on PipeWire's
//   real-time data thread; the cycle asked for is 'fsiz' frames but at least 10 ms (the graph's
//   quantum may be shorter when another client asks for less).
//   `provide_virtual_device` makes what is missing of the shape that scripts/virtual-mic.sh
//   makes: the sink (the shape's UID, format and description), an Audio/Source/Virtual node of
//   the shape's microphone name and description, and the link from the sink's monitor to it, all
//   left behind when the program quits (object.linger); the device is whole only with all three.
//   Of several nodes (or links) of one piece, the one of the lowest id stays and the others are
//   destroyed. The nodes ask for a low session priority, so the session manager keeps the user's
//   default output and input; a default that moved to them anyway is chosen back in the
//   "default" metadata, and one that nobody chose otherwise stays unchosen.
// - Input streams capture from a node at the format, rate and channel count asked for; the
//   process callback hands each cycle to the data callback on the data thread. The node's
//   removal (for streams not opened as the default) and a stream failure reach the error callback
//   as device-not-available.
// - Is-alive of sinks and sources follows their removal; listeners of the default input device
//   on the system object hear of a new default. Both are delivered on a notification thread of
//   this object.
// - The daemon gone and back: the next call connects again; devices of the old connection stay
//   gone, and IO procedures and streams made on it are still released cleanly. A stream that was
//   being made when the daemon went fails with an error, and its connection is held until then.
// - A daemon that does not answer a round trip within `kAnswerDeadline` (a frozen one) counts
//   as gone: no call waits on it longer, and the next call connects afresh.
// - Capture permission is always granted and process activities do nothing: Linux has neither.
//
// IO procedures and data callbacks run on the data thread. Never call this object from inside
// them.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vornix/host/audio_system.hpp"

namespace vornix_host::pipewire {

class PipeWireAudioSystem final : public AudioSystem {
 public:
  // Connects to the daemon at `remote` (a socket path, or a name in the runtime directory;
  // none: libpipewire's own lookup, which honours PIPEWIRE_REMOTE). Fails with a text when no
  // daemon answers.
  static std::expected<std::unique_ptr<PipeWireAudioSystem>, std::string> connect(
      std::optional<std::string> remote = std::nullopt);
  ~PipeWireAudioSystem() override;
  PipeWireAudioSystem(const PipeWireAudioSystem&) = delete;
  PipeWireAudioSystem& operator=(const PipeWireAudioSystem&) = delete;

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
  std::expected<void, std::string> provide_virtual_device(const VirtualDeviceShape& shape) override;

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

  ActivityToken begin_activity(std::uint64_t options, std::string_view reason) override;
  void end_activity(ActivityToken token) override;

  // Whether the graph has audio devices other than the virtual microphone's own nodes: a daemon
  // without them (one that serves screen sharing only) serves nobody's sound.
  bool serves_sound();
  // Connections to a daemon that went away that are still held, each for the streams made on it
  // that are left.
  std::size_t retired_connections();
  // The daemon's cookie, which PipeWire's PulseAudio server reports as its own: the two are one
  // daemon where they match. None while no daemon answers.
  std::optional<std::uint32_t> cookie();
  // Runs `step` on the calling thread, with nothing locked, each time a stream being made (an IO
  // procedure's or an input stream) first waits for the daemon: lets a test put another call
  // exactly there. Empty: nothing runs.
  void while_streams_wait(std::function<void()> step);
  // Proxies held for objects made for the virtual device, one for each such object that the
  // daemon still has.
  std::size_t created_proxies();

  struct Impl;

 private:
  explicit PipeWireAudioSystem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Buffer sizes, in frames, that input streams and IO cycles accept.
inline constexpr std::uint32_t kMinCycleFrames = 32;
inline constexpr std::uint32_t kMaxCycleFrames = 8192;
// The IO cycle asked for until 'fsiz' is set.
inline constexpr std::uint32_t kDefaultIoFrames = 512;
// IO cycles are never asked shorter than a hundredth of a second.
inline constexpr std::uint32_t kMinIoCyclesPerSecond = 100;

// The shape of the virtual microphone, shared with scripts/virtual-mic.sh.
inline constexpr std::string_view kVirtualSourceName = "vornix_microphone";
inline constexpr std::string_view kVirtualSinkName = "com.kestovar.vornix.output";
inline constexpr std::uint32_t kVirtualDeviceRate = 48000;

}  // namespace vornix_host::pipewire
