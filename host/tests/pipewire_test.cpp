// The native PipeWire backend against a real PipeWire daemon with WirePlumber and PipeWire's
// PulseAudio server (through which the tests make their stand-in devices, as a user's tools do).

#include "vornix/host/pipewire.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spa/utils/json.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "pipewire/metadata_json.hpp"
#include "support/backend_checks.hpp"
#include "vornix/host/pulse.hpp"
#include "vornix/test_support/sound_server.hpp"
#include "vornix/test_support/virtual_mic_pieces.hpp"

namespace {

using namespace vornix_test;
using vornix_host::pipewire::PipeWireAudioSystem;

const std::string kScript = std::string(VORNIX_SOURCE_DIR) + "/scripts/virtual-mic.sh";

// A device's name goes into the "default" metadata as JSON: whatever it holds, the value parses
// as one object whose one member is that very name, as the session manager reads it.
TEST(MetadataValue, ANameComesBackWholeFromTheJsonItIsWrittenAs) {
  const std::string names[] = {
      "alsa_output.usb", "the \"good\" speakers", "back\\slash",
      "\"\\\"",          "a\ttab\nand\x01more",   "caf\xc3\xa9",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string value = vornix_host::pipewire::named_value(name);
    spa_json outer, object;
    spa_json_init(&outer, value.data(), value.size());
    ASSERT_GT(spa_json_enter_object(&outer, &object), 0) << value;
    char key[16];
    ASSERT_GT(spa_json_get_string(&object, key, sizeof(key)), 0) << value;
    EXPECT_STREQ(key, "name");
    std::string read(value.size() + 1, '\0');
    ASSERT_GT(spa_json_get_string(&object, read.data(), static_cast<int>(read.size())), 0) << value;
    EXPECT_EQ(std::string(read.c_str()), name) << value;
    const char* rest = nullptr;
    EXPECT_EQ(spa_json_next(&object, &rest), 0) << "more follows the name in " << value;
    EXPECT_EQ(spa_json_next(&outer, &rest), 0) << "more follows the object in " << value;
  }
}

class PipeWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoundServer::installed(SoundServer::Kind::PipeWire)) {
      GTEST_SKIP() << "PipeWire is not installed: native backend tests skipped";
    }
    server_.emplace(SoundServer::start(SoundServer::Kind::PipeWire));
    connect();
  }

  void TearDown() override {
    system_.reset();
    server_.reset();
  }

  void connect() {
    auto connected = PipeWireAudioSystem::connect(server_->pipewire_remote());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    system_ = std::move(*connected);
  }

  std::size_t count(const std::string& listing, const std::string& name) const {
    std::size_t found = 0;
    const std::string field = "\t" + name + "\t";
    for (auto at = listing.find(field); at != std::string::npos; at = listing.find(field, at + 1)) {
      ++found;
    }
    return found;
  }
  std::size_t sinks_named(const std::string& name) const {
    return count(server_->pactl("list short sinks"), name);
  }
  std::size_t sources_named(const std::string& name) const {
    return count(server_->pactl("list short sources"), name);
  }

  // A recorder of the virtual microphone, as a call program records it, in mono f32.
  FILE* record_virtual_microphone() const {
    return popen(("PULSE_SERVER='" + server_->address() +
                  "' exec parec --device=vornix_microphone --format=float32le --rate=48000 "
                  "--channels=1 --raw --latency-msec=20 2>/dev/null")
                     .c_str(),
                 "r");
  }

  std::optional<SoundServer> server_;
  std::unique_ptr<PipeWireAudioSystem> system_;
};

TEST_F(PipeWireTest, ListsSourcesWithTheirNamesAndFindsTheDefaultAndTheVirtualSink) {
  EXPECT_FALSE(virtual_device(*system_).has_value());
  load_device(*server_, "sinks", kUid,
              "module-null-sink sink_name=" + kUid +
                  " rate=44100 channels=2 sink_properties=device.description=VirtualOut");
  add_pipe_source(*server_, "Desk", "s16le", 44100, 1);
  add_pipe_source(*server_, "Laptop", "float32le", 48000, 2);

  // A sink's monitor is no input; the sink itself is listed without input.
  const DeviceNames names = device_names(*system_);
  EXPECT_EQ(names.inputs, (std::vector<std::string>{"Desk", "Laptop"}));
  EXPECT_EQ(names.outputs, (std::vector<std::string>{"VirtualOut"}));

  const auto desk = system_->default_input_config(*find_device(*system_, "Desk"));
  ASSERT_TRUE(desk.has_value());
  EXPECT_EQ(desk->sample_rate, 44100u) << "the microphone's own rate";
  EXPECT_EQ(desk->channels, 1u);
  EXPECT_EQ(desk->sample_format, SampleFormat::I16);
  const auto laptop = system_->default_input_config(*find_device(*system_, "Laptop"));
  ASSERT_TRUE(laptop.has_value());
  EXPECT_EQ(laptop->channels, 2u);
  EXPECT_EQ(laptop->sample_format, SampleFormat::F32);

  ASSERT_TRUE(server_->set_default_source("Laptop"));
  EXPECT_EQ(default_input(*system_), find_device(*system_, "Laptop"));
  ASSERT_TRUE(server_->set_default_source("Desk"));
  EXPECT_EQ(default_input(*system_), find_device(*system_, "Desk"));

  const auto device = virtual_device(*system_);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(nominal_rate(*system_, *device), 44100.0);
}

struct DefaultRecord {
  std::atomic<int> notifications{0};
};

Status default_listener(AudioSystem&, ObjectId, std::uint32_t, const PropertyAddress*,
                        void* client_data) {
  static_cast<DefaultRecord*>(client_data)->notifications.fetch_add(1);
  return status::kOk;
}

// A microphone plugged in shows in the list at once; a new default reaches the default input's
// listeners; one unplugged raises its is-alive listeners and leaves the list.
TEST_F(PipeWireTest, PlugUnplugAndANewDefaultReachTheListeners) {
  DefaultRecord defaults;
  const PropertyAddress default_address{selector::kDefaultInputDevice};
  ASSERT_EQ(
      system_->add_property_listener(kSystemObject, default_address, default_listener, &defaults),
      status::kOk);
  const unsigned desk_module = add_pipe_source(*server_, "Desk", "s16le", 48000, 1);
  add_pipe_source(*server_, "Laptop", "s16le", 48000, 1);
  const auto desk = find_device(*system_, "Desk");
  ASSERT_TRUE(desk.has_value()) << "a new source is listed at once";
  AliveRecord alive;
  ASSERT_EQ(system_->add_property_listener(*desk, {selector::kIsAlive}, alive_listener, &alive),
            status::kOk);

  ASSERT_TRUE(server_->set_default_source("Laptop"));
  const int heard = defaults.notifications.load();
  ASSERT_TRUE(server_->set_default_source("Desk"));
  EXPECT_TRUE(wait_until([&] { return defaults.notifications.load() > heard; }))
      << "the new default did not reach the listener";
  EXPECT_EQ(default_input(*system_), desk);

  server_->unload_module(desk_module);
  EXPECT_TRUE(wait_until([&] { return alive.dead.load() > 0; }));
  EXPECT_EQ(device_names(*system_).inputs, std::vector<std::string>{"Laptop"});
  EXPECT_EQ(system_->remove_property_listener(*desk, {selector::kIsAlive}, alive_listener, &alive),
            status::kOk);
  EXPECT_EQ(system_->remove_property_listener(kSystemObject, default_address, default_listener,
                                              &defaults),
            status::kOk);
}

// The samples arrive unchanged, at the stream's rate, on a thread that is not the caller's, with
// a capture time that counts frames of every channel. The stream asks for cycles of about 20 ms:
// with cycles of 5 ms, a machine busy with other real-time work was seen to lose whole cycles
// between the pipe source (fed by this test's ordinary thread) and its clients.
TEST_F(PipeWireTest, CaptureDeliversTheFedSamplesWithTheirTimes) {
  const unsigned rate = 48000;
  const std::size_t cycle = rate / 100;
  const std::uint32_t stream_cycle = 1024;
  add_pipe_source(*server_, "Desk", "s16le", rate, 2);
  struct Seen {
    std::mutex mutex;
    std::vector<std::int16_t> left;
    std::size_t samples = 0;
    std::vector<std::pair<double, double>> times;  // (capture time, frames before / rate)
    std::vector<std::string> errors;
    bool on_caller_thread = false;
  } seen;
  const auto caller = std::this_thread::get_id();
  auto stream = system_->build_input_stream(
      {*find_device(*system_, "Desk"), false}, {2, rate, stream_cycle}, SampleFormat::I16,
      [&seen, caller, rate](const InputData& data, const InputTiming& timing) {
        std::lock_guard hold(seen.mutex);
        seen.on_caller_thread |= std::this_thread::get_id() == caller;
        const auto* samples = static_cast<const std::int16_t*>(data.data);
        for (std::size_t at = 0; at + 1 < data.sample_count; at += 2) {
          seen.left.push_back(samples[at]);
        }
        seen.times.emplace_back(timing.capture_time,
                                static_cast<double>(seen.samples) / 2.0 / rate);
        seen.samples += data.sample_count;
      },
      [&seen](const InputError& error) {
        std::lock_guard hold(seen.mutex);
        seen.errors.push_back(error.text());
      });
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ASSERT_TRUE((*stream)->play().has_value());

  // One second is checked; a quarter second more keeps the source fed until all of it is
  // through. Written at the source's pace, as a microphone delivers.
  std::vector<std::int16_t> fed(2 * (rate + rate / 4));
  for (std::size_t frame = 0; frame < fed.size() / 2; ++frame) {
    fed[2 * frame] = pattern(frame);
    fed[2 * frame + 1] = static_cast<std::int16_t>(-pattern(frame));
  }
  const int pipe = open(pipe_source_fifo(*server_, "Desk").c_str(), O_WRONLY);
  ASSERT_GE(pipe, 0);
  const auto begin = Clock::now();
  for (std::size_t at = 0; at + 2 * cycle <= fed.size(); at += 2 * cycle) {
    std::this_thread::sleep_until(begin + (at / (2 * cycle)) * std::chrono::milliseconds(10));
    ASSERT_EQ(write(pipe, fed.data() + at, 2 * cycle * sizeof(std::int16_t)),
              static_cast<ssize_t>(2 * cycle * sizeof(std::int16_t)));
  }
  auto has_all = [&] {
    std::lock_guard hold(seen.mutex);
    return std::count_if(seen.left.begin(), seen.left.end(), [](auto v) { return v != 0; }) >=
           static_cast<std::ptrdiff_t>(rate);
  };
  EXPECT_TRUE(wait_until(has_all));
  close(pipe);
  stream->reset();

  std::lock_guard hold(seen.mutex);
  EXPECT_FALSE(seen.on_caller_thread) << "the data callback runs on the data thread";
  std::vector<std::int16_t> sound;
  std::ranges::copy_if(seen.left, std::back_inserter(sound), [](auto v) { return v != 0; });
  auto first = std::ranges::find(sound, pattern(0));
  ASSERT_NE(first, sound.end());
  ASSERT_GE(static_cast<std::size_t>(sound.end() - first), std::size_t{rate});
  for (std::size_t frame = 0; frame < rate; ++frame, ++first) {
    ASSERT_EQ(*first, pattern(frame)) << "frame " << frame << " arrived changed";
  }
  ASSERT_GT(seen.times.size(), 1u);
  for (const auto& [capture_time, expected] : seen.times) EXPECT_DOUBLE_EQ(capture_time, expected);
  EXPECT_TRUE(seen.errors.empty());
}

TEST_F(PipeWireTest, RemovingTheSourceRaisesTheStreamErrorCallback) {
  const unsigned module = add_pipe_source(*server_, "Desk", "s16le", 48000, 1);
  expect_removal_reaches_the_stream(*system_, *find_device(*system_, "Desk"),
                                    [&] { server_->unload_module(module); });
}

// Remaking the virtual microphone, whichever of its pieces went, holds on to no more proxies than
// making it did: those of objects the daemon no longer has are let go.
TEST_F(PipeWireTest, RemakingTheVirtualMicrophoneHoldsNoMoreProxies) {
  using Piece = VirtualMicPiece;
  const std::vector<Piece> removals[] = {
      {Piece::Source, Piece::Sink}, {Piece::Link}, {Piece::Source}, {Piece::Sink},
      {Piece::Source, Piece::Sink},
  };
  ASSERT_TRUE(system_->provide_virtual_device(kVirtualMicShape));
  const std::size_t held = system_->created_proxies();
  ASSERT_GT(held, 0u) << "no proxy of what was made is held";
  for (const auto& removed : removals) {
    for (const Piece piece : removed) {
      SCOPED_TRACE(std::string("removed: ") + piece_name(piece));
      if (piece_present(*server_, piece)) {
        ASSERT_NO_THROW(remove_piece(*server_, piece));
      }
    }
    ASSERT_TRUE(system_->provide_virtual_device(kVirtualMicShape));
    EXPECT_EQ(system_->created_proxies(), held);
  }
}

// The program makes the virtual microphone once, in the script's shape, without moving the
// user's defaults; it stays when the program quits.
TEST_F(PipeWireTest, MakesTheVirtualMicrophoneOnceAndLeavesItBehind) {
  ASSERT_TRUE(server_->add_users_devices());
  ASSERT_TRUE(system_->provide_virtual_device(kVirtualMicShape));
  ASSERT_TRUE(system_->provide_virtual_device(kVirtualMicShape));
  EXPECT_TRUE(virtual_device(*system_).has_value());
  // A program that starts playing now still goes to the user's output.
  EXPECT_EQ(output_of_a_new_stream(*server_), "speakers");
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_EQ(server_->default_source(), "headset");
  const std::string sinks = server_->pactl("list short sinks");
  EXPECT_EQ(count(sinks, kUid), 1u) << sinks;
  EXPECT_NE(sinks.find(kUid + "\tPipeWire\tfloat32le 1ch 48000Hz"), std::string::npos) << sinks;
  const std::string sources = server_->pactl("list short sources");
  EXPECT_EQ(count(sources, "vornix_microphone"), 1u) << sources;
  EXPECT_NE(server_->pactl("list sources").find("Description: Vornix Microphone"),
            std::string::npos);
  EXPECT_EQ(device_names(*system_).inputs, std::vector<std::string>{"Headset"})
      << "the virtual microphone is no microphone to clean";

  // The native backend's client is named after the program; until the server dropped it, a
  // device tied to it would still be there.
  ASSERT_EQ(clients_named(*server_, program_invocation_short_name), 1u)
      << server_->pactl("list clients");
  system_.reset();
  ASSERT_TRUE(client_left(*server_, program_invocation_short_name))
      << server_->pactl("list clients");
  EXPECT_EQ(sinks_named(kUid), 1u) << "the device left with the program";
  EXPECT_EQ(sources_named("vornix_microphone"), 1u);
  connect();
  ASSERT_TRUE(system_->provide_virtual_device(kVirtualMicShape));
  EXPECT_EQ(sinks_named(kUid), 1u) << "a later run made it again";
}

// The script and the program agree on the device, whichever made it.
TEST_F(PipeWireTest, TheScriptAndTheProgramShareTheVirtualMicrophone) {
  // Made by the program: the script's install adds nothing, its remove takes it away.
  ASSERT_TRUE(system_->provide_virtual_device(kVirtualMicShape));
  server_->run(kScript + " install");
  EXPECT_EQ(sinks_named(kUid), 1u);
  EXPECT_EQ(sources_named("vornix_microphone"), 1u);
  server_->run(kScript + " remove");
  EXPECT_TRUE(SoundServer::settles([&] {
    return sinks_named(kUid) == 0 && sources_named("vornix_microphone") == 0;
  })) << server_->pactl("list short sinks")
      << server_->pactl("list short sources");
  EXPECT_FALSE(virtual_device(*system_).has_value());

  // Made by the script: the program finds it and makes nothing more.
  server_->run(kScript + " install");
  const auto found = virtual_device(*system_);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(system_->provide_virtual_device(kVirtualMicShape));
  EXPECT_EQ(virtual_device(*system_), found);
  EXPECT_EQ(sinks_named(kUid), 1u);
  EXPECT_EQ(sources_named("vornix_microphone"), 1u);
}

// What the IO procedure writes reaches a program recording "Vornix Microphone", in the graph's
// cycles of at most the asked-for size (10 ms at the least); a stopped procedure is not called.
TEST_F(PipeWireTest, IoProcedureOutputReachesARecorderOfTheVirtualMicrophone) {
  ASSERT_TRUE(system_->provide_virtual_device(kVirtualMicShape));
  const ObjectId device = *virtual_device(*system_);
  const std::uint32_t frames = 128;
  IoRecord record;
  IoProcId proc = 0;
  ASSERT_NO_FATAL_FAILURE(create_counting_io_proc(*system_, device, frames, record, proc));

  FILE* recorder = record_virtual_microphone();
  ASSERT_NE(recorder, nullptr);
  ASSERT_EQ(system_->device_start(device, proc), status::kOk);
  std::size_t heard = 0;
  EXPECT_TRUE(recorder_hears_pattern(recorder, 1, 24000, &heard))
      << "heard " << heard << " frames without the procedure's output";
  // Cycles are asked for 10 ms long at the least.
  EXPECT_LE(record.largest.load(), 480u) << "each IO cycle holds at most one asked-for cycle";

  expect_stop_ends_the_calls(*system_, device, proc, record);
  pclose(recorder);
}

// A user who forces the PulseAudio backend on PipeWire keeps using the device the native backend
// made: libpulse finds it by name and its IO procedure reaches the same recorder.
TEST_F(PipeWireTest, TheMadeVirtualMicrophoneServesThePulseAudioBackendToo) {
  ASSERT_TRUE(system_->provide_virtual_device(kVirtualMicShape));
  system_.reset();
  auto pulse = vornix_host::pulse::PulseAudioSystem::connect(server_->address());
  ASSERT_TRUE(pulse.has_value()) << pulse.error();
  AudioSystem& system = **pulse;
  const auto device = virtual_device(system);
  ASSERT_TRUE(device.has_value());
  IoRecord record;
  IoProcId proc = 0;
  ASSERT_EQ(system.create_io_proc_id(*device, counting_io_proc, &record, &proc), status::kOk);
  FILE* recorder = record_virtual_microphone();
  ASSERT_NE(recorder, nullptr);
  ASSERT_EQ(system.device_start(*device, proc), status::kOk);
  std::size_t heard = 0;
  EXPECT_TRUE(recorder_hears_pattern(recorder, 1, 24000, &heard))
      << "heard " << heard << " frames without the procedure's output";
  system.device_stop(*device, proc);
  EXPECT_EQ(system.destroy_io_proc_id(*device, proc), status::kOk);
  pclose(recorder);
}

// The daemon dies and comes back without the virtual microphone, which the backend makes again.
TEST_F(PipeWireTest, ReconnectsAndMakesTheVirtualMicrophoneAgainAfterARestart) {
  expect_reconnection(*system_, *server_, [&] {
    EXPECT_TRUE(
        wait_until([&] { return system_->provide_virtual_device(kVirtualMicShape).has_value(); }));
  });
}

TEST_F(PipeWireTest, RefusesStreamsItCannotOpen) {
  load_device(*server_, "sinks", kUid, "module-null-sink sink_name=" + kUid);
  add_pipe_source(*server_, "Desk", "s16le", 48000, 1);
  expect_refused_streams(*system_, *find_device(*system_, "Desk"), *virtual_device(*system_),
                         pipewire::kMinCycleFrames, pipewire::kMaxCycleFrames,
                         {SampleFormat::I24, SampleFormat::U8, SampleFormat::F64});
}

}  // namespace
