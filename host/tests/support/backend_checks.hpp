#pragma once

// What the tests of the real backends share: queries through the audio system's interface, an IO
// procedure that writes a recognisable pattern, a recorder that finds it again, an is-alive
// listener, and waiting for a condition.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vornix/host/audio_system.hpp"
#include "vornix/test_support/sound_server.hpp"

namespace vornix_test {

using namespace vornix_host;
using Clock = std::chrono::steady_clock;

inline const std::string kUid = "com.kestovar.vornix.output";
// The virtual microphone as the engine asks for it.
inline constexpr VirtualDeviceShape kVirtualMicShape{
    "com.kestovar.vornix.output", "Vornix Output", "vornix_microphone", "Vornix Microphone", 48000, 1};

template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The named pipe that feeds the source `name` made by add_pipe_source.
inline std::string pipe_source_fifo(const SoundServer& server, const std::string& name) {
  return (server.dir() / (name + ".fifo")).string();
}

// PipeWire's PulseAudio server lists a device a moment after the module that makes it loaded,
// and drops it a moment after the module unloaded. True once the server's listing of `kind`
// ("sinks" or "sources") shows `name`, or no longer shows it when `listed` is false.
inline bool server_lists(const SoundServer& server, const std::string& kind,
                         const std::string& name, bool listed = true) {
  return SoundServer::settles([&] {
    return (server.pactl("list short " + kind).find("\t" + name + "\t") != std::string::npos) ==
           listed;
  });
}

// Loads a module that makes the device `name` of `kind` and waits until the server lists it, so
// that what a test asks next finds the device on either server; returns the module index.
inline unsigned load_device(const SoundServer& server, const std::string& kind,
                            const std::string& name, const std::string& module) {
  const unsigned index = server.load_module(module);
  if (!server_lists(server, kind, name)) {
    throw std::runtime_error("the server never listed " + name + ":\n" +
                             server.pactl("list short " + kind));
  }
  return index;
}

// The output that a program starting to play now is sent to, by name; empty when its stream (the
// only one playing) was never placed. It goes to the default output as the server, and on
// PipeWire its session manager (WirePlumber, which settles the default input in the same pass),
// hold it once they handled every device that came before the stream: a later check of the
// defaults needs no pause for what they might still do with those devices.
inline std::string output_of_a_new_stream(const SoundServer& server) {
  // A script of its own, so that each command in it runs in the server's environment.
  const std::filesystem::path script = server.dir() / "new-stream.sh";
  std::ofstream(script)
      << "pacat --raw /dev/zero & player=$!\n"
         "sink=''\n"
         "for try in $(seq 200); do\n"
         "  at=$(pactl list short sink-inputs | cut -f2 | head -n 1)\n"
         "  sink=$(pactl list short sinks | awk -v at=\"$at\" '$1 == at { print $2 }')\n"
         "  [ -z \"$sink\" ] || break\n"
         "  sleep 0.025\n"
         "done\n"
         "kill $player\n"
         "wait $player 2>/dev/null\n"
         "echo \"$sink\"\n";
  const std::string output = server.run("sh " + script.string());
  return output.substr(0, output.find('\n'));
}

// How many clients named `client` the server lists, by the name a program gives its connection
// (libpulse's application name; PipeWire's defaults to the program's file name). The short
// listing names the program file instead, which is the same for every client of a test program.
inline std::size_t clients_named(const SoundServer& server, const std::string& client) {
  const std::string clients = server.pactl("list clients");
  const std::string entry = "application.name = \"" + client + "\"\n";
  std::size_t found = 0;
  for (auto at = clients.find(entry); at != std::string::npos; at = clients.find(entry, at + 1)) {
    ++found;
  }
  return found;
}

// A connection that ended is done with on the server, and so is whatever it made that does not
// outlive it, once the server no longer lists its client, named `client`: the server ends a
// client and what belongs to it in one go.
inline bool client_left(const SoundServer& server, const std::string& client) {
  return SoundServer::settles([&] { return clients_named(server, client) == 0; });
}

// A source fed through a named pipe; returns the module index.
inline unsigned add_pipe_source(const SoundServer& server, const std::string& name,
                                const std::string& format, unsigned rate, unsigned channels) {
  return load_device(server, "sources", name,
                     "module-pipe-source source_name=" + name +
                         " file=" + pipe_source_fifo(server, name) + " format=" + format +
                         " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                         " source_properties=device.description=" + name);
}

inline std::optional<ObjectId> find_device(AudioSystem& system, const std::string& name) {
  auto ids = system.devices();
  if (!ids) return std::nullopt;
  for (ObjectId id : *ids) {
    if (system.device_name(id) == name) return id;
  }
  return std::nullopt;
}

inline std::optional<ObjectId> virtual_device(AudioSystem& system) {
  const char* uid = kUid.c_str();
  ObjectId device = 0;
  std::uint32_t size = sizeof(device);
  if (system.get_property_data(kSystemObject, {selector::kTranslateUidToDevice}, sizeof(uid), &uid,
                               &size, &device) != status::kOk ||
      device == 0) {
    return std::nullopt;
  }
  return device;
}

inline std::optional<ObjectId> default_input(AudioSystem& system) {
  ObjectId device = 0;
  std::uint32_t size = sizeof(device);
  if (system.get_property_data(kSystemObject, {selector::kDefaultInputDevice}, 0, nullptr, &size,
                               &device) != status::kOk) {
    return std::nullopt;
  }
  return device;
}

inline std::optional<double> nominal_rate(AudioSystem& system, ObjectId device) {
  double rate = 0.0;
  std::uint32_t size = sizeof(rate);
  if (system.get_property_data(device, {selector::kNominalSampleRate}, 0, nullptr, &size, &rate) !=
      status::kOk) {
    return std::nullopt;
  }
  return rate;
}

// The names of the devices with input and of those without, in the system's order.
struct DeviceNames {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

inline DeviceNames device_names(AudioSystem& system) {
  DeviceNames names;
  const auto ids = system.devices();
  EXPECT_TRUE(ids.has_value());
  if (!ids) return names;
  for (ObjectId id : *ids) {
    auto name = system.device_name(id);
    auto configs = system.supported_input_configs(id);
    EXPECT_TRUE(name && configs);
    if (!name || !configs) continue;
    (configs->empty() ? names.outputs : names.inputs).push_back(*name);
  }
  return names;
}

struct Collected {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  std::vector<std::size_t> cycles;
  std::vector<std::string> errors;
};

// A distinctive, never silent pattern.
inline std::int16_t pattern(std::size_t at) {
  return static_cast<std::int16_t>(1000 + (at * 7919) % 30000);
}

struct IoRecord {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint32_t> largest{0};
  std::atomic<std::uint32_t> calls{0};
};

// The first channel carries a frame counter pattern, the second (if any) its negative.
inline float io_value(std::uint64_t frame) {
  return static_cast<float>((frame % 977) + 1) / 1024.0f;
}

inline Status counting_io_proc(ObjectId, const TimeStamp*, const AudioBufferList*, const TimeStamp*,
                               AudioBufferList* output, const TimeStamp*, void* client_data) {
  auto* record = static_cast<IoRecord*>(client_data);
  AudioBuffer& buffer = output->buffers[0];
  auto* samples = static_cast<float*>(buffer.data);
  const std::uint32_t frames = buffer.byte_size / (buffer.channels * sizeof(float));
  std::uint64_t frame = record->frames.load();
  for (std::uint32_t j = 0; j < frames; ++j, ++frame) {
    samples[j * buffer.channels] = io_value(frame);
    if (buffer.channels > 1) samples[j * buffer.channels + 1] = -io_value(frame);
  }
  record->frames.store(frame);
  record->calls.fetch_add(1);
  if (frames > record->largest.load()) record->largest.store(frames);
  return status::kOk;
}

// Whether `heard` (frames of `channels` f32 samples) holds `wanted` frames of the IO procedure's
// pattern in a row, in order, without a frame lost or repeated. Silent frames are left out: the
// recorder may join after the first cycles, and a loaded machine may play silence between them.
inline bool holds_pattern_run(const std::vector<float>& heard, std::size_t channels,
                              std::size_t wanted) {
  std::size_t run = 0;
  std::uint64_t next = 0;
  for (std::size_t at = 0; at + channels <= heard.size(); at += channels) {
    const float left = heard[at];
    const bool mirrored = channels == 1 || heard[at + 1] == -left;
    if (left == 0.0f && (channels == 1 || heard[at + 1] == 0.0f)) continue;
    if (run > 0 && left == io_value(next) && mirrored) {
      ++next;
      if (++run >= wanted) return true;
      continue;
    }
    run = 0;
    if (left <= 0.0f || !mirrored) continue;
    const auto phase = static_cast<std::uint64_t>(left * 1024.0f) - 1;
    if (io_value(phase) != left) continue;
    run = 1;
    next = phase + 1;
  }
  return false;
}

// Reads a recorder's raw f32 output until the pattern shows or ten seconds pass.
inline bool recorder_hears_pattern(FILE* recorder, std::size_t channels, std::size_t wanted,
                                   std::size_t* heard_frames) {
  std::vector<float> heard;
  std::vector<char> bytes;
  std::vector<char> chunk(16384);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // A recorder of a source that nothing drives delivers nothing: each read waits only until the
  // deadline.
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    pollfd ready{fileno(recorder), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) break;
    const ssize_t got = read(fileno(recorder), chunk.data(), chunk.size());
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    const std::size_t whole = bytes.size() / sizeof(float);
    const std::size_t before = heard.size();
    heard.resize(before + whole);
    std::memcpy(heard.data() + before, bytes.data(), whole * sizeof(float));
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole * sizeof(float)));
    if (heard.size() >= channels * (wanted + 6000) && holds_pattern_run(heard, channels, wanted)) {
      *heard_frames = heard.size() / channels;
      return true;
    }
  }
  *heard_frames = heard.size() / channels;
  return false;
}

// A recorder of the virtual microphone "Vornix Microphone", as a call program records it, in mono
// f32; closed with pclose. It ends by itself after a while: one that hears nothing never writes
// into the closed pipe, which is what ends it otherwise.
inline FILE* record_virtual_microphone(const SoundServer& server) {
  return popen(("PULSE_SERVER='" + server.address() +
                "' exec timeout 30 parec --device=vornix_microphone --format=float32le --rate=48000 "
                "--channels=1 --raw --latency-msec=20 2>/dev/null")
                   .c_str(),
               "r");
}

// Asks the device for cycles of `frames` frames and gives it a counting IO procedure, which is not
// called before it is started.
inline void create_counting_io_proc(AudioSystem& system, ObjectId device, std::uint32_t frames,
                                    IoRecord& record, IoProcId& proc) {
  ASSERT_EQ(system.set_property_data(device, {selector::kBufferFrameSize}, 0, nullptr,
                                     sizeof(frames), &frames),
            status::kOk);
  ASSERT_EQ(system.create_io_proc_id(device, counting_io_proc, &record, &proc), status::kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(record.calls.load(), 0u) << "a created but not started procedure is not called";
}

// Stopping the procedure ends its calls; destroying it then succeeds.
inline void expect_stop_ends_the_calls(AudioSystem& system, ObjectId device, IoProcId proc,
                                       const IoRecord& record) {
  ASSERT_EQ(system.device_stop(device, proc), status::kOk);
  const std::uint32_t stopped_at = record.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(record.calls.load(), stopped_at) << "a stopped procedure is not called";
  EXPECT_EQ(system.destroy_io_proc_id(device, proc), status::kOk);
}

struct AliveRecord {
  std::atomic<int> notifications{0};
  std::atomic<int> dead{0};
};

inline Status alive_listener(AudioSystem& system, ObjectId object, std::uint32_t,
                             const PropertyAddress*, void* client_data) {
  auto* record = static_cast<AliveRecord*>(client_data);
  std::uint32_t alive = 1;
  std::uint32_t size = sizeof(alive);
  const Status read =
      system.get_property_data(object, {selector::kIsAlive}, 0, nullptr, &size, &alive);
  record->notifications.fetch_add(1);
  if (read != status::kOk || alive == 0) record->dead.fetch_add(1);
  return status::kOk;
}

// Opening a stream on `source` and removing it (`remove`) reaches the stream's error callback
// with the device-not-available text.
template <class Remove>
void expect_removal_reaches_the_stream(AudioSystem& system, ObjectId source, Remove remove) {
  Collected collected;
  auto stream = system.build_input_stream(
      {source, false}, {1, 48000, 480}, SampleFormat::F32,
      [](const InputData&, const InputTiming&) {},
      [&collected](const InputError& error) {
        std::lock_guard hold(collected.mutex);
        collected.errors.push_back(error.text());
      });
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ASSERT_TRUE((*stream)->play().has_value());

  remove();
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard hold(collected.mutex);
    return !collected.errors.empty();
  }));
  std::lock_guard hold(collected.mutex);
  EXPECT_EQ(collected.errors, std::vector<std::string>{
                                  "the device associated with the stream is no longer available"});
}

// Streams a backend cannot open, on a mono 48 kHz s16 source and on a sink, are refused with the
// input layer's texts; `min_frames` and `max_frames` are the buffer sizes the backend accepts,
// `formats` the sample formats it cannot take.
inline void expect_refused_streams(AudioSystem& system, ObjectId source, ObjectId sink,
                                   std::uint32_t min_frames, std::uint32_t max_frames,
                                   const std::vector<SampleFormat>& formats) {
  const std::string not_supported =
      "The requested stream configuration is not supported by the device.";
  const std::string gone =
      "The requested device is no longer available. For example, it has been unplugged.";
  struct Case {
    std::string what;
    ObjectId device;
    StreamConfig config;
    SampleFormat format;
    std::string text;
  };
  std::vector<Case> cases = {
      {"a buffer below the range",
       source,
       {1, 48000, min_frames - 1},
       SampleFormat::F32,
       not_supported},
      {"a buffer above the range",
       source,
       {1, 48000, max_frames + 1},
       SampleFormat::F32,
       not_supported},
      {"no channels", source, {0, 48000, 480}, SampleFormat::F32, not_supported},
      {"a sink is no input", sink, {1, 48000, 480}, SampleFormat::F32, gone},
  };
  for (const SampleFormat format : formats) {
    cases.push_back({"sample format " + std::to_string(static_cast<int>(format)),
                     source,
                     {1, 48000, 480},
                     format,
                     not_supported});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = system.build_input_stream(
        {c.device, false}, c.config, c.format, [](const InputData&, const InputTiming&) {},
        [](const InputError&) {});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text(), c.text);
  }
}

// The server dies (a crash, an update, a restart of the user's sound service) and comes back;
// `make_device` makes the virtual device, before and again after. The is-alive listener hears of
// the loss, the backend reaches the new server on its own, a device of the old server stays gone
// even where the new one reuses its index, IO procedures run again, and the old registrations
// are still released cleanly.
template <class MakeDevice>
void expect_reconnection(AudioSystem& system, SoundServer& server, MakeDevice make_device) {
  make_device();
  const auto made = virtual_device(system);
  ASSERT_TRUE(made.has_value());
  const ObjectId before = *made;
  AliveRecord alive;
  ASSERT_EQ(system.add_property_listener(before, {selector::kIsAlive}, alive_listener, &alive),
            status::kOk);
  IoRecord old_io;
  IoProcId old_proc = 0;
  ASSERT_EQ(system.create_io_proc_id(before, counting_io_proc, &old_io, &old_proc), status::kOk);
  ASSERT_EQ(system.device_start(before, old_proc), status::kOk);
  ASSERT_TRUE(wait_until([&] { return old_io.calls.load() > 0; }));

  server.kill();
  EXPECT_TRUE(wait_until([&] { return alive.dead.load() > 0; }))
      << "the lost server did not reach the is-alive listener";
  EXPECT_FALSE(virtual_device(system).has_value());
  EXPECT_FALSE(system.devices().has_value());

  server.start_again();
  make_device();
  std::optional<ObjectId> after;
  EXPECT_TRUE(wait_until([&] { return (after = virtual_device(system)).has_value(); },
                         std::chrono::seconds(5)))
      << "the backend kept its dead connection";
  ASSERT_TRUE(after.has_value());
  std::uint32_t old_alive = 1;
  std::uint32_t size = sizeof(old_alive);
  EXPECT_EQ(system.get_property_data(before, {selector::kIsAlive}, 0, nullptr, &size, &old_alive),
            status::kOk);
  EXPECT_EQ(old_alive, 0u);
  EXPECT_NE(*after, before);

  const std::uint32_t frames = 128;
  system.set_property_data(*after, {selector::kBufferFrameSize}, 0, nullptr, sizeof(frames),
                           &frames);
  IoRecord io;
  IoProcId proc = 0;
  ASSERT_EQ(system.create_io_proc_id(*after, counting_io_proc, &io, &proc), status::kOk);
  ASSERT_EQ(system.device_start(*after, proc), status::kOk);
  EXPECT_TRUE(wait_until([&] { return io.frames.load() >= 4800; }));
  system.device_stop(*after, proc);
  EXPECT_EQ(system.destroy_io_proc_id(*after, proc), status::kOk);

  system.device_stop(before, old_proc);
  EXPECT_EQ(system.destroy_io_proc_id(before, old_proc), status::kOk);
  EXPECT_EQ(system.remove_property_listener(before, {selector::kIsAlive}, alive_listener, &alive),
            status::kOk);
}

}  // namespace vornix_test

namespace vornix_test {

// A program recording "Vornix Microphone" hears what an IO procedure on the virtual device (found
// by its UID) writes: the virtual microphone is whole.
inline void expect_virtual_microphone_hears_the_device(AudioSystem& system,
                                                       const SoundServer& server) {
  const auto device = virtual_device(system);
  ASSERT_TRUE(device.has_value()) << "no virtual device";
  IoRecord record;
  IoProcId proc = 0;
  ASSERT_NO_FATAL_FAILURE(create_counting_io_proc(system, *device, 128, record, proc));
  FILE* recorder = record_virtual_microphone(server);
  ASSERT_NE(recorder, nullptr);
  ASSERT_EQ(system.device_start(*device, proc), status::kOk);
  std::size_t heard = 0;
  EXPECT_TRUE(recorder_hears_pattern(recorder, 1, 24000, &heard))
      << "heard " << heard << " frames without the procedure's output";
  expect_stop_ends_the_calls(system, *device, proc, record);
  pclose(recorder);
}

}  // namespace vornix_test
