/*
 * Implements an audio system over a PulseAudio threaded loop. start creates and starts the loop,
 * asks for realtime priority on its thread, connects at once if asked to, and then starts a
 * notifier thread. Most public calls take the loop lock and call ensure_connected, so a lost or
 * frozen server is reconnected on the next call. Property reads answer system-object and device
 * queries by asking the server, and the input-library calls list non-monitor sources and sinks as
 * ids. The destructor detaches and disconnects streams and the context, ends the notifier, and
 * only then stops the loop and joins.
 */
#include <cstring>
#include <future>

#include "pulse_impl.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/host/answer_deadline.hpp"
#include "vornix/host/realtime.hpp"

namespace vornix_host::pulse {
namespace {

// These are the same fragment bounds that build_input_stream checks a requested cycle against.
constexpr BufferSizeRange kFragmentRange{kMinFragmentFrames, kMaxFragmentFrames};

// The format a source is offered in. The server converts on the fly, so sources of formats the
// engine cannot take are offered as f32.
SampleFormat offered_format(pa_sample_format_t format) {
  // For example, an S24LE source or a big-endian source is offered as F32; only S16LE and S32LE
  // are offered as they stand.
  switch (format) {
    case PA_SAMPLE_S16LE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
      return SampleFormat::I32;
    default:
      return SampleFormat::F32;
  }
}

}  // namespace

// --- Connection
// -----------------------------------------------------------------------------------

std::expected<std::unique_ptr<PulseAudioSystem>, std::string> PulseAudioSystem::connect(
    std::optional<std::string> server) {
  // A server must answer during start, or connect fails with a message.
  return start(std::move(server), true);
}

std::expected<std::unique_ptr<PulseAudioSystem>, std::string> PulseAudioSystem::open(
    std::optional<std::string> server) {
  // No server need answer yet; the first call that needs one connects.
  return start(std::move(server), false);
}

std::expected<std::unique_ptr<PulseAudioSystem>, std::string> PulseAudioSystem::start(
    std::optional<std::string> server, bool server_required) {
  auto impl = std::make_unique<Impl>();
  impl->server = std::move(server);
  impl->loop.reset(pa_threaded_mainloop_new());
  // This fails before any loop thread exists.
  if (!impl->loop) return std::unexpected(std::string("cannot create the PulseAudio loop"));
  if (pa_threaded_mainloop_start(impl->loop.get()) < 0) {
    return std::unexpected(std::string("cannot start the PulseAudio loop"));
  }
  // The loop thread runs capture and the virtual device's IO procedure: on a busy machine it must
  // not wait behind ordinary work, or the audio breaks up. A refusal leaves it as it is.
  // Waited for, so that a start that fails at once never stops the loop before the request ran
  // (its pending entry would be lost with the loop).
  // The request is queued with the loop locked: queueing touches the loop's event list, which the
  // running loop thread walks, and without the lock it could run and free the request's event
  // while it is still being set up (libpulse then aborts).
  std::promise<void> raised;
  {
    LoopLock lock(impl->loop.get());
    pa_threaded_mainloop_once_unlocked(
        impl->loop.get(),
        [](pa_threaded_mainloop*, void* done) {
          (void)make_current_thread_realtime(kAudioIoPriority);
          // set_value is reached whatever the priority call returned, so the wait below ends once
          // the callback has run.
          static_cast<std::promise<void>*>(done)->set_value();
        },
        &raised);
  }
  raised.get_future().wait();
  // Where no server need answer now, the first call from outside connects: a frozen server then
  // holds up that call (within the deadline), not the start.
  std::string failure;
  if (server_required) {
    LoopLock lock(impl->loop.get());
    if (!impl->ensure_connected()) {
      // The message is chosen in this order: no context could be made at all; the server missed
      // the deadline; otherwise the context's own error.
      failure = !impl->context        ? "cannot create the PulseAudio context"
                : impl->missed_answer ? no_answer_in_time("the PulseAudio server")
                                      : impl->error_text();
      if (impl->context) {
        // The state callback is detached before disconnecting, so on_context_state does not run
        // for the abandoned context while it goes down.
        pa_context_set_state_callback(impl->context.get(), nullptr, nullptr);
        pa_context_disconnect(impl->context.get());
      }
    }
  }
  if (!failure.empty()) {
    // On return, impl is destroyed along with its stopped loop.
    pa_threaded_mainloop_stop(impl->loop.get());
    return std::unexpected(failure);
  }
  auto system = std::unique_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(impl)));
  Impl* raw = system->impl_.get();
  // owner must be set before the notifier starts, because run_notifier passes *owner to every
  // listener it calls.
  raw->owner = system.get();
  if (auto started = start_notifier<LoopLock>(*raw, "pulse notify"); !started) {
    // On this path system is destroyed on return, so its destructor runs the full teardown below.
    return std::unexpected(started.error());
  }
  return system;
}

PulseAudioSystem::PulseAudioSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseAudioSystem::~PulseAudioSystem() {
  {
    LoopLock lock(impl_->loop.get());
    // Each IO-procedure stream has its callbacks cleared before it is disconnected and released,
    // so no write or state callback reaches this object while it is being destroyed.
    for (auto& [id, entry] : impl_->io_procs) {
      pa_stream_set_write_callback(entry->stream, nullptr, nullptr);
      pa_stream_set_state_callback(entry->stream, nullptr, nullptr);
      pa_stream_disconnect(entry->stream);
      pa_stream_unref(entry->stream);
    }
    impl_->io_procs.clear();
    if (impl_->context) {
      // The context callbacks are cleared before the disconnect, so teardown sends no loss event
      // to notify and does not report inputs as gone.
      pa_context_set_state_callback(impl_->context.get(), nullptr, nullptr);
      pa_context_set_subscribe_callback(impl_->context.get(), nullptr, nullptr);
      pa_context_disconnect(impl_->context.get());
    }
    // Whoever waits on a now-cancelled operation (the notifier, inside a listener) wakes up.
    impl_->signal();
    impl_->notify.reset();  // ends the notifier once it has delivered what is queued
  }
  // The loop is stopped only after the lock scope above has ended. The notifier is then joined;
  // resetting notify above told it to end.
  pa_threaded_mainloop_stop(impl_->loop.get());
  if (impl_->notifier.joinable()) impl_->notifier.join();
}

std::optional<std::string> PulseAudioSystem::server_name() {
  LoopLock lock(impl_->loop.get());
  // nullopt when no connection could be made within the deadline.
  if (!impl_->ensure_connected()) return std::nullopt;
  return impl_->server_name();
}

std::optional<PulseAudioSystem::ServerInfo> PulseAudioSystem::server_info() {
  LoopLock lock(impl_->loop.get());
  if (!impl_->ensure_connected()) return std::nullopt;
  return impl_->server_info();
}

std::size_t PulseAudioSystem::retired_connections() {
  LoopLock lock(impl_->loop.get());
  // This counts the old contexts still held because streams made on them are alive.
  return impl_->retired.size();
}

void PulseAudioSystem::while_streams_wait(std::function<void()> step) {
  LoopLock lock(impl_->loop.get());
  // The step is stored for wait_for_stream, which runs it with the loop unlocked before waiting on
  // a stream that is still being created.
  impl_->stream_waits = std::move(step);
}

// --- Hardware abstraction
// -------------------------------------------------------------------------

Status PulseAudioSystem::get_property_data(ObjectId object, const PropertyAddress& address,
                                           std::uint32_t qualifier_size, const void* qualifier,
                                           std::uint32_t* data_size, void* data) {
  LoopLock lock(impl_->loop.get());
  // The system-object queries below do not test this result; each of their helpers checks
  // connected() itself and yields nullopt, which becomes kUnspecified.
  const bool connected = impl_->ensure_connected();
  if (object == kSystemObject) {
    switch (address.selector) {
      case selector::kDefaultInputDevice: {
        const auto name = impl_->default_source_name();
        if (!name) return status::kUnspecified;
        const auto source = impl_->source_by_name(*name);
        // A monitor is not an input; the system then has no default input.
        if (!source || source->is_monitor) return status::kUnspecified;
        // The default source is reported by its source id; a sink is never the default input.
        return write_property_value(data_size, data, impl_->source_id(source->index));
      }
      case selector::kTranslateUidToDevice: {
        // The qualifier is a pointer to a const char* that holds the uid, so its size must be
        // exactly one pointer's size.
        if (qualifier_size != sizeof(const char*) || qualifier == nullptr) {
          return status::kBadPropertySize;
        }
        const char* uid = *static_cast<const char* const*>(qualifier);
        if (uid == nullptr) return status::kBadPropertySize;
        const auto sink = impl_->sink_by_name(uid);
        // The uid is matched against sink names. An unknown uid still succeeds and writes
        // kUnknownObject rather than returning an error.
        return write_property_value(data_size, data,
                                    sink ? impl_->sink_id(sink->index) : kUnknownObject);
      }
      default:
        return status::kUnknownProperty;
    }
  }
  // Ids that are neither source nor sink are refused before the connection matters.
  if (kind_of(object) == Kind::Other) return status::kBadObject;
  if (!connected) return status::kUnspecified;
  const auto device = impl_->lookup(object);
  switch (address.selector) {
    case selector::kIsAlive:
      // kIsAlive is the one property that answers for a missing device: it writes 0 rather than
      // failing.
      return write_property_value(data_size, data, std::uint32_t{device ? 1u : 0u});
    case selector::kNominalSampleRate:
      if (!device) return status::kBadObject;
      // The sample rate is written as a double.
      return write_property_value(data_size, data, static_cast<double>(device->spec.rate));
    case selector::kBufferFrameSize: {
      if (!device) return status::kBadObject;
      auto found = impl_->io_frames.find(object);
      // This reports kDefaultIoFrames until set_property_data has stored a value for this object.
      return write_property_value(
          data_size, data, found == impl_->io_frames.end() ? kDefaultIoFrames : found->second);
    }
    default:
      return status::kUnknownProperty;
  }
}

Status PulseAudioSystem::set_property_data(ObjectId object, const PropertyAddress& address,
                                           std::uint32_t, const void*, std::uint32_t data_size,
                                           const void* data) {
  // Only the buffer frame size can be set, and only on sinks.
  if (address.selector != selector::kBufferFrameSize) return status::kUnknownProperty;
  if (kind_of(object) != Kind::Sink) return status::kBadObject;
  if (data_size != sizeof(std::uint32_t) || data == nullptr) return status::kBadPropertySize;
  std::uint32_t frames = 0;
  // memcpy is used so the caller's buffer needs no particular alignment.
  std::memcpy(&frames, data, sizeof(frames));
  // The accepted range is 1 to kMaxFragmentFrames inclusive.
  if (frames == 0 || frames > kMaxFragmentFrames) return status::kIllegalOperation;
  LoopLock lock(impl_->loop.get());
  // The result is not checked; lookup below returns nothing when there is no connection, which
  // gives kBadObject.
  impl_->ensure_connected();
  if (!impl_->lookup(object)) return status::kBadObject;
  // The value is stored per object and read back by the kBufferFrameSize case of
  // get_property_data.
  impl_->io_frames[object] = frames;
  return status::kOk;
}

Status PulseAudioSystem::add_property_listener(ObjectId object, const PropertyAddress& address,
                                               PropertyListenerProc listener, void* client_data) {
  if (kind_of(object) == Kind::Other) return status::kBadObject;
  // Registration takes no loop lock. run_notifier calls the listeners from the notifier thread
  // with selector kIsAlive.
  return impl_->listeners.add(object, address.selector, listener, client_data);
}

Status PulseAudioSystem::remove_property_listener(ObjectId object, const PropertyAddress& address,
                                                  PropertyListenerProc listener,
                                                  void* client_data) {
  // The object kind is not checked here; an unmatched registration gives kIllegalOperation.
  return impl_->listeners.remove(object, address.selector, listener, client_data);
}

// --- Input library
// --------------------------------------------------------------------------------

std::expected<std::vector<ObjectId>, InputError> PulseAudioSystem::devices() {
  LoopLock lock(impl_->loop.get());
  // The result is not checked: without a connection list returns nullopt, and that becomes the
  // BackendSpecific error below.
  impl_->ensure_connected();
  auto sources = impl_->list(Kind::Source);
  auto sinks = impl_->list(Kind::Sink);
  if (!sources || !sinks) {
    return std::unexpected(
        error_of(InputOperation::Devices, InputErrorKind::BackendSpecific, impl_->error_text()));
  }
  std::vector<ObjectId> ids;
  for (const DeviceInfo& source : *sources) {
    // Monitors are left out, matching the kDefaultInputDevice case.
    if (!source.is_monitor) ids.push_back(impl_->source_id(source.index));
  }
  // Source ids come first in the list, then sink ids.
  for (const DeviceInfo& sink : *sinks) ids.push_back(impl_->sink_id(sink.index));
  return ids;
}

std::expected<std::vector<SupportedInputConfig>, InputError>
PulseAudioSystem::supported_input_configs(ObjectId device) {
  LoopLock lock(impl_->loop.get());
  impl_->ensure_connected();
  const auto info = impl_->lookup(device);
  if (!info) {
    return std::unexpected(error_of(InputOperation::Devices, InputErrorKind::DeviceNotAvailable));
  }
  // A sink is a known device but has no input configs, so the result is an empty list rather than
  // an error.
  if (kind_of(device) != Kind::Source) return std::vector<SupportedInputConfig>{};
  return std::vector<SupportedInputConfig>{
      SupportedInputConfig{info->spec.channels, info->spec.rate, info->spec.rate,
                           offered_format(info->spec.format), kFragmentRange}};
}

std::expected<std::string, InputError> PulseAudioSystem::device_name(ObjectId device) {
  LoopLock lock(impl_->loop.get());
  impl_->ensure_connected();
  const auto info = impl_->lookup(device);
  if (!info) {
    return std::unexpected(error_of(InputOperation::Devices, InputErrorKind::DeviceNotAvailable));
  }
  // The description is preferred; the raw name is used when the description is empty.
  return info->description.empty() ? info->name : info->description;
}

std::expected<InputConfig, InputError> PulseAudioSystem::default_input_config(ObjectId device) {
  LoopLock lock(impl_->loop.get());
  impl_->ensure_connected();
  const auto info = impl_->lookup(device);
  if (!info) {
    return std::unexpected(
        error_of(InputOperation::InputConfig, InputErrorKind::DeviceNotAvailable));
  }
  // A sink exists but cannot be captured from.
  if (kind_of(device) != Kind::Source) {
    return std::unexpected(
        error_of(InputOperation::InputConfig, InputErrorKind::StreamTypeNotSupported));
  }
  return InputConfig{info->spec.rate, info->spec.channels, offered_format(info->spec.format),
                     kFragmentRange};
}

// --- Permission and activities
// ----------------------------------------------------------------------

bool PulseAudioSystem::capture_media_available() {
  // Fixed answers: this backend has no capture permission to check.
  return true;
}

int PulseAudioSystem::capture_authorization_status() {
  return permission::kAuthorized;
}

void PulseAudioSystem::request_capture_access(PermissionHandler handler) {
  // The handler is called at once, on the caller's thread.
  handler(true);
}

ActivityToken PulseAudioSystem::begin_activity(std::uint64_t, std::string_view) {
  // Both arguments are ignored.
  return impl_->begin_activity();
}

// Nothing is undone for the token.
void PulseAudioSystem::end_activity(ActivityToken) {}

}  // namespace vornix_host::pulse
