// scripts/virtual-mic.sh against a PulseAudio server and against PipeWire's: it installs the
// virtual microphone once, keeps the user's default output and input, saves it for the next
// start of the server, and removes everything it added.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "vornix/host/pulse.hpp"
#include "vornix/test_support/sound_server.hpp"

namespace {

using vornix_test::SoundServer;

const std::string kScript = std::string(VORNIX_SOURCE_DIR) + "/scripts/virtual-mic.sh";

class VirtualMicScriptTest : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override {
    if (!SoundServer::installed(GetParam())) {
      GTEST_SKIP() << SoundServer::name(GetParam())
                   << " is not installed: virtual microphone script not tried";
    }
    server_.emplace(SoundServer::start(GetParam()));
  }

  std::string script(const std::string& arguments) {
    return server_->run(kScript + " " + arguments);
  }

  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
  }

  std::filesystem::path saved_path() const {
    return GetParam() == SoundServer::Kind::PulseAudio
               ? server_->config_home() / "pulse/default.pa"
               : server_->config_home() / "pipewire/pipewire-pulse.conf.d/vornix-virtual-mic.conf";
  }

  std::string saved() const {
    std::ifstream file(saved_path());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  bool installed_now() const {
    return count(server_->pactl("list short sinks"), "com.kestovar.vornix.output\t") == 1 &&
           count(server_->pactl("list short sources"), "vornix_microphone\t") == 1;
  }

  std::optional<SoundServer> server_;
};

TEST_P(VirtualMicScriptTest, InstallsOnceAndRemovesEverything) {
  script("install");
  script("install");
  const std::string sinks = server_->pactl("list short sinks");
  EXPECT_EQ(count(sinks, "com.kestovar.vornix.output\t"), 1u) << sinks;
  EXPECT_NE(sinks.find("float32le 1ch 48000Hz"), std::string::npos) << sinks;
  const std::string sources = server_->pactl("list short sources");
  EXPECT_EQ(count(sources, "vornix_microphone\t"), 1u) << sources;

  // Programs see it as an ordinary microphone named "Vornix Microphone".
  auto system = vornix_host::pulse::PulseAudioSystem::connect(server_->address());
  ASSERT_TRUE(system.has_value()) << system.error();
  std::vector<std::string> inputs;
  const auto ids = (*system)->devices();
  ASSERT_TRUE(ids.has_value());
  for (auto id : *ids) {
    auto configs = (*system)->supported_input_configs(id);
    if (configs && !configs->empty()) inputs.push_back(*(*system)->device_name(id));
  }
  EXPECT_EQ(inputs, std::vector<std::string>{"Vornix Microphone"});
  system->reset();

  script("remove");
  EXPECT_EQ(count(server_->pactl("list short modules"), "com.kestovar.vornix.output"), 0u);
  EXPECT_EQ(count(server_->pactl("list short sources"), "vornix_microphone"), 0u);
}

// The user must go on hearing their speakers and talking through their microphone: a new sink
// that became the default output would swallow every sound.
TEST_P(VirtualMicScriptTest, KeepsTheUsersDefaultOutputAndInput) {
  ASSERT_TRUE(server_->add_users_devices());
  script("install");
  // Whatever the session manager does with new devices, it does in the next moments.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(installed_now());
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_EQ(server_->default_source(), "headset");

  script("remove");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_EQ(server_->default_source(), "headset");
}

TEST_P(VirtualMicScriptTest, PersistedSetUpComesBackWithTheServerAndRemoveTakesItOut) {
  script("install --persist");
  script("install --persist");
  const std::string written = saved();
  if (GetParam() == SoundServer::Kind::PulseAudio) {
    EXPECT_TRUE(written.starts_with(".include /etc/pulse/default.pa\n")) << written;
  }
  EXPECT_EQ(count(written, "module-null-sink sink_name=com.kestovar.vornix.output"), 1u) << written;
  EXPECT_EQ(count(written, "module-remap-source source_name=vornix_microphone"), 1u) << written;

  server_->restart();
  EXPECT_TRUE(installed_now()) << "the saved set-up was not loaded at the server's start\n"
                               << server_->log();

  script("remove");
  EXPECT_FALSE(installed_now());
  if (GetParam() == SoundServer::Kind::PulseAudio) {
    EXPECT_EQ(saved(), ".include /etc/pulse/default.pa\n");
  } else {
    EXPECT_FALSE(std::filesystem::exists(saved_path()));
  }
  server_->restart();
  EXPECT_EQ(count(server_->pactl("list short sinks"), "com.kestovar.vornix.output"), 0u);
}

// The user's saved set-up survives whatever stops the script half-way (an interrupt, a full
// disk), and a file the script cannot read safely is left alone and said so.
TEST_P(VirtualMicScriptTest, NeverLosesTheSavedSetUp) {
  const bool pulse = GetParam() == SoundServer::Kind::PulseAudio;
  // A `mv` that kills the script: it stops between writing the new file and renaming it.
  const auto shims = server_->dir() / "shims";
  std::filesystem::create_directories(shims);
  {
    std::ofstream mv(shims / "mv");
    mv << "#!/bin/sh\nkill -KILL $PPID\nexit 1\n";
  }
  std::filesystem::permissions(shims / "mv", std::filesystem::perms::owner_all);
  const std::string stopped_before_rename = "PATH='" + shims.string() + "':\"$PATH\" ";
  // Room for 512 bytes a file, less than the script writes. pactl then keeps to private memory
  // (its shared memory is a file as large as its pool).
  const auto client_conf = server_->dir() / "client.conf";
  {
    std::ofstream conf(client_conf);
    conf << "enable-shm = no\nenable-memfd = no\ndefault-server = " << server_->address() << "\n";
  }
  const std::string full_disk =
      "PULSE_CLIENTCONFIG='" + client_conf.string() + "' sh -c 'ulimit -f 1; exec \"$@\"' limited ";

  const std::string users_own = pulse
                                    ? ".include /etc/pulse/default.pa\n# " + std::string(600, '=') +
                                          "\nload-module module-null-sink sink_name=mine\n"
                                    : "# an older set-up\n";
  const std::string begin = "# vornix virtual microphone: begin\n";
  const std::string with_ours = users_own + begin + "load-module module-null-sink sink_name=old\n" +
                                "# vornix virtual microphone: end\n" +
                                "load-module module-null-sink sink_name=later\n";
  const std::string unmatched =
      users_own + begin + "load-module module-null-sink sink_name=later\n";
  struct Case {
    std::string name;
    std::string before;
    std::string command;
    std::string says;  // in the script's output
  };
  std::vector<Case> cases{
      {"persist stopped before the rename", users_own,
       stopped_before_rename + kScript + " install --persist", ""},
      {"persist on a full disk", users_own, full_disk + kScript + " install --persist",
       "left as it was"},
  };
  if (pulse) {
    cases.push_back({"remove stopped before the rename", with_ours,
                     stopped_before_rename + kScript + " remove", ""});
    cases.push_back(
        {"remove on a full disk", with_ours, full_disk + kScript + " remove", "left as it was"});
    cases.push_back({"persist after a begin mark without its end", unmatched,
                     kScript + " install --persist", "without"});
    cases.push_back(
        {"remove after a begin mark without its end", unmatched, kScript + " remove", "without"});
  }
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::filesystem::create_directories(saved_path().parent_path());
    {
      std::ofstream file(saved_path());
      file << each.before;
    }
    try {
      const std::string output = server_->run(each.command);
      ADD_FAILURE() << "the script did not stop: " << output;
    } catch (const std::runtime_error& failed) {
      EXPECT_NE(std::string(failed.what()).find(each.says), std::string::npos) << failed.what();
    }
    EXPECT_EQ(saved(), each.before);
  }
}

TEST_P(VirtualMicScriptTest, RefusesUnknownArguments) {
  EXPECT_THROW(script("install --forever"), std::runtime_error);
  EXPECT_THROW(script("uninstall"), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Servers, VirtualMicScriptTest,
                         ::testing::Values(SoundServer::Kind::PulseAudio,
                                           SoundServer::Kind::PipeWire),
                         vornix_test::server_name);

}  // namespace
