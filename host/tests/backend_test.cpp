// The backend the program runs on, chosen at start against real servers as desktops run them, and
// what a backend keeps of the connections to a server that went away and came back.

#include "vornix/host/backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_checks.hpp"
#include "vornix/host/pipewire.hpp"
#include "vornix/host/pulse.hpp"
#include "vornix/test_support/sound_server.hpp"

namespace {

using namespace vornix_test;
using vornix_host::pipewire::PipeWireAudioSystem;
using vornix_host::pulse::PulseAudioSystem;

// The user's sound services at start, as a desktop runs them.
enum class Desktop {
  PulseAudio,                    // a PulseAudio server alone
  PipeWire,                      // PipeWire with WirePlumber and its PulseAudio server
  PulseAudioBesideBarePipeWire,  // PipeWire for screen sharing only, beside PulseAudio
  BarePipeWireWithAudio,         // a PipeWire daemon alone, with an audio device in its graph
  BarePipeWire,                  // a PipeWire daemon alone, serving no sound yet
  BarePipeWireWithVirtualSink,   // the same, holding only a virtual device left by an earlier run
};

SoundServer start_desktop(Desktop desktop) {
  switch (desktop) {
    case Desktop::PulseAudio:
      return SoundServer::start(SoundServer::Kind::PulseAudio);
    case Desktop::PipeWire:
      return SoundServer::start(SoundServer::Kind::PipeWire);
    case Desktop::PulseAudioBesideBarePipeWire:
      return SoundServer::start_beside_bare_pipewire();
    case Desktop::BarePipeWireWithAudio: {
      auto server = SoundServer::start_bare_pipewire();
      server.add_pipewire_sink("speakers");
      return server;
    }
    case Desktop::BarePipeWire:
      return SoundServer::start_bare_pipewire();
    case Desktop::BarePipeWireWithVirtualSink: {
      auto server = SoundServer::start_bare_pipewire();
      server.add_pipewire_sink(kUid);
      return server;
    }
  }
  throw std::logic_error("unknown desktop");
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The choice looks at both kinds of server: PipeWire natively only where PipeWire serves the
// sound; a PulseAudio server of its own wins over a PipeWire daemon beside it; the variable
// forces either. Where the other kind answered too, the choice says why.
TEST(BackendChoice, ThePickedBackendIsTheOneThatServesTheUsersSound) {
  if (!SoundServer::installed(SoundServer::Kind::PulseAudio) ||
      !SoundServer::installed(SoundServer::Kind::PipeWire)) {
    GTEST_SKIP() << "PulseAudio or PipeWire is not installed: the choice is not tried";
  }
  struct Case {
    const char* name;
    Desktop desktop;
    const char* forced;
    bool daemon_reachable;          // false: the PipeWire socket looked at is not there
    std::optional<Backend> chosen;  // none: the choice fails
    bool says_why;
  };
  const std::vector<Case> cases = {
      {"PulseAudio alone", Desktop::PulseAudio, nullptr, true, Backend::PulseAudio, false},
      {"PipeWire with its PulseAudio server", Desktop::PipeWire, nullptr, true, Backend::PipeWire,
       true},
      {"PulseAudio beside a bare PipeWire daemon", Desktop::PulseAudioBesideBarePipeWire, nullptr,
       true, Backend::PulseAudio, true},
      {"a bare PipeWire daemon with an audio device", Desktop::BarePipeWireWithAudio, nullptr, true,
       Backend::PipeWire, false},
      {"a bare PipeWire daemon without audio devices", Desktop::BarePipeWire, nullptr, true,
       Backend::PulseAudio, true},
      {"a bare PipeWire daemon with only our own virtual sink",
       Desktop::BarePipeWireWithVirtualSink, nullptr, true, Backend::PulseAudio, true},
      {"PipeWire's PulseAudio server, the daemon's socket unreachable", Desktop::PipeWire, nullptr,
       false, Backend::PulseAudio, false},
      {"forced PulseAudio on PipeWire", Desktop::PipeWire, "pulseaudio", true, Backend::PulseAudio,
       true},
      {"forced PipeWire beside PulseAudio", Desktop::PulseAudioBesideBarePipeWire, "pipewire", true,
       Backend::PipeWire, true},
      {"forced PipeWire without a daemon", Desktop::PulseAudio, "pipewire", true, std::nullopt,
       false},
      {"an unknown value", Desktop::PipeWire, "jack", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundServer server = start_desktop(c.desktop);
    const BackendLookup lookup{
        c.forced, server.address(),
        c.daemon_reachable ? server.pipewire_remote() : (server.dir() / "nowhere").string()};
    auto opened = open_audio_system(lookup);
    ASSERT_EQ(opened.has_value(), c.chosen.has_value())
        << (opened ? backend_name(opened->backend) : opened.error());
    if (!opened) continue;
    EXPECT_EQ(backend_name(opened->backend), backend_name(*c.chosen));
    EXPECT_EQ(!opened->reason.empty(), c.says_why) << opened->reason;
  }
}

// A backend as the restart check sees it: the audio system and its count of retired connections.
struct Backed {
  std::unique_ptr<AudioSystem> system;
  std::function<std::size_t()> retired;
};

struct RestartCase {
  const char* name;
  SoundServer::Kind server;
  bool native;  // the native PipeWire backend, else the PulseAudio one
};

void PrintTo(const RestartCase& c, std::ostream* out) {
  *out << c.name;
}

class ServerRestarts : public ::testing::TestWithParam<RestartCase> {
 protected:
  void SetUp() override {
    if (!SoundServer::installed(GetParam().server)) {
      GTEST_SKIP() << SoundServer::name(GetParam().server) << " is not installed";
    }
    server_.emplace(SoundServer::start(GetParam().server));
    if (GetParam().native) {
      auto native = PipeWireAudioSystem::connect(server_->pipewire_remote());
      ASSERT_TRUE(native.has_value()) << native.error();
      PipeWireAudioSystem* raw = native->get();
      backed_ = {std::move(*native), [raw] { return raw->retired_connections(); }};
    } else {
      auto pulse = PulseAudioSystem::connect(server_->address());
      ASSERT_TRUE(pulse.has_value()) << pulse.error();
      PulseAudioSystem* raw = pulse->get();
      backed_ = {std::move(*pulse), [raw] { return raw->retired_connections(); }};
    }
  }

  void TearDown() override {
    backed_.system.reset();
    server_.reset();
  }

  // Both kinds of stream a pipeline holds, running on the current connection: an IO procedure on
  // the virtual device and an input stream from a microphone.
  struct Streams {
    ObjectId device = kUnknownObject;
    IoProcId proc = 0;
    IoRecord io;
    std::unique_ptr<InputStream> input;
  };

  void open_streams(Streams& streams) {
    AudioSystem& system = *backed_.system;
    // A restarted server has lost the devices loaded at run time.
    if (!virtual_device(system)) server_->load_module("module-null-sink sink_name=" + kUid);
    if (!find_device(system, "Desk")) {
      std::filesystem::remove(pipe_source_fifo(*server_, "Desk"));
      add_pipe_source(*server_, "Desk", "s16le", 48000, 1);
    }
    std::optional<ObjectId> desk;
    ASSERT_TRUE(wait_until([&] { return (desk = find_device(system, "Desk")).has_value(); }));
    std::optional<ObjectId> device;
    ASSERT_TRUE(wait_until([&] { return (device = virtual_device(system)).has_value(); }));
    streams.device = *device;
    ASSERT_EQ(system.create_io_proc_id(*device, counting_io_proc, &streams.io, &streams.proc),
              status::kOk);
    ASSERT_EQ(system.device_start(*device, streams.proc), status::kOk);
    ASSERT_TRUE(wait_until([&] { return streams.io.calls.load() > 0; }));
    auto input = system.build_input_stream(
        {*desk, false}, {1, 48000, 480}, SampleFormat::F32,
        [](const InputData&, const InputTiming&) {}, [](const InputError&) {});
    ASSERT_TRUE(input.has_value()) << input.error().text();
    ASSERT_TRUE((*input)->play().has_value());
    streams.input = std::move(*input);
  }

  void close_io_proc(Streams& streams) {
    backed_.system->device_stop(streams.device, streams.proc);
    EXPECT_EQ(backed_.system->destroy_io_proc_id(streams.device, streams.proc), status::kOk);
  }

  std::optional<SoundServer> server_;
  Backed backed_;
};

// A connection that ended stays while a stream made on it is left (the stream still points into
// it) and goes, with its socket, with the last of them: over repeated restarts, with streams
// running across each, nothing piles up.
TEST_P(ServerRestarts, RetiredConnectionsGoWithTheirLastStream) {
  AudioSystem& system = *backed_.system;
  // Descriptors are counted after a round of streams without a restart: the libraries open
  // lasting ones (loops, memory pools) on a connection's first use, and the buffers the server
  // shared with the streams are let go a few round trips after the streams.
  const auto use_connection = [&] {
    Streams streams;
    open_streams(streams);
    close_io_proc(streams);
    streams.input.reset();
  };
  const auto settled_descriptors = [&] {
    std::size_t count = open_descriptors();
    for (int still = 0; still < 10; ++still) {
      (void)system.devices();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (const std::size_t now = open_descriptors(); now != count) {
        count = now;
        still = 0;
      }
    }
    return count;
  };
  ASSERT_NO_FATAL_FAILURE(use_connection());
  const std::size_t descriptors = settled_descriptors();
  ASSERT_EQ(backed_.retired(), 0u);

  for (int restart = 1; restart <= 5; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    Streams streams;
    ASSERT_NO_FATAL_FAILURE(open_streams(streams));
    server_->restart();
    ASSERT_TRUE(wait_until([&] { return system.devices().has_value(); }))
        << "the backend did not reach the restarted server";
    EXPECT_EQ(backed_.retired(), 1u) << "the ended connection went while its streams lived";
    close_io_proc(streams);
    EXPECT_EQ(backed_.retired(), 1u) << "the ended connection went while its input stream lived";
    streams.input.reset();
    EXPECT_EQ(backed_.retired(), 0u) << "the ended connection outlived its last stream";
  }
  // A restart while no stream runs leaves nothing retired either.
  server_->restart();
  ASSERT_TRUE(wait_until([&] { return system.devices().has_value(); }));
  EXPECT_EQ(backed_.retired(), 0u);
  ASSERT_NO_FATAL_FAILURE(use_connection());
  EXPECT_LE(settled_descriptors(), descriptors)
      << "descriptors of connections that ended are still open";
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ServerRestarts,
    ::testing::Values(RestartCase{"PulseAudioOnPulseAudio", SoundServer::Kind::PulseAudio, false},
                      RestartCase{"PulseAudioOnPipeWire", SoundServer::Kind::PipeWire, false},
                      RestartCase{"PipeWire", SoundServer::Kind::PipeWire, true}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

}  // namespace
