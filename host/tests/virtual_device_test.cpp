// The PulseAudio backend creates the virtual microphone on a server that lacks it, on a
// PulseAudio server and on PipeWire's: once, whoever else creates it at the same moment (on
// PipeWire the native backend too), without moving the user's default output and input, and
// leaving it behind when the program ends. A server that refuses says why, once. Both backends
// make whatever piece of it is missing, leave defaults that nobody chose unchosen, and end with a
// whole device when creators race without the creation lock.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_checks.hpp"
#include "vornix/host/pipewire.hpp"
#include "vornix/host/pulse.hpp"
#include "vornix/test_support/log_recorder.hpp"
#include "vornix/test_support/sound_server.hpp"
#include "vornix/test_support/virtual_mic_pieces.hpp"

namespace {

using namespace vornix_host;
using vornix_test::SoundServer;

constexpr VirtualDeviceShape kShape{
    "com.kestovar.vornix.output", "Vornix Output", "vornix_microphone",
    "Vornix Microphone",          48000,           1};
const std::string kScript = std::string(VORNIX_SOURCE_DIR) + "/scripts/virtual-mic.sh";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

std::unique_ptr<pulse::PulseAudioSystem> connect(const SoundServer& server) {
  auto connected = pulse::PulseAudioSystem::connect(server.address());
  if (!connected) throw std::runtime_error(connected.error());
  return std::move(*connected);
}

class VirtualDeviceTest : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override {
    if (!SoundServer::installed(GetParam())) {
      GTEST_SKIP() << SoundServer::name(GetParam()) << " is not installed: creation not tried";
    }
    server_.emplace(SoundServer::start(GetParam()));
  }

  std::size_t sinks() const {
    return count(server_->pactl("list short sinks"), std::string(kShape.uid) + "\t");
  }
  std::size_t sources() const {
    return count(server_->pactl("list short sources"), std::string(kShape.microphone_name) + "\t");
  }

  std::optional<SoundServer> server_;
};

TEST_P(VirtualDeviceTest, CreatesTheMissingDeviceOnceAndKeepsTheUsersDefaults) {
  ASSERT_TRUE(server_->add_users_devices());
  auto system = connect(*server_);
  ASSERT_TRUE(system->provide_virtual_device(kShape).has_value());
  ASSERT_TRUE(system->provide_virtual_device(kShape).has_value());
  EXPECT_EQ(sinks(), 1u);
  EXPECT_EQ(sources(), 1u);
  EXPECT_NE(server_->pactl("list short sinks").find("float32le 1ch 48000Hz"), std::string::npos);

  // The device is found by its UID, and programs see the microphone by its description.
  const char* uid = kShape.uid.data();
  ObjectId device = 0;
  std::uint32_t size = sizeof(device);
  EXPECT_EQ(system->get_property_data(kSystemObject, {selector::kTranslateUidToDevice}, sizeof(uid),
                                      &uid, &size, &device),
            status::kOk);
  EXPECT_NE(device, 0u);
  std::vector<std::string> inputs;
  const auto ids = system->devices();
  ASSERT_TRUE(ids.has_value());
  for (ObjectId id : *ids) {
    auto configs = system->supported_input_configs(id);
    if (configs && !configs->empty()) inputs.push_back(system->device_name(id).value());
  }
  EXPECT_NE(std::ranges::find(inputs, "Vornix Microphone"), inputs.end());

  // A program that starts playing now still goes to the user's output.
  EXPECT_EQ(vornix_test::output_of_a_new_stream(*server_), "speakers");
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_EQ(server_->default_source(), "headset");

  // A call program that picked the microphone keeps it when the program ends; the script still
  // takes it away. The program's client is listed until the server dropped it, and with it
  // whatever did not outlive it.
  ASSERT_EQ(vornix_test::clients_named(*server_, "Vornix"), 1u) << server_->pactl("list clients");
  system.reset();
  ASSERT_TRUE(vornix_test::client_left(*server_, "Vornix")) << server_->pactl("list clients");
  EXPECT_EQ(sinks(), 1u);
  EXPECT_EQ(sources(), 1u);
  server_->run(kScript + " remove");
  EXPECT_EQ(sinks(), 0u);
  EXPECT_EQ(sources(), 0u);
}

// Programs starting at once, and the script run meanwhile, end with one of each device: two
// using libpulse and, on PipeWire, one using the native backend.
TEST_P(VirtualDeviceTest, RacingCreatorsEndWithOneOfEach) {
  std::vector<std::unique_ptr<AudioSystem>> systems;
  systems.push_back(connect(*server_));
  systems.push_back(connect(*server_));
  if (GetParam() == SoundServer::Kind::PipeWire) {
    auto native = pipewire::PipeWireAudioSystem::connect(server_->pipewire_remote());
    ASSERT_TRUE(native.has_value()) << native.error();
    systems.push_back(std::move(*native));
  }
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::barrier start(static_cast<std::ptrdiff_t>(systems.size() + 1));
    std::vector<std::jthread> creators;
    for (const auto& owned : systems) {
      AudioSystem* system = owned.get();
      creators.emplace_back([&start, system] {
        start.arrive_and_wait();
        const auto created = system->provide_virtual_device(kShape);
        EXPECT_TRUE(created.has_value()) << created.error();
      });
    }
    creators.emplace_back([&] {
      start.arrive_and_wait();
      if (round % 2 == 1) server_->run(kScript + " install");
    });
    creators.clear();
    EXPECT_EQ(sinks(), 1u) << server_->pactl("list short modules");
    EXPECT_EQ(sources(), 1u) << server_->pactl("list short modules");
    // Whichever backend made them, the script takes them away.
    server_->run(kScript + " remove");
    ASSERT_TRUE(SoundServer::settles([&] { return sinks() == 0 && sources() == 0; }));
  }
}

// After a restart the server has lost what was created at run time; the backend reconnects and
// creates it again.
TEST_P(VirtualDeviceTest, CreatesItAgainAfterTheServerRestarts) {
  auto system = pulse::PulseAudioSystem::open(server_->address());
  ASSERT_TRUE(system.has_value()) << system.error();
  ASSERT_TRUE((*system)->provide_virtual_device(kShape).has_value());
  server_->restart();
  ASSERT_EQ(sinks(), 0u);
  ASSERT_TRUE((*system)->provide_virtual_device(kShape).has_value());
  EXPECT_EQ(sinks(), 1u);
  EXPECT_EQ(sources(), 1u);
}

TEST_P(VirtualDeviceTest, WithoutAServerNothingIsCreatedAndNothingLogged) {
  vornix_test::LogRecorder log(vornix_base::log::LevelFilter::Warn);
  server_->stop_server();
  auto system = pulse::PulseAudioSystem::open(server_->address());
  ASSERT_TRUE(system.has_value()) << system.error();
  EXPECT_FALSE((*system)->provide_virtual_device(kShape).has_value());
  EXPECT_TRUE(log.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, VirtualDeviceTest,
                         ::testing::Values(SoundServer::Kind::PulseAudio,
                                           SoundServer::Kind::PipeWire),
                         vornix_test::server_name);

// A sound server and the backend that makes the virtual microphone on it: libpulse on either
// server, or PipeWire's own client library.
struct Setup {
  SoundServer::Kind server;
  bool native;
};

std::string setup_name(const ::testing::TestParamInfo<Setup>& info) {
  return std::string(SoundServer::name(info.param.server)) + (info.param.native ? "Native" : "");
}

class MakingTest : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    if (!SoundServer::installed(GetParam().server)) {
      GTEST_SKIP() << SoundServer::name(GetParam().server) << " is not installed: not tried";
    }
  }

  std::unique_ptr<AudioSystem> backend(const SoundServer& server) const {
    if (GetParam().native) {
      auto native = pipewire::PipeWireAudioSystem::connect(server.pipewire_remote());
      if (!native) throw std::runtime_error(native.error());
      return std::move(*native);
    }
    return connect(server);
  }

  bool native() const { return GetParam().native; }
  bool pulseaudio() const { return GetParam().server == SoundServer::Kind::PulseAudio; }
};

// Another program recording "Vornix Output" (the sink's monitor) while it lives.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(const SoundServer& server) {
    pipe_ = popen(("echo $$; PULSE_SERVER='" + server.address() + "' exec parec --device=" +
                   std::string(kShape.uid) + ".monitor --raw >/dev/null 2>&1")
                      .c_str(),
                  "r");
    if (pipe_ == nullptr || fscanf(pipe_, "%d", &pid_) != 1) throw std::runtime_error("no parec");
  }
  ~MonitorRecorder() {
    kill(pid_, SIGTERM);
    pclose(pipe_);
  }
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

 private:
  FILE* pipe_ = nullptr;
  pid_t pid_ = 0;
};

// The number of links into the node named `name`.
std::size_t links_into(const SoundServer& server, const std::string& name) {
  const auto node = vornix_test::graph_node(server, name);
  if (!node) return 0;
  return static_cast<std::size_t>(
      std::ranges::count_if(vornix_test::graph_objects(server, "Link"), [&](const auto& link) {
        const auto input = link.props.find("link.input.node");
        return input != link.props.end() && input->second == std::to_string(*node);
      }));
}

// Moves the script's remap source's capture stream to record `source`, the monitor of the sink
// `sink`, as a user can in a mixer, and waits until it does. (Moved to the default source, the
// stream would follow the default instead, which is not the point.)
void move_remap_capture(const SoundServer& server, const std::string& sink) {
  const std::string source = sink + ".monitor";
  std::istringstream lines(server.pactl("list source-outputs"));
  std::string index;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Source Output #")) index = line.substr(15);
    if (line.find("node.name = \"" + vornix_test::kRemapCaptureName + "\"") != std::string::npos) {
      break;
    }
  }
  ASSERT_FALSE(index.empty()) << server.pactl("list source-outputs");
  server.pactl("move-source-output " + index + " " + source);
  const auto from = vornix_test::graph_node(server, sink);
  ASSERT_TRUE(from.has_value());
  ASSERT_TRUE(SoundServer::settles([&] {
    for (const auto& link : vornix_test::graph_objects(server, "Link")) {
      if (link.props.contains("link.output.node") &&
          link.props.at("link.output.node") == std::to_string(*from)) {
        return true;
      }
    }
    return false;
  })) << "the capture stream was not moved:\n"
      << server.pactl("list short source-outputs") << server.run("pw-cli ls Link");
}

// Whatever piece of the virtual microphone is missing, making it again gives back one whole
// device: the sink, the source and, natively, the link between them, so that a program recording
// "Vornix Microphone" hears what the program plays. The device the script installs is whole on
// PipeWire only while the remap source's capture stream records the sink's monitor.
TEST_P(MakingTest, MakesWhateverIsMissingOfTheVirtualMicrophone) {
  using Piece = vornix_test::VirtualMicPiece;
  struct Case {
    const char* left;
    std::vector<Piece> removed;
    bool needs_native;  // a link of its own exists only where the program makes it natively
    bool keeps_source;  // PulseAudio unloads a remap source together with its master sink
    bool monitor_recorded = false;  // another program records "Vornix Output" meanwhile
    bool by_script = false;         // the script installed the device: a remap source, on PipeWire
                                    // through a capture stream of PipeWire's PulseAudio server
    bool capture_moved = false;     // that capture stream was moved to record another source
  };
  const Case cases[] = {
      {"the sink only", {Piece::Source}, false, false},
      {"the sink only, its monitor recorded", {Piece::Source}, false, false, true},
      {"the source only", {Piece::Sink}, false, true},
      {"both without their link", {Piece::Link}, true, false},
      {"both without their link, the monitor recorded", {Piece::Link}, true, false, true},
      {"neither", {Piece::Source, Piece::Sink}, false, false},
      {.left = "the script's remap source without its capture link",
       .removed = {Piece::RemapCaptureLink},
       .needs_native = false,
       .keeps_source = false,
       .by_script = true},
      {.left = "the script's remap source recording the user's speakers",
       .removed = {},
       .needs_native = false,
       .keeps_source = false,
       .by_script = true,
       .capture_moved = true},
  };
  auto server = SoundServer::start(GetParam().server);
  ASSERT_TRUE(server.add_users_devices());
  auto system = backend(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("left: ") + c.left);
    if ((c.needs_native && !native()) || (c.keeps_source && pulseaudio())) continue;
    // A PulseAudio server's remap source records its master itself, with no link to lose.
    if (c.by_script && pulseaudio()) continue;
    if (c.by_script) {
      for (const Piece piece : {Piece::Source, Piece::Sink}) {
        if (vornix_test::piece_present(server, piece)) {
          ASSERT_NO_THROW(vornix_test::remove_piece(server, piece));
        }
      }
      server.run(kScript + " install");
      // The session manager links the new remap source's capture stream a moment later.
      ASSERT_TRUE(SoundServer::settles([&] {
        return vornix_test::piece_present(server, Piece::RemapCaptureLink);
      })) << "the script's remap source was never linked";
    } else {
      ASSERT_TRUE(system->provide_virtual_device(kShape).has_value());
    }
    for (const Piece piece : c.removed) ASSERT_NO_THROW(vornix_test::remove_piece(server, piece));
    if (c.capture_moved) {
      ASSERT_NO_FATAL_FAILURE(move_remap_capture(server, "speakers"));
    }
    for (const Piece piece : {Piece::Sink, Piece::Source}) {
      if (std::ranges::find(c.removed, piece) != c.removed.end()) continue;
      ASSERT_TRUE(vornix_test::piece_present(server, piece))
          << "the " << vornix_test::piece_name(piece) << " went too";
    }

    std::optional<MonitorRecorder> monitor;
    if (c.monitor_recorded) {
      monitor.emplace(server);
      ASSERT_TRUE(SoundServer::settles([&] {
        return server.pactl("list short source-outputs").find('\t') != std::string::npos;
      }));
    }
    const auto made = system->provide_virtual_device(kShape);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(count(server.pactl("list short sinks"), std::string(kShape.uid) + "\t"), 1u);
    EXPECT_EQ(count(server.pactl("list short sources"), std::string(kShape.microphone_name) + "\t"),
              1u);
    if (c.by_script) {
      EXPECT_EQ(vornix_test::virtual_mic_links(server, vornix_test::kRemapCaptureName).size(), 1u);
      EXPECT_EQ(links_into(server, vornix_test::kRemapCaptureName), 1u)
          << "the remap source's capture stream is not fed by the sink's monitor alone";
    } else if (native()) {
      EXPECT_EQ(vornix_test::virtual_mic_links(server).size(), 1u);
    }
    ASSERT_NO_FATAL_FAILURE(
        vornix_test::expect_virtual_microphone_hears_the_device(*system, server));
  }
}

// Making the virtual microphone leaves the defaults as they were: a default that nobody chose
// stays unchosen (free to follow a headset plugged in later), and a chosen one stays chosen.
TEST_P(MakingTest, LeavesTheDefaultsAsTheyWere) {
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "defaults the user chose" : "defaults nobody chose");
    auto server = SoundServer::start(GetParam().server);
    // PulseAudio saves the chosen defaults through this module, as a desktop's server does.
    if (pulseaudio()) server.load_module("module-default-device-restore");
    server.load_module(
        "module-null-sink sink_name=speakers sink_properties=device.description=Speakers");
    server.load_module("module-null-sink sink_name=headset_in");
    server.load_module(
        "module-remap-source source_name=headset master=headset_in.monitor "
        "source_properties=device.description=Headset");
    if (chosen) {
      server.pactl("set-default-sink speakers");
      server.pactl("set-default-source headset");
    }
    ASSERT_TRUE(SoundServer::settles([&] {
      return server.default_sink() == "speakers" && server.default_source() == "headset";
    })) << server.default_sink()
        << " " << server.default_source();

    auto system = backend(server);
    const auto made = system->provide_virtual_device(kShape);
    ASSERT_TRUE(made.has_value()) << made.error();
    // A stream started now is placed once the server and its session manager have handled the
    // new devices: whatever they do with them is done by then.
    EXPECT_EQ(vornix_test::output_of_a_new_stream(server), "speakers");
    EXPECT_EQ(server.default_sink(), "speakers");
    EXPECT_EQ(server.default_source(), "headset");

    if (pulseaudio()) {
      // Unloading the module saves what is pending: the chosen default, or nothing.
      server.unload_module(*vornix_test::module_index(server, "module-default-device-restore"));
      std::string saved_sink = "(none)", saved_source = "(none)";
      for (const auto& entry : std::filesystem::directory_iterator(server.dir() / "state")) {
        std::ifstream file(entry.path());
        std::string line;
        std::getline(file, line);
        const std::string name = entry.path().filename().string();
        if (name.ends_with("default-sink")) saved_sink = line;
        if (name.ends_with("default-source")) saved_source = line;
      }
      if (chosen) {
        EXPECT_EQ(saved_sink, "speakers");
        EXPECT_EQ(saved_source, "headset");
      } else {
        EXPECT_TRUE(saved_sink == "(none)" || saved_sink.empty()) << saved_sink;
        EXPECT_TRUE(saved_source == "(none)" || saved_source.empty()) << saved_source;
      }
    } else {
      const std::string metadata = server.run("pw-metadata 0");
      for (const char* key : {"default.configured.audio.sink", "default.configured.audio.source"}) {
        const bool set = metadata.find(std::string("key:'") + key + "'") != std::string::npos;
        EXPECT_EQ(set, chosen) << key << "\n" << metadata;
      }
    }
  }
}

// XDG_RUNTIME_DIR set to another folder while it lives; set before the threads that read it start.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(const std::filesystem::path& folder) {
    if (const char* before = std::getenv("XDG_RUNTIME_DIR")) before_ = before;
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  ~RuntimeFolder() {
    if (before_) {
      setenv("XDG_RUNTIME_DIR", before_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

 private:
  std::optional<std::string> before_;
};

// Creators that cannot take the creation lock (here: a runtime folder that does not exist) race
// each other; the rule that the copy of the lowest module index (natively: node id) stays leaves
// them with one whole device.
TEST_P(MakingTest, CreatorsWithoutTheLockEndWithAWholeDevice) {
  auto server = SoundServer::start(GetParam().server);
  std::vector<std::unique_ptr<AudioSystem>> systems;
  for (int creator = 0; creator < 3; ++creator) systems.push_back(backend(server));
  const RuntimeFolder nowhere(server.dir() / "no-such-folder");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::barrier start(static_cast<std::ptrdiff_t>(systems.size()));
    {
      std::vector<std::jthread> creators;
      for (const auto& owned : systems) {
        creators.emplace_back([&start, system = owned.get()] {
          start.arrive_and_wait();
          // A creator may report a failure while another one removes its copy; what counts is
          // the device they leave.
          (void)system->provide_virtual_device(kShape);
        });
      }
    }
    EXPECT_EQ(count(server.pactl("list short sinks"), std::string(kShape.uid)), 1u)
        << server.pactl("list short sinks");
    EXPECT_EQ(count(server.pactl("list short sources"), std::string(kShape.microphone_name)), 1u)
        << server.pactl("list short sources");
    ASSERT_NO_FATAL_FAILURE(
        vornix_test::expect_virtual_microphone_hears_the_device(*systems.front(), server));
    using Piece = vornix_test::VirtualMicPiece;
    for (const Piece piece : {Piece::Source, Piece::Sink}) {
      ASSERT_NO_THROW(vornix_test::remove_piece(server, piece));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MakingTest,
                         ::testing::Values(Setup{SoundServer::Kind::PulseAudio, false},
                                           Setup{SoundServer::Kind::PipeWire, false},
                                           Setup{SoundServer::Kind::PipeWire, true}),
                         setup_name);

// A server that refuses to load modules: the reason is logged once however often the pipeline
// start asks again, and the backend goes on working.
TEST(VirtualDeviceRefusal, TheServersReasonIsLoggedOnce) {
  if (!SoundServer::installed(SoundServer::Kind::PulseAudio)) {
    GTEST_SKIP() << "PulseAudio is not installed: refusal not tried";
  }
  auto server = SoundServer::start_refusing_modules();
  ASSERT_THROW(server.load_module("module-null-sink sink_name=other"), std::runtime_error);
  vornix_test::LogRecorder log(vornix_base::log::LevelFilter::Warn);
  auto system = connect(server);
  std::vector<std::string> reasons;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto created = system->provide_virtual_device(kShape);
    ASSERT_FALSE(created.has_value());
    reasons.push_back(created.error());
  }
  ASSERT_FALSE(reasons.front().empty());
  EXPECT_EQ(reasons, std::vector<std::string>(3, reasons.front()));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"the server does not create the virtual device: " +
                                     reasons.front()});
  EXPECT_EQ(count(server.pactl("list short sinks"), std::string(kShape.uid)), 0u);
  EXPECT_TRUE(system->devices().has_value());
}

}  // namespace
