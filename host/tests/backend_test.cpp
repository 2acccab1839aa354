// The backend the program runs on, chosen at start against real servers as desktops run them, and
// what a backend keeps of the connections to a server that went away and came back.

#include "vornix/host/backend.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_checks.hpp"
#include "vornix/host/answer_deadline.hpp"
#include "vornix/host/pipewire.hpp"
#include "vornix/host/pulse.hpp"
#include "vornix/test_support/frozen_socket.hpp"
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

// Where the choice looks for each kind of server.
enum class At {
  Own,          // the desktop's own
  Nowhere,      // a socket that is not there
  Frozen,       // a socket that takes connections and never answers
  OtherDaemon,  // (PipeWire) a second, bare daemon's socket, not the desktop's
};

// The choice looks at both kinds of server: PipeWire natively only where PipeWire serves the
// sound, through its own PulseAudio server or by itself; a PulseAudio server of its own wins
// over a PipeWire daemon beside it; the variable forces either. Where the other kind answered
// too, or did not answer in time, the choice says why. A frozen server holds the choice no
// longer than the deadline.
TEST(BackendChoice, ThePickedBackendIsTheOneThatServesTheUsersSound) {
  if (!SoundServer::installed(SoundServer::Kind::PulseAudio) ||
      !SoundServer::installed(SoundServer::Kind::PipeWire)) {
    GTEST_SKIP() << "PulseAudio or PipeWire is not installed: the choice is not tried";
  }
  struct Case {
    const char* name;
    Desktop desktop;
    const char* forced;
    At pulse;                       // the PulseAudio server looked at: Own or Frozen
    At daemon;                      // the PipeWire socket looked at
    std::optional<Backend> chosen;  // none: the choice fails
    bool says_why;
  };
  const std::vector<Case> cases = {
      {"PulseAudio alone", Desktop::PulseAudio, nullptr, At::Own, At::Own, Backend::PulseAudio,
       false},
      {"PipeWire with its PulseAudio server", Desktop::PipeWire, nullptr, At::Own, At::Own,
       Backend::PipeWire, true},
      {"PulseAudio beside a bare PipeWire daemon", Desktop::PulseAudioBesideBarePipeWire, nullptr,
       At::Own, At::Own, Backend::PulseAudio, true},
      {"a bare PipeWire daemon with an audio device", Desktop::BarePipeWireWithAudio, nullptr,
       At::Own, At::Own, Backend::PipeWire, false},
      {"a bare PipeWire daemon without audio devices", Desktop::BarePipeWire, nullptr, At::Own,
       At::Own, Backend::PulseAudio, true},
      {"a bare PipeWire daemon with only our own virtual sink",
       Desktop::BarePipeWireWithVirtualSink, nullptr, At::Own, At::Own, Backend::PulseAudio, true},
      {"PipeWire's PulseAudio server, the daemon's socket unreachable", Desktop::PipeWire, nullptr,
       At::Own, At::Nowhere, Backend::PulseAudio, false},
      {"PipeWire's PulseAudio server of one daemon, the socket of another, bare one",
       Desktop::PipeWire, nullptr, At::Own, At::OtherDaemon, Backend::PulseAudio, true},
      {"PulseAudio beside a PipeWire socket that never answers", Desktop::PulseAudio, nullptr,
       At::Own, At::Frozen, Backend::PulseAudio, true},
      {"a PulseAudio socket that never answers, no PipeWire", Desktop::PulseAudio, nullptr,
       At::Frozen, At::Nowhere, Backend::PulseAudio, true},
      {"a PulseAudio socket that never answers beside PipeWire with an audio device",
       Desktop::BarePipeWireWithAudio, nullptr, At::Frozen, At::Own, Backend::PipeWire, true},
      {"forced PulseAudio on PipeWire", Desktop::PipeWire, "pulseaudio", At::Own, At::Own,
       Backend::PulseAudio, true},
      {"forced PipeWire beside PulseAudio", Desktop::PulseAudioBesideBarePipeWire, "pipewire",
       At::Own, At::Own, Backend::PipeWire, true},
      {"forced PipeWire without a daemon", Desktop::PulseAudio, "pipewire", At::Own, At::Own,
       std::nullopt, false},
      {"an unknown value", Desktop::PipeWire, "jack", At::Own, At::Own, std::nullopt, false},
  };
  // A few seconds in all: each kind of server is asked within the deadline, both at once, and
  // an answering server's questions take a small part of it.
  const auto limit = 2 * kAnswerDeadline;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundServer server = start_desktop(c.desktop);
    std::optional<SoundServer> other;
    std::optional<FrozenSocket> frozen_pulse;
    std::optional<FrozenSocket> frozen_daemon;
    std::string pulse_at = server.address();
    std::string daemon_at = server.pipewire_remote();
    if (c.pulse == At::Frozen) {
      frozen_pulse.emplace(server.dir() / "frozen-pulse");
      pulse_at = "unix:" + frozen_pulse->path().string();
    }
    if (c.daemon == At::Nowhere) daemon_at = (server.dir() / "nowhere").string();
    if (c.daemon == At::Frozen) {
      frozen_daemon.emplace(server.dir() / "frozen-pipewire");
      daemon_at = frozen_daemon->path().string();
    }
    if (c.daemon == At::OtherDaemon) {
      other.emplace(SoundServer::start_bare_pipewire());
      daemon_at = other->pipewire_remote();
    }
    const BackendLookup lookup{c.forced, pulse_at, daemon_at};
    const auto began = std::chrono::steady_clock::now();
    auto choosing = std::async(std::launch::async, [&] { return open_audio_system(lookup); });
    if (choosing.wait_for(limit * 5) != std::future_status::ready) {
      ADD_FAILURE() << "the choice still waits on a frozen server";
      // Closed, the frozen sockets let the choice go.
      if (frozen_pulse) frozen_pulse->close();
      if (frozen_daemon) frozen_daemon->close();
    }
    auto opened = choosing.get();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LE(took, limit) << "the choice took " << std::chrono::duration<double>(took).count()
                           << " s";
    ASSERT_EQ(opened.has_value(), c.chosen.has_value())
        << (opened ? backend_name(opened->backend) : opened.error());
    if (!opened) continue;
    EXPECT_EQ(backend_name(opened->backend), backend_name(*c.chosen)) << opened->reason;
    EXPECT_EQ(!opened->reason.empty(), c.says_why) << opened->reason;
    if (c.pulse == At::Frozen || c.daemon == At::Frozen) {
      EXPECT_TRUE(is_no_answer_in_time(opened->reason))
          << "the start does not say which server did not answer: " << opened->reason;
    }
  }
}

// A backend as the restart check sees it: the audio system, its count of retired connections,
// and its seam for a step while a stream being made waits for the server.
struct Backed {
  std::unique_ptr<AudioSystem> system;
  std::function<std::size_t()> retired;
  std::function<void(std::function<void()>)> while_streams_wait;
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
      backed_ = {std::move(*native), [raw] { return raw->retired_connections(); },
                 [raw](std::function<void()> step) { raw->while_streams_wait(std::move(step)); }};
    } else {
      auto pulse = PulseAudioSystem::connect(server_->address());
      ASSERT_TRUE(pulse.has_value()) << pulse.error();
      PulseAudioSystem* raw = pulse->get();
      backed_ = {std::move(*pulse), [raw] { return raw->retired_connections(); },
                 [raw](std::function<void()> step) { raw->while_streams_wait(std::move(step)); }};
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

  // The virtual device and the microphone "Desk", made where the server lacks them (a restarted
  // server has lost the devices loaded at run time).
  void find_devices(ObjectId& device, ObjectId& desk) {
    AudioSystem& system = *backed_.system;
    if (!virtual_device(system)) server_->load_module("module-null-sink sink_name=" + kUid);
    if (!find_device(system, "Desk")) {
      std::filesystem::remove(pipe_source_fifo(*server_, "Desk"));
      add_pipe_source(*server_, "Desk", "s16le", 48000, 1);
    }
    std::optional<ObjectId> found_desk;
    ASSERT_TRUE(wait_until([&] { return (found_desk = find_device(system, "Desk")).has_value(); }));
    std::optional<ObjectId> found_device;
    ASSERT_TRUE(wait_until([&] { return (found_device = virtual_device(system)).has_value(); }));
    desk = *found_desk;
    device = *found_device;
  }

  void open_streams(Streams& streams) {
    AudioSystem& system = *backed_.system;
    ObjectId desk = kUnknownObject;
    ASSERT_NO_FATAL_FAILURE(find_devices(streams.device, desk));
    ASSERT_EQ(
        system.create_io_proc_id(streams.device, counting_io_proc, &streams.io, &streams.proc),
        status::kOk);
    ASSERT_EQ(system.device_start(streams.device, streams.proc), status::kOk);
    ASSERT_TRUE(wait_until([&] { return streams.io.calls.load() > 0; }));
    auto input = system.build_input_stream(
        {desk, false}, {1, 48000, 480}, SampleFormat::F32,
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

// The server dies while a stream is being made, and another thread calls in before the maker
// wakes up: that call finds the connection ended and retires it. The maker must find its stream
// as it left it (the connection is held for it) and fail with an error; the connection then goes
// with that stream. Then the restarted server serves a new stream.
TEST_P(ServerRestarts, AStreamBeingMadeWhenTheServerDiesFailsAndFreesItsConnection) {
  AudioSystem& system = *backed_.system;
  struct Case {
    const char* name;
    bool io_proc;  // the virtual device's IO procedure, else an input stream from "Desk"
  };
  for (const Case c : {Case{"an IO procedure", true}, Case{"an input stream", false}}) {
    SCOPED_TRACE(c.name);
    ObjectId device = kUnknownObject;
    ObjectId desk = kUnknownObject;
    ASSERT_NO_FATAL_FAILURE(find_devices(device, desk));
    bool stepped = false;
    backed_.while_streams_wait([&] {
      if (std::exchange(stepped, true)) return;
      server_->kill();
      std::thread other([&] {
        // The first call that fails may only notice the end; the next one retires it.
        (void)wait_until([&] { return !system.devices().has_value(); });
        (void)system.devices();
      });
      other.join();
    });
    IoRecord io;
    const auto made = [&]() -> std::string {
      if (c.io_proc) {
        IoProcId proc = 0;
        const Status status = system.create_io_proc_id(device, counting_io_proc, &io, &proc);
        if (status == status::kOk) system.destroy_io_proc_id(device, proc);
        return status == status::kOk ? "made" : "";
      }
      auto input = system.build_input_stream(
          {desk, false}, {1, 48000, 480}, SampleFormat::F32,
          [](const InputData&, const InputTiming&) {}, [](const InputError&) {});
      return input.has_value() ? "made" : "";
    }();
    backed_.while_streams_wait({});
    EXPECT_TRUE(stepped) << "the stream never waited for the server";
    EXPECT_EQ(made, "") << "a stream was made on a server that died";
    EXPECT_EQ(backed_.retired(), 0u) << "the ended connection outlived the stream that failed";
    server_->restart();
    ASSERT_TRUE(wait_until([&] { return system.devices().has_value(); }))
        << "the backend did not reach the restarted server";
    Streams streams;
    ASSERT_NO_FATAL_FAILURE(open_streams(streams));
    close_io_proc(streams);
  }
}

// The server freezes (stopped, its sockets still taking connections) while streams run: no call
// waits on it longer than the deadline, it counts as gone, and once it runs again the backend
// reaches it and makes streams there.
TEST_P(ServerRestarts, AFrozenServerCountsAsGoneAndIsReachedWhenItAnswers) {
  AudioSystem& system = *backed_.system;
  Streams streams;
  ASSERT_NO_FATAL_FAILURE(open_streams(streams));
  for (const pid_t pid : server_->pids()) kill(pid, SIGSTOP);
  // Each call asks once: the first finds the server frozen, the next tries a new connection,
  // which a frozen server takes and never answers either.
  for (const char* call : {"the call that finds it frozen", "the call after it"}) {
    SCOPED_TRACE(call);
    const auto began = std::chrono::steady_clock::now();
    const auto devices = system.devices();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(devices.has_value()) << "a frozen server listed devices";
    EXPECT_LE(took, kAnswerDeadline + std::chrono::seconds(1))
        << "the call waited " << std::chrono::duration<double>(took).count() << " s";
  }
  for (const pid_t pid : server_->pids()) kill(pid, SIGCONT);
  ASSERT_TRUE(wait_until([&] { return system.devices().has_value(); }))
      << "the backend did not reach the server that answers again";
  close_io_proc(streams);
  streams.input.reset();
  Streams again;
  ASSERT_NO_FATAL_FAILURE(open_streams(again));
  close_io_proc(again);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ServerRestarts,
    ::testing::Values(RestartCase{"PulseAudioOnPulseAudio", SoundServer::Kind::PulseAudio, false},
                      RestartCase{"PulseAudioOnPipeWire", SoundServer::Kind::PipeWire, false},
                      RestartCase{"PipeWire", SoundServer::Kind::PipeWire, true}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

}  // namespace
