/*
 * Finds the virtual device on the host audio system, asks the system to provide it, and links a
 * playback pipeline to it so that the device's IO thread plays what the pipeline yields.
 * Target::find turns the fixed UID into a device id and reads its nominal rate, and find_or_create
 * asks for the device before looking. Sink::link registers io_proc with a SinkState and an
 * is-alive listener with a ListenerContext, then starts the device. The Sink owns both client-data
 * objects, and its destructor unregisters them from the host before freeing them; a moved-from
 * Sink tears nothing down.
 */
#include "vornix/engine/virtual_mic/hal.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace vornix_engine::virtual_mic::hal {

namespace {

namespace host = vornix_host;

constexpr host::PropertyAddress kIsAlive{host::selector::kIsAlive};

// The qualifier is the address of a C string pointer, so its size is that of a pointer, and `uid`
// must outlive the call because `uid_ref` points into it.
std::uint32_t translate_uid(host::AudioSystem& system) {
  const std::string uid(kVirtualDeviceUid);
  const char* uid_ref = uid.c_str();
  std::uint32_t device = 0;
  std::uint32_t size = sizeof(device);
  const host::Status found =
      system.get_property_data(host::kSystemObject, {host::selector::kTranslateUidToDevice},
                               sizeof(uid_ref), &uid_ref, &size, &device);
  // A failed lookup yields 0, the value the callers treat as "no device".
  return found == host::status::kOk ? device : 0;
}

}  // namespace

// Missing means the UID did not translate; Unusable means the device exists but its rate could not
// be read or is not positive.
std::expected<Target, FindError> Target::find(host::AudioSystem& system) {
  const std::uint32_t device = translate_uid(system);
  if (device == 0) return std::unexpected(FindError::Missing);

  double rate = 0.0;
  std::uint32_t size = sizeof(rate);
  const host::Status read = system.get_property_data(device, {host::selector::kNominalSampleRate},
                                                     0, nullptr, &size, &rate);
  // `!(rate > 0)` also refuses a NaN rate.
  if (read != host::status::kOk || !(rate > 0.0)) return std::unexpected(FindError::Unusable);
  return Target{rate, device};
}

std::expected<Target, FindError> Target::find_or_create(host::AudioSystem& system) {
  // Asked even when the device is there: its microphone may be gone, and a device that other
  // programs cannot record from is no virtual microphone.
  if (!provide(system)) return std::unexpected(FindError::Missing);
  return find(system);
}

bool provide(host::AudioSystem& system) {
  // The system logs its own refusal; the engine then reports the device as missing.
  return system.provide_virtual_device(kVirtualDevice).has_value();
}

// Runs on the device's IO thread and ignores input. Without an output list or client data it
// returns OK and writes nothing. The scratch buffer and the pull callback let fill_output_buffers
// draw from the playback as it fills the buffers.
host::Status io_proc(host::ObjectId, const host::TimeStamp*, const host::AudioBufferList*,
                     const host::TimeStamp*, host::AudioBufferList* output, const host::TimeStamp*,
                     void* client_data) {
  if (output == nullptr || client_data == nullptr) return host::status::kOk;
  auto* state = static_cast<SinkState*>(client_data);
  fill_output_buffers(*output, std::span<float, kScratchFrames>(state->scratch),
                      [state](std::span<float> frames) { state->playback.pull(frames); });
  return host::status::kOk;
}

// Re-reads IsAlive instead of trusting the notification. A failed read counts as dead, because
// only an OK read with a non-zero value returns early.
host::Status on_alive_change(host::AudioSystem& system, host::ObjectId object, std::uint32_t,
                             const host::PropertyAddress*, void* client_data) {
  std::uint32_t alive = 1;
  std::uint32_t size = sizeof(alive);
  const host::Status read = system.get_property_data(object, kIsAlive, 0, nullptr, &size, &alive);
  if (read == host::status::kOk && alive != 0) return host::status::kOk;
  if (client_data == nullptr) return host::status::kOk;
  auto* context = static_cast<ListenerContext*>(client_data);
  // A FatalError from the callback is reported here, so it never unwinds into the host's listener
  // call.
  try {
    auto failure = context->failure.lock();
    if (!failure) return host::status::kOk;  // poisoned: skipped
    (**failure)(host::InputError{
        host::InputOperation::Stream, host::InputErrorKind::DeviceNotAvailable, {}});
  } catch (const vornix_base::FatalError& error) {
    // The guard has poisoned the context on its way out; only this notification ends.
    vornix_base::report_fatal(error.what());
  }
  return host::status::kOk;
}

std::expected<Sink, Sink::LinkError> Sink::link(host::AudioSystem& system, const Target& target,
                                                pipeline::Playback playback,
                                                FailureCallback on_failure) {
  // The result is ignored, so link goes on at whatever buffer size the device keeps.
  const std::uint32_t frames = kIoBufferFrames;
  // Best effort: a device that keeps its own buffer size still works.
  system.set_property_data(target.device, {host::selector::kBufferFrameSize}, 0, nullptr,
                           sizeof(frames), &frames);

  // Both objects live on the heap, so the raw pointers handed to the host stay valid when the Sink
  // is moved.
  auto state = std::make_unique<SinkState>(SinkState{std::move(playback), {}});
  auto listener = std::make_unique<ListenerContext>(std::move(on_failure));
  host::IoProcId proc_id = 0;
  // Nothing is registered yet on refusal, so only the two objects need freeing.
  if (system.create_io_proc_id(target.device, io_proc, state.get(), &proc_id) !=
      host::status::kOk) {
    state.reset();
    listener.reset();
    return std::unexpected(LinkError::IoProcRefused);
  }
  system.add_property_listener(target.device, kIsAlive, on_alive_change, listener.get());
  // A start failure undoes the steps in reverse order: the listener and the IO procedure go before
  // the memory their client data points to.
  if (system.device_start(target.device, proc_id) != host::status::kOk) {
    system.remove_property_listener(target.device, kIsAlive, on_alive_change, listener.get());
    system.destroy_io_proc_id(target.device, proc_id);
    state.reset();
    listener.reset();
    return std::unexpected(LinkError::StartRefused);
  }
  return Sink(system, proc_id, std::move(state), std::move(listener), target.device);
}

Sink::Sink(host::AudioSystem& system, host::IoProcId proc_id, std::unique_ptr<SinkState> state,
           std::unique_ptr<ListenerContext> listener, std::uint32_t device)
    : system_(&system),
      proc_id_(proc_id),
      state_(std::move(state)),
      listener_(std::move(listener)),
      device_(device) {}

// Nulling `system_` makes the moved-from Sink's destructor return at once, so teardown happens
// exactly once.
Sink::Sink(Sink&& other) noexcept
    : system_(std::exchange(other.system_, nullptr)),
      proc_id_(other.proc_id_),
      state_(std::move(other.state_)),
      listener_(std::move(other.listener_)),
      device_(other.device_) {}

Sink::~Sink() {
  if (system_ == nullptr) return;
  // The device stops before its IO procedure is destroyed, so no IO cycle runs on a destroyed
  // procedure.
  system_->device_stop(device_, proc_id_);
  system_->destroy_io_proc_id(device_, proc_id_);
  system_->remove_property_listener(device_, kIsAlive, on_alive_change, listener_.get());
  // The IO procedure and the listener are gone: their client data may go now, state first.
  state_.reset();
  listener_.reset();
}

}  // namespace vornix_engine::virtual_mic::hal
