// The PulseAudio backend creates the virtual microphone on a server that lacks it, on a
// PulseAudio server and on PipeWire's: once, whoever else creates it at the same moment (on
// PipeWire the native backend too), without moving the user's default output and input, and
// leaving it behind when the program ends. A server that refuses says why, once.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_checks.hpp"
#include "vornix/host/pipewire.hpp"
#include "vornix/host/pulse.hpp"
#include "vornix/test_support/log_recorder.hpp"
#include "vornix/test_support/sound_server.hpp"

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
  // takes it away.
  system.reset();
  ASSERT_TRUE(vornix_test::client_left(*server_, "Vornix")) << server_->pactl("list short clients");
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
