/*
 * Implements the in-memory audio system that tests steer: devices, IO procedures, streams,
 * listeners, permission requests and activities all live in one `State` behind a single mutex.
 * Work that calls back into client code (IO procedures, input data and error callbacks, listeners)
 * first copies what it needs under that mutex, then releases it before the call, so callbacks may
 * call the system again. Two dispatch locks, always taken before the mutex, are held around those
 * callbacks, so stopping, destroying or removing returns only once no callback of its kind is
 * still running. Under `Clock::RealTime` the ticker thread drives the same `run_one_io_cycle` and
 * `deliver_input` paths that `run_io_cycles` and `pump_input` drive by hand.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "vornix/host/property_listeners.hpp"
#include "vornix/host/sim.hpp"

namespace vornix_host::sim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The ticker wakes this often and runs whatever fell due since its last wake, so a cycle may start
// up to about one period after its due time.
constexpr std::chrono::milliseconds kTickerPeriod{1};
// A ticker that fell this far behind (a stalled machine) restarts its schedule instead of
// catching up in a burst.
constexpr std::chrono::milliseconds kMaxLag{200};

// One simulated device, kept in `State::devices` even after removal so its recorded output stays
// readable.
struct Device {
  // The spec's `buffer_frame_size` is also the device's live IO buffer size, which
  // `set_property_data` changes in place.
  DeviceSpec spec;
  // False once removed: `State::find` then returns null, so every lookup treats the device as
  // gone.
  bool present = true;
  // Read back as the is-alive property; killing a device clears it while leaving it listed.
  bool alive = true;
  Signal signal;
  // One growing vector per output buffer, in the order of `spec.output_buffer_channels`, appended
  // to after each IO cycle.
  std::vector<std::vector<float>> received;
};

// A registered IO procedure; `running` is set by `device_start` and cleared by `device_stop`.
struct IoProcEntry {
  ObjectId device = kUnknownObject;
  IoProc proc = nullptr;
  void* client_data = nullptr;
  bool running = false;
  // Sample time handed to the next cycle, advanced by the device's buffer size after each one: 0,
  // 512, 1024 at the default 512 frames.
  double sample_time = 0.0;
  // When the ticker next owes this procedure a cycle; set to now on start so the first cycle runs
  // at the next wake.
  SteadyClock::time_point next_due;
};

// An input stream opened by `build_input_stream`, kept until its `SimInputStream` is destroyed.
struct StreamEntry {
  DeviceHandle device;
  StreamConfig config;
  SampleFormat format = SampleFormat::F32;
  // Frames per data callback: the requested buffer size, else the device's default input buffer
  // size.
  std::uint32_t buffer_frames = 0;
  DataCallback on_data;
  ErrorCallback on_error;
  bool playing = false;
  // Frame count since the stream started, used as the signal's frame index and to derive capture
  // time.
  std::uint64_t next_frame = 0;
  SteadyClock::time_point next_due;
  // Reused output buffer; the data callback reads it in place, so it must not be resized while a
  // callback runs.
  std::vector<std::byte> bytes;
};

// Only backend-specific errors carry a message; every other kind is identified by its kind alone.
InputError input_error(InputOperation operation, InputErrorKind kind) {
  return InputError{operation, kind, kind == InputErrorKind::BackendSpecific ? "simulated" : ""};
}

// Writes one sample of `value` into `out` in the layout of `format`, scaling and clamping integer
// formats so that +1.0 saturates rather than wraps.
void encode_sample(double value, SampleFormat format, std::byte* out) {
  auto put = [out](auto sample) { std::memcpy(out, &sample, sizeof(sample)); };
  switch (format) {
    case SampleFormat::F32:
      put(static_cast<float>(value));
      return;
    case SampleFormat::F64:
      put(value);
      return;
    case SampleFormat::I16:
      // Example: 1.0 rounds to 32768 and clamps to 32767; -1.0 gives -32768 unchanged.
      put(static_cast<std::int16_t>(std::clamp(std::lround(value * 32768.0), -32768L, 32767L)));
      return;
    case SampleFormat::I32:
      put(static_cast<std::int32_t>(std::clamp<long long>(
          std::llround(value * 2147483648.0), std::numeric_limits<std::int32_t>::min(),
          std::numeric_limits<std::int32_t>::max())));
      return;
    // Packed as three little-endian bytes of the two's-complement value: 0.5 gives 4194304,
    // written as 0x00, 0x00, 0x40.
    case SampleFormat::I24: {
      const auto sample = static_cast<std::int32_t>(
          std::clamp<long long>(std::llround(value * 8388608.0), -8388608, 8388607));
      out[0] = std::byte(sample & 0xFF);
      out[1] = std::byte((sample >> 8) & 0xFF);
      out[2] = std::byte((sample >> 16) & 0xFF);
      return;
    }
    case SampleFormat::U8:
      // Unsigned, centred on 128: 0.0 gives 128, 1.0 gives 256 clamped to 255, -1.0 gives 0.
      put(static_cast<std::uint8_t>(std::clamp(std::lround(value * 128.0 + 128.0), 0L, 255L)));
      return;
  }
}

}  // namespace

DeviceSpec microphone(std::string name, std::uint32_t rate, std::uint16_t channels,
                      SampleFormat format, std::optional<BufferSizeRange> range) {
  DeviceSpec spec;
  spec.name = std::move(name);
  // A single fixed rate is expressed as a range whose minimum and maximum are both `rate`.
  spec.input_configs.push_back(SupportedInputConfig{channels, rate, rate, format, range});
  return spec;
}

DeviceSpec speakers(std::string name) {
  DeviceSpec spec;
  spec.name = std::move(name);
  return spec;
}

// Defaults left alone here include a 512-frame buffer and no input configurations, so the device
// offers output only.
DeviceSpec virtual_device(std::string uid, double rate,
                          std::vector<std::uint32_t> buffer_channels) {
  DeviceSpec spec;
  spec.name = "Vornix Virtual Output";
  spec.uid = std::move(uid);
  spec.nominal_rate = rate;
  spec.output_buffer_channels = std::move(buffer_channels);
  return spec;
}

// All mutable state of the simulated system; `mutex` guards every field declared after the
// dispatch locks.
struct SimAudioSystem::State {
  explicit State(Clock clock) : clock(clock) {}

  Clock clock;
  // Lock order is always a dispatch lock first, then this mutex; taking them the other way round
  // could deadlock against `device_stop` or `remove_stream`.
  mutable std::mutex mutex;  // guards everything below the dispatch locks
  // Held while IO procedures, input callbacks or listeners run, so that unregistering waits
  // for a running callback and none runs after it returns.
  std::mutex io_dispatch;
  // Taken by `deliver_input`, `remove_stream`, `fail_streams` and `remove_device`, which also lets
  // them use `StreamEntry` pointers after releasing the mutex.
  std::mutex input_dispatch;

  // Device object ids count up from 100 and are never reused.
  ObjectId next_object = 100;
  // Device ids in the order added; listings and UID lookups walk this so the first-added match
  // wins.
  std::vector<ObjectId> order;
  std::map<ObjectId, Device> devices;
  std::optional<ObjectId> default_input;
  bool devices_fail = false;

  IoProcId next_proc = 1;
  std::map<IoProcId, IoProcEntry> io_procs;
  PropertyListeners listeners;
  std::uint64_t next_stream = 1;
  std::map<std::uint64_t, StreamEntry> streams;
  std::vector<HalCallRecord> calls;
  std::vector<OpenedStream> opened;

  int permission_status = permission::kAuthorized;
  PermissionAnswer permission_answer = PermissionAnswer::Grant;
  std::optional<PermissionHandler> held_request;
  std::size_t permission_requests = 0;

  bool activity_refused = false;
  ActivityToken next_activity = 1;
  std::set<ActivityToken> activities;
  std::optional<std::uint64_t> activity_options;
  std::optional<std::string> activity_reason;

  std::condition_variable ticker_wake;
  bool stopping = false;
  std::thread ticker;

  // Null for an unknown id and for a removed device alike, so callers need one check for both.
  Device* find(ObjectId id) {
    auto found = devices.find(id);
    return found == devices.end() || !found->second.present ? nullptr : &found->second;
  }
};

// Handle returned to clients; it only forwards to the system by id, so the system must outlive it.
class SimInputStream final : public InputStream {
 public:
  SimInputStream(SimAudioSystem* system, std::uint64_t id) : system_(system), id_(id) {}
  // Removal waits for a data or error callback in progress on this stream before erasing it.
  ~SimInputStream() override { system_->remove_stream(id_); }
  std::expected<void, InputError> play() override { return system_->play_stream(id_); }

 private:
  SimAudioSystem* system_;
  std::uint64_t id_;
};

// The ticker starts only after `state_` exists, since it reads it immediately.
SimAudioSystem::SimAudioSystem(Clock clock) : state_(std::make_unique<State>(clock)) {
  if (clock == Clock::RealTime) state_->ticker = std::thread([this] { tick(); });
}

SimAudioSystem::~SimAudioSystem() {
  // Only a real-time clock started a ticker; a manual one has nothing to stop.
  if (state_->ticker.joinable()) {
    {
      std::lock_guard hold(state_->mutex);
      // Set under the mutex so the ticker, which checks it while holding the mutex after each
      // wake, cannot miss it.
      state_->stopping = true;
    }
    // Wakes the ticker at once rather than after its period, then waits for it to leave before
    // `state_` is destroyed.
    state_->ticker_wake.notify_all();
    state_->ticker.join();
  }
}

// --- Test controls ------------------------------------------------------------------------------

ObjectId SimAudioSystem::add_device(DeviceSpec spec) {
  std::lock_guard hold(state_->mutex);
  const ObjectId id = state_->next_object++;
  Device device;
  // Sized from the spec before the spec is moved into the device.
  device.received.resize(spec.output_buffer_channels.size());
  device.spec = std::move(spec);
  state_->devices.emplace(id, std::move(device));
  state_->order.push_back(id);
  return id;
}

// Marks the device absent, announces it to is-alive listeners, then reports it to streams that
// named it explicitly; streams opened as the default are left to follow the default input instead.
void SimAudioSystem::remove_device(ObjectId id) {
  {
    std::lock_guard hold(state_->mutex);
    Device* device = state_->find(id);
    if (device == nullptr) return;
    device->present = false;
    device->alive = false;
    // A removed default input leaves no default until a test sets one.
    if (state_->default_input == id) state_->default_input.reset();
  }
  // Listeners run without the mutex and may query the device; they then get kBadObject, because
  // `find` no longer sees it.
  notify_listeners(id);
  // Held across the error callbacks so no stream collected below can be erased while its callback
  // runs.
  std::lock_guard dispatch(state_->input_dispatch);
  std::vector<StreamEntry*> watching;
  {
    std::lock_guard hold(state_->mutex);
    for (auto& [stream_id, stream] : state_->streams) {
      // Map element addresses stay valid across insertions, and erasure waits on `input_dispatch`,
      // so these pointers outlive the mutex section.
      if (stream.device.device == id && !stream.device.is_default) watching.push_back(&stream);
    }
  }
  const InputError gone = input_error(InputOperation::Stream, InputErrorKind::DeviceNotAvailable);
  for (StreamEntry* stream : watching) stream->on_error(gone);
}

// Unlike removal, the device stays listed and answers queries, with is-alive reading 0.
void SimAudioSystem::kill_device(ObjectId id) {
  {
    std::lock_guard hold(state_->mutex);
    Device* device = state_->find(id);
    if (device == nullptr) return;
    device->alive = false;
  }
  notify_listeners(id);
}

void SimAudioSystem::notify_alive(ObjectId id) {
  notify_listeners(id);
}

void SimAudioSystem::set_default_input(std::optional<ObjectId> id) {
  std::lock_guard hold(state_->mutex);
  state_->default_input = id;
}

void SimAudioSystem::set_devices_fail(bool fail) {
  std::lock_guard hold(state_->mutex);
  state_->devices_fail = fail;
}

void SimAudioSystem::set_signal(ObjectId id, Signal signal) {
  std::lock_guard hold(state_->mutex);
  if (Device* device = state_->find(id)) device->signal = std::move(signal);
}

// Reports to every stream on the device, including ones opened as the default, unlike
// `remove_device`.
void SimAudioSystem::fail_streams(ObjectId id, InputErrorKind kind) {
  std::lock_guard dispatch(state_->input_dispatch);
  std::vector<StreamEntry*> affected;
  {
    std::lock_guard hold(state_->mutex);
    for (auto& [stream_id, stream] : state_->streams) {
      if (stream.device.device == id) affected.push_back(&stream);
    }
  }
  const InputError error = input_error(InputOperation::Stream, kind);
  for (StreamEntry* stream : affected) stream->on_error(error);
}

// The running set is taken afresh each cycle, so a procedure stopped during one cycle gets no
// further ones.
void SimAudioSystem::run_io_cycles(ObjectId id, std::size_t cycles) {
  for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
    std::vector<IoProcId> running;
    {
      std::lock_guard hold(state_->mutex);
      for (const auto& [proc_id, entry] : state_->io_procs) {
        if (entry.device == id && entry.running) running.push_back(proc_id);
      }
    }
    for (IoProcId proc_id : running) run_one_io_cycle(id, proc_id);
  }
}

// Sizes are snapshotted first; each chunk then runs through `deliver_input`, which skips a stream
// stopped or destroyed in the meantime.
void SimAudioSystem::pump_input(ObjectId id, std::size_t frames) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> playing;
  {
    std::lock_guard hold(state_->mutex);
    for (const auto& [stream_id, stream] : state_->streams) {
      if (stream.device.device == id && stream.playing) {
        playing.emplace_back(stream_id, stream.buffer_frames);
      }
    }
  }
  for (auto [stream_id, buffer_frames] : playing) {
    for (std::size_t done = 0; done < frames;) {
      // Example: 1000 frames with 512-frame buffers deliver one cycle of 512 and one of 488.
      const std::size_t cycle = std::min<std::size_t>(buffer_frames, frames - done);
      deliver_input(stream_id, cycle);
      done += cycle;
    }
  }
}

// Looks in `devices` directly rather than through `find`, so output of a removed device stays
// readable; an unknown device or buffer index gives an empty vector.
std::vector<float> SimAudioSystem::received(ObjectId id, std::size_t buffer) const {
  std::lock_guard hold(state_->mutex);
  auto found = state_->devices.find(id);
  if (found == state_->devices.end() || buffer >= found->second.received.size()) return {};
  return found->second.received[buffer];
}

std::optional<std::uint32_t> SimAudioSystem::buffer_frame_size(ObjectId id) const {
  std::lock_guard hold(state_->mutex);
  auto found = state_->devices.find(id);
  if (found == state_->devices.end()) return std::nullopt;
  return found->second.spec.buffer_frame_size;
}

void SimAudioSystem::set_permission_status(int status) {
  std::lock_guard hold(state_->mutex);
  state_->permission_status = status;
}

void SimAudioSystem::set_permission_answer(PermissionAnswer answer) {
  std::lock_guard hold(state_->mutex);
  state_->permission_answer = answer;
}

// Swapping the handler out empties the slot, so a second answer finds nothing; with no answer the
// handler is destroyed uncalled.
void SimAudioSystem::answer_held_request(std::optional<bool> granted) {
  std::optional<PermissionHandler> handler;
  {
    std::lock_guard hold(state_->mutex);
    handler.swap(state_->held_request);
  }
  if (handler && granted) (*handler)(*granted);
}

std::size_t SimAudioSystem::permission_requests() const {
  std::lock_guard hold(state_->mutex);
  return state_->permission_requests;
}

void SimAudioSystem::set_activity_refused(bool refused) {
  std::lock_guard hold(state_->mutex);
  state_->activity_refused = refused;
}

std::optional<std::uint64_t> SimAudioSystem::last_activity_options() const {
  std::lock_guard hold(state_->mutex);
  return state_->activity_options;
}

std::optional<std::string> SimAudioSystem::last_activity_reason() const {
  std::lock_guard hold(state_->mutex);
  return state_->activity_reason;
}

std::size_t SimAudioSystem::live_io_procs() const {
  std::lock_guard hold(state_->mutex);
  return state_->io_procs.size();
}

std::size_t SimAudioSystem::running_io_procs() const {
  std::lock_guard hold(state_->mutex);
  return std::ranges::count_if(state_->io_procs,
                               [](const auto& entry) { return entry.second.running; });
}

std::size_t SimAudioSystem::live_listeners() const {
  std::lock_guard hold(state_->mutex);
  return state_->listeners.size();
}

std::size_t SimAudioSystem::live_streams() const {
  std::lock_guard hold(state_->mutex);
  return state_->streams.size();
}

std::size_t SimAudioSystem::playing_streams() const {
  std::lock_guard hold(state_->mutex);
  return std::ranges::count_if(state_->streams,
                               [](const auto& entry) { return entry.second.playing; });
}

std::size_t SimAudioSystem::live_activities() const {
  std::lock_guard hold(state_->mutex);
  return state_->activities.size();
}

std::vector<HalCallRecord> SimAudioSystem::hal_calls() const {
  std::lock_guard hold(state_->mutex);
  return state_->calls;
}

std::vector<OpenedStream> SimAudioSystem::opened_streams() const {
  std::lock_guard hold(state_->mutex);
  return state_->opened;
}

// --- Hardware abstraction -----------------------------------------------------------------------

Status SimAudioSystem::get_property_data(ObjectId object, const PropertyAddress& address,
                                         std::uint32_t qualifier_size, const void* qualifier,
                                         std::uint32_t* data_size, void* data) {
  std::lock_guard hold(state_->mutex);
  // The system object answers only the default input and UID translation.
  if (object == kSystemObject) {
    switch (address.selector) {
      case selector::kDefaultInputDevice:
        // With no default input there is no value to write, so the read fails instead.
        if (!state_->default_input) return status::kUnspecified;
        return write_property_value(data_size, data, *state_->default_input);
      case selector::kTranslateUidToDevice: {
        // The qualifier is a pointer to a `const char*` holding the UID, not the characters
        // themselves.
        if (qualifier_size != sizeof(const char*) || qualifier == nullptr) {
          return status::kBadPropertySize;
        }
        const char* uid = *static_cast<const char* const*>(qualifier);
        // An unmatched or null UID is still answered, with kUnknownObject, so callers test the
        // written id rather than the status.
        ObjectId found = kUnknownObject;
        for (ObjectId id : state_->order) {
          const Device& device = state_->devices.at(id);
          if (device.present && device.spec.uid && uid != nullptr && *device.spec.uid == uid) {
            found = id;
            break;
          }
        }
        return write_property_value(data_size, data, found);
      }
      default:
        return status::kUnknownProperty;
    }
  }
  Device* device = state_->find(object);
  if (device == nullptr) return status::kBadObject;
  switch (address.selector) {
    case selector::kNominalSampleRate:
      if (device->spec.nominal_rate_fails) return status::kUnspecified;
      return write_property_value(data_size, data, device->spec.nominal_rate);
    case selector::kIsAlive:
      return write_property_value(data_size, data, std::uint32_t{device->alive ? 1u : 0u});
    case selector::kBufferFrameSize:
      return write_property_value(data_size, data, device->spec.buffer_frame_size);
    default:
      return status::kUnknownProperty;
  }
}

Status SimAudioSystem::set_property_data(ObjectId object, const PropertyAddress& address,
                                         std::uint32_t, const void*, std::uint32_t data_size,
                                         const void* data) {
  std::lock_guard hold(state_->mutex);
  if (address.selector == selector::kBufferFrameSize) {
    // Recorded before any check, so attempts on unknown or removed devices still show up in
    // `hal_calls`.
    state_->calls.push_back({HalCall::SetBufferFrameSize, object});
  }
  Device* device = state_->find(object);
  if (device == nullptr) return status::kBadObject;
  if (address.selector != selector::kBufferFrameSize) return status::kUnknownProperty;
  if (data_size != sizeof(std::uint32_t) || data == nullptr) return status::kBadPropertySize;
  std::uint32_t frames = 0;
  std::memcpy(&frames, data, sizeof(frames));
  // A zero-frame buffer is refused; it would give IO cycles of no frames.
  if (frames == 0) return status::kIllegalOperation;
  device->spec.buffer_frame_size = frames;
  return status::kOk;
}

Status SimAudioSystem::add_property_listener(ObjectId object, const PropertyAddress& address,
                                             PropertyListenerProc listener, void* client_data) {
  {
    std::lock_guard hold(state_->mutex);
    state_->calls.push_back({HalCall::AddListener, object});
    // The call is recorded even when refused; registering happens outside the mutex because the
    // registry has its own lock.
    if (state_->find(object) == nullptr) return status::kBadObject;
  }
  return state_->listeners.add(object, address.selector, listener, client_data);
}

Status SimAudioSystem::remove_property_listener(ObjectId object, const PropertyAddress& address,
                                                PropertyListenerProc listener, void* client_data) {
  {
    std::lock_guard hold(state_->mutex);
    // No device check, so listeners of a removed device can still be unregistered.
    state_->calls.push_back({HalCall::RemoveListener, object});
  }
  return state_->listeners.remove(object, address.selector, listener, client_data);
}

Status SimAudioSystem::create_io_proc_id(ObjectId device, IoProc proc, void* client_data,
                                         IoProcId* proc_id) {
  std::lock_guard hold(state_->mutex);
  state_->calls.push_back({HalCall::CreateIoProc, device});
  Device* found = state_->find(device);
  if (found == nullptr) return status::kBadObject;
  // Checks run in this order: unknown device, injected failure, then null arguments, and each
  // stops at the first that applies.
  if (found->spec.create_io_proc_fails) return status::kUnspecified;
  if (proc == nullptr || proc_id == nullptr) return status::kIllegalOperation;
  // Procedure ids count up from 1 and are never reused, so a stale id never names a newer
  // procedure.
  const IoProcId id = state_->next_proc++;
  IoProcEntry entry;
  entry.device = device;
  entry.proc = proc;
  entry.client_data = client_data;
  state_->io_procs.emplace(id, entry);
  *proc_id = id;
  return status::kOk;
}

// Needs no dispatch lock: it only enables future cycles and has no running callback to wait for.
Status SimAudioSystem::device_start(ObjectId device, IoProcId proc_id) {
  std::lock_guard hold(state_->mutex);
  state_->calls.push_back({HalCall::DeviceStart, device});
  Device* found = state_->find(device);
  if (found == nullptr) return status::kBadObject;
  if (found->spec.start_fails) return status::kUnspecified;
  auto entry = state_->io_procs.find(proc_id);
  if (entry == state_->io_procs.end() || entry->second.device != device) {
    return status::kIllegalOperation;
  }
  entry->second.running = true;
  entry->second.next_due = SteadyClock::now();
  return status::kOk;
}

Status SimAudioSystem::device_stop(ObjectId device, IoProcId proc_id) {
  // Waiting on the dispatch lock first means a cycle already inside the procedure finishes before
  // this returns, and no later cycle sees `running` true.
  std::lock_guard dispatch(state_->io_dispatch);
  std::lock_guard hold(state_->mutex);
  state_->calls.push_back({HalCall::DeviceStop, device});
  auto entry = state_->io_procs.find(proc_id);
  if (entry == state_->io_procs.end() || entry->second.device != device) {
    return status::kIllegalOperation;
  }
  entry->second.running = false;
  return status::kOk;
}

Status SimAudioSystem::destroy_io_proc_id(ObjectId device, IoProcId proc_id) {
  // As for stop, the procedure is not erased while it is executing.
  std::lock_guard dispatch(state_->io_dispatch);
  std::lock_guard hold(state_->mutex);
  state_->calls.push_back({HalCall::DestroyIoProc, device});
  auto entry = state_->io_procs.find(proc_id);
  if (entry == state_->io_procs.end() || entry->second.device != device) {
    return status::kIllegalOperation;
  }
  state_->io_procs.erase(entry);
  return status::kOk;
}

// Runs one cycle of one procedure: under the mutex it reads and advances the procedure's sample
// time and sizes zeroed buffers, calls the procedure with the mutex released, then appends what it
// wrote to the device's `received`.
void SimAudioSystem::run_one_io_cycle(ObjectId id, IoProcId proc_id) {
  std::lock_guard dispatch(state_->io_dispatch);
  IoProc proc = nullptr;
  void* client_data = nullptr;
  TimeStamp now;
  std::vector<std::vector<float>> storage;
  {
    std::lock_guard hold(state_->mutex);
    auto entry = state_->io_procs.find(proc_id);
    Device* device = state_->find(id);
    // A procedure stopped, destroyed or whose device was removed since it was scheduled is skipped
    // here.
    if (entry == state_->io_procs.end() || !entry->second.running || device == nullptr) return;
    proc = entry->second.proc;
    client_data = entry->second.client_data;
    now.sample_time = entry->second.sample_time;
    entry->second.sample_time += device->spec.buffer_frame_size;
    for (std::uint32_t channels : device->spec.output_buffer_channels) {
      // Each buffer holds `buffer_frame_size` frames of its channel count, and a zero-channel
      // buffer still gets one channel's room.
      storage.emplace_back(std::size_t{device->spec.buffer_frame_size} * std::max(channels, 1u),
                           0.0f);
    }
  }
  std::vector<AudioBuffer> buffers;
  std::uint32_t index = 0;
  {
    std::lock_guard hold(state_->mutex);
    // `at` is used because removed devices stay in the map; the channel list is the one the
    // storage above was built from.
    const auto& channels = state_->devices.at(id).spec.output_buffer_channels;
    for (auto& samples : storage) {
      buffers.push_back(AudioBuffer{channels[index++],
                                    static_cast<std::uint32_t>(samples.size() * sizeof(float)),
                                    samples.data()});
    }
  }
  AudioBufferList list{static_cast<std::uint32_t>(buffers.size()), buffers.data()};
  // One time stamp is passed for every time argument, and no input list is given.
  proc(id, &now, nullptr, &now, &list, &now, client_data);
  std::lock_guard hold(state_->mutex);
  Device& device = state_->devices.at(id);
  // Bounded by `received.size()`, which was fixed from the buffer count when the device was added.
  for (std::size_t k = 0; k < storage.size() && k < device.received.size(); ++k) {
    device.received[k].insert(device.received[k].end(), storage[k].begin(), storage[k].end());
  }
}

// Every control-driven notification is an is-alive change; the registry calls the listeners on the
// calling thread.
void SimAudioSystem::notify_listeners(ObjectId id) {
  state_->listeners.notify(*this, id, selector::kIsAlive);
}

// --- Input library ------------------------------------------------------------------------------

std::expected<std::vector<ObjectId>, InputError> SimAudioSystem::devices() {
  std::lock_guard hold(state_->mutex);
  if (state_->devices_fail) {
    return std::unexpected(input_error(InputOperation::Devices, InputErrorKind::BackendSpecific));
  }
  std::vector<ObjectId> ids;
  // Present devices in the order they were added.
  for (ObjectId id : state_->order) {
    if (state_->devices.at(id).present) ids.push_back(id);
  }
  return ids;
}

std::expected<std::vector<SupportedInputConfig>, InputError>
SimAudioSystem::supported_input_configs(ObjectId id) {
  std::lock_guard hold(state_->mutex);
  Device* device = state_->find(id);
  if (device == nullptr) {
    return std::unexpected(
        input_error(InputOperation::Devices, InputErrorKind::DeviceNotAvailable));
  }
  if (device->spec.input_configs_fail) {
    return std::unexpected(input_error(InputOperation::Devices, InputErrorKind::BackendSpecific));
  }
  return device->spec.input_configs;
}

std::expected<std::string, InputError> SimAudioSystem::device_name(ObjectId id) {
  std::lock_guard hold(state_->mutex);
  Device* device = state_->find(id);
  if (device == nullptr) {
    return std::unexpected(
        input_error(InputOperation::Devices, InputErrorKind::DeviceNotAvailable));
  }
  if (device->spec.name_fails) {
    return std::unexpected(input_error(InputOperation::Devices, InputErrorKind::BackendSpecific));
  }
  return device->spec.name;
}

std::expected<InputConfig, InputError> SimAudioSystem::default_input_config(ObjectId id) {
  std::lock_guard hold(state_->mutex);
  Device* device = state_->find(id);
  if (device == nullptr) {
    return std::unexpected(
        input_error(InputOperation::InputConfig, InputErrorKind::DeviceNotAvailable));
  }
  const DeviceSpec& spec = device->spec;
  if (spec.default_config_error) {
    return std::unexpected(input_error(InputOperation::InputConfig, *spec.default_config_error));
  }
  // An explicit default wins; otherwise it comes from the first configuration at its highest rate.
  if (spec.default_input_config) return *spec.default_input_config;
  if (spec.input_configs.empty()) {
    return std::unexpected(
        input_error(InputOperation::InputConfig, InputErrorKind::StreamTypeNotSupported));
  }
  const SupportedInputConfig& first = spec.input_configs.front();
  return InputConfig{first.max_sample_rate, first.channels, first.sample_format, first.buffer_size};
}

std::expected<std::unique_ptr<InputStream>, InputError> SimAudioSystem::build_input_stream(
    DeviceHandle handle, const StreamConfig& config, SampleFormat format, DataCallback on_data,
    ErrorCallback on_error) {
  std::lock_guard hold(state_->mutex);
  auto refuse = [](InputErrorKind kind) {
    return std::unexpected(input_error(InputOperation::BuildStream, kind));
  };
  Device* device = state_->find(handle.device);
  if (device == nullptr) return refuse(InputErrorKind::DeviceNotAvailable);
  const DeviceSpec& spec = device->spec;
  if (spec.build_stream_error) return refuse(*spec.build_stream_error);
  // The request must match one configuration exactly in channels and format, with its rate inside
  // that configuration's range.
  const bool offered = std::ranges::any_of(spec.input_configs, [&](const SupportedInputConfig& c) {
    return c.channels == config.channels && c.sample_format == format &&
           c.min_sample_rate <= config.sample_rate && config.sample_rate <= c.max_sample_rate;
  });
  if (!offered) return refuse(InputErrorKind::StreamConfigNotSupported);
  // Buffer limits come from the default configuration when one is set; the first configuration is
  // otherwise safe to read, since an empty list already failed the check above.
  std::optional<BufferSizeRange> range = spec.default_input_config
                                             ? spec.default_input_config->buffer_size
                                             : spec.input_configs.front().buffer_size;
  // Example: with the range {14, 4096} a request of 8 frames is refused; a stream asking for no
  // size is never refused here.
  if (config.buffer_frames && range &&
      (*config.buffer_frames < range->min || *config.buffer_frames > range->max)) {
    return refuse(InputErrorKind::StreamConfigNotSupported);
  }
  const std::uint64_t id = state_->next_stream++;
  StreamEntry stream;
  stream.device = handle;
  stream.config = config;
  stream.format = format;
  stream.buffer_frames = config.buffer_frames.value_or(spec.default_input_buffer_frames);
  stream.on_data = std::move(on_data);
  stream.on_error = std::move(on_error);
  state_->streams.emplace(id, std::move(stream));
  state_->opened.push_back(OpenedStream{handle, config, format});
  return std::make_unique<SimInputStream>(this, id);
}

// Only marks the stream playing; data flows when `pump_input` or the ticker delivers it.
std::expected<void, InputError> SimAudioSystem::play_stream(std::uint64_t stream_id) {
  std::lock_guard hold(state_->mutex);
  // The id comes from a live `SimInputStream`, whose entry is erased only by its own destructor.
  StreamEntry& stream = state_->streams.at(stream_id);
  Device* device = state_->find(stream.device.device);
  if (device == nullptr) {
    return std::unexpected(
        input_error(InputOperation::PlayStream, InputErrorKind::DeviceNotAvailable));
  }
  if (device->spec.play_error) {
    return std::unexpected(input_error(InputOperation::PlayStream, *device->spec.play_error));
  }
  stream.playing = true;
  stream.next_due = SteadyClock::now();
  return {};
}

void SimAudioSystem::remove_stream(std::uint64_t stream_id) {
  // Waiting on the dispatch lock keeps the entry and its byte buffer alive until a callback in
  // progress returns.
  std::lock_guard dispatch(state_->input_dispatch);
  std::lock_guard hold(state_->mutex);
  state_->streams.erase(stream_id);
}

// Renders `frames` frames of the device's signal into the stream's buffer in its format,
// interleaved by channel, then calls the data callback with the mutex released but the input
// dispatch lock still held.
void SimAudioSystem::deliver_input(std::uint64_t stream_id, std::size_t frames) {
  std::lock_guard dispatch(state_->input_dispatch);
  StreamEntry* stream = nullptr;
  InputData data;
  InputTiming timing;
  {
    std::lock_guard hold(state_->mutex);
    auto found = state_->streams.find(stream_id);
    if (found == state_->streams.end() || !found->second.playing) return;
    stream = &found->second;
    Device* device = state_->find(stream->device.device);
    if (device == nullptr) return;
    const std::uint16_t channels = stream->config.channels;
    const std::size_t bytes = sample_bytes(stream->format);
    stream->bytes.resize(frames * channels * bytes);
    for (std::size_t frame = 0; frame < frames; ++frame) {
      for (std::uint16_t channel = 0; channel < channels; ++channel) {
        // A device with no signal delivers silence.
        const double value =
            device->signal ? device->signal(stream->next_frame + frame, channel) : 0.0;
        encode_sample(value, stream->format, &stream->bytes[(frame * channels + channel) * bytes]);
      }
    }
    // Time of the first frame of this chunk since the stream started: after 48000 frames at 48000
    // Hz it is 1.0 second.
    timing.capture_time = static_cast<double>(stream->next_frame) / stream->config.sample_rate;
    stream->next_frame += frames;
    // The count is in samples, not frames: 512 frames of 2 channels are 1024 samples.
    data = InputData{stream->bytes.data(), frames * channels, stream->format};
  }
  // `stream` stays valid here because erasure waits on the input dispatch lock held by this
  // function.
  stream->on_data(data, timing);
}

// --- Permission and activities ------------------------------------------------------------------

bool SimAudioSystem::capture_media_available() {
  return true;
}

int SimAudioSystem::capture_authorization_status() {
  std::lock_guard hold(state_->mutex);
  return state_->permission_status;
}

// Every request is counted, including ones held or dropped; the handler is called outside the
// mutex so it may call the system.
void SimAudioSystem::request_capture_access(PermissionHandler handler) {
  PermissionAnswer answer;
  {
    std::lock_guard hold(state_->mutex);
    ++state_->permission_requests;
    answer = state_->permission_answer;
    if (answer == PermissionAnswer::Hold) {
      // A new held request replaces one already held, which is then destroyed uncalled.
      state_->held_request = std::move(handler);
      return;
    }
  }
  if (answer == PermissionAnswer::Grant) handler(true);
  if (answer == PermissionAnswer::Deny) handler(false);
  // NoAnswer: the handler is destroyed here without being called.
}

std::expected<void, std::string> SimAudioSystem::provide_virtual_device(
    const VirtualDeviceShape& shape) {
  std::lock_guard hold(state_->mutex);
  // A simulated device is whole by itself: there is nothing to make, only to find.
  for (ObjectId id : state_->order) {
    const Device& device = state_->devices.at(id);
    // Only a present device bearing the UID counts; nothing is created when none does.
    if (device.present && device.spec.uid && *device.spec.uid == shape.uid) return {};
  }
  return std::unexpected(std::string("the simulated system creates no devices"));
}

ActivityToken SimAudioSystem::begin_activity(std::uint64_t options, std::string_view reason) {
  std::lock_guard hold(state_->mutex);
  // Options and reason are recorded even for a refused activity, so tests can check what was
  // asked.
  state_->activity_options = options;
  state_->activity_reason = std::string(reason);
  // A refused activity gets token 0; granted tokens count up from 1.
  if (state_->activity_refused) return 0;
  const ActivityToken token = state_->next_activity++;
  state_->activities.insert(token);
  return token;
}

void SimAudioSystem::end_activity(ActivityToken token) {
  std::lock_guard hold(state_->mutex);
  state_->activities.erase(token);
}

// --- Real-time clock ----------------------------------------------------------------------------

void SimAudioSystem::tick() {
  // Loops until the destructor sets `stopping`: each pass collects the procedures and streams that
  // are due and moves their schedules on under the mutex, then runs them with the mutex released.
  std::unique_lock hold(state_->mutex);
  while (!state_->stopping) {
    // Returns after one period or when the destructor notifies, either way with the mutex held
    // again.
    state_->ticker_wake.wait_for(hold, kTickerPeriod);
    if (state_->stopping) break;
    const auto now = SteadyClock::now();
    std::vector<std::pair<ObjectId, IoProcId>> io_due;
    for (auto& [proc_id, entry] : state_->io_procs) {
      Device* device = state_->find(entry.device);
      if (!entry.running || device == nullptr || now < entry.next_due) continue;
      // Example: 512 frames at 48000 Hz give a period of about 10.67 ms.
      const auto period =
          std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
              device->spec.buffer_frame_size / device->spec.nominal_rate));
      // More than 200 ms behind, the schedule restarts at now, so one cycle runs instead of the
      // nearly twenty a catch-up burst would need.
      if (now - entry.next_due > kMaxLag) entry.next_due = now;
      entry.next_due += period;
      io_due.emplace_back(entry.device, proc_id);
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> input_due;
    for (auto& [stream_id, stream] : state_->streams) {
      // Streams with no sample rate are skipped, since no period can be derived for them.
      if (!stream.playing || now < stream.next_due || stream.config.sample_rate == 0) continue;
      const auto period =
          std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
              static_cast<double>(stream.buffer_frames) / stream.config.sample_rate));
      if (now - stream.next_due > kMaxLag) stream.next_due = now;
      stream.next_due += period;
      input_due.emplace_back(stream_id, stream.buffer_frames);
    }
    // Released because the calls below take a dispatch lock before the mutex, and so that
    // callbacks can call the system; the work was snapshotted, so each call rechecks that its
    // procedure or stream still runs.
    hold.unlock();
    for (auto [device, proc_id] : io_due) run_one_io_cycle(device, proc_id);
    for (auto [stream_id, frames] : input_due) deliver_input(stream_id, frames);
    hold.lock();
  }
}

}  // namespace vornix_host::sim
