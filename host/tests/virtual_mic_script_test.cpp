#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/pulse_server.hpp"
#include "vornix/host/pulse.hpp"

namespace {

using vornix_test::PulseServer;

const std::string kScript = std::string(VORNIX_SOURCE_DIR) + "/scripts/virtual-mic.sh";

class VirtualMicScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseServer::binary()) {
      GTEST_SKIP() << "the pulseaudio binary is not installed: virtual microphone script not tried";
    }
    server_.emplace(PulseServer::start());
    home_ = server_->dir() / "home";
    std::filesystem::create_directories(home_);
  }

  std::string script(const std::string& arguments) {
    return server_->run("HOME='" + home_.string() + "' XDG_CONFIG_HOME= " + kScript + " " +
                        arguments);
  }

  std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
  }

  std::string saved() {
    std::ifstream file(home_ / ".config/pulse/default.pa");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::optional<PulseServer> server_;
  std::filesystem::path home_;
};

TEST_F(VirtualMicScriptTest, InstallsOnceAndRemovesEverything) {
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
}

TEST_F(VirtualMicScriptTest, PersistWritesTheUserConfigurationOnceAndRemoveTakesItOut) {
  script("install --persist");
  script("install --persist");
  const std::string written = saved();
  EXPECT_TRUE(written.starts_with(".include /etc/pulse/default.pa\n")) << written;
  EXPECT_EQ(count(written, "load-module module-null-sink sink_name=com.kestovar.vornix.output"), 1u)
      << written;
  EXPECT_EQ(count(written, "load-module module-remap-source source_name=vornix_microphone"), 1u)
      << written;

  script("remove");
  EXPECT_EQ(saved(), ".include /etc/pulse/default.pa\n");
  EXPECT_EQ(count(server_->pactl("list short modules"), "com.kestovar.vornix.output"), 0u);
}

TEST_F(VirtualMicScriptTest, RefusesUnknownArguments) {
  EXPECT_THROW(script("install --forever"), std::runtime_error);
  EXPECT_THROW(script("uninstall"), std::runtime_error);
}

}  // namespace
