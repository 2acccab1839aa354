#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "vornix/test_support/sound_server.hpp"

namespace {

using vornix_test::SoundServer;

const std::string kScripts = std::string(VORNIX_SOURCE_DIR) + "/scripts/";

// Runs a shell command; its standard output and error, and whether it succeeded.
std::pair<std::string, bool> shell(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"cannot run " + command, false};
  std::string output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  return {output, pclose(pipe) == 0};
}

// The packages that `setup-deps.sh <set>` would install on a machine that has none yet.
std::set<std::string> would_install(const std::string& set) {
  const auto [output, ok] = shell(kScripts + "setup-deps.sh " + set + " --simulate");
  if (!ok) throw std::runtime_error(output);
  std::set<std::string> packages;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string action, package;
    if (words >> action >> package && action == "Inst") packages.insert(package);
  }
  return packages;
}

// The test machinery: a second sound server on a user's desktop could change which one starts at
// the next login, and the rest is hundreds of megabytes that running never uses.
const char* const kTestMachinery[] = {"pulseaudio",  "pipewire-pulse", "wireplumber", "chromium",
                                      "stress-ng",   "xvfb",           "clang-16",    "xdotool",
                                      "imagemagick", "libgtest-dev"};

TEST(SetupDeps, RunningInstallsWhatBuildingNeedsAndNoSoundServerOrTestMachinery) {
  if (!shell("apt-cache show g++ >/dev/null").second) {
    GTEST_SKIP() << "apt has no package lists here";
  }
  const auto run = would_install("run");
  for (const char* needed : {"g++", "cmake", "ninja-build", "libpulse-dev", "libwebkit2gtk-4.1-dev",
                             "pulseaudio-utils"}) {
    EXPECT_TRUE(run.contains(needed)) << needed;
  }
  for (const char* server : {"pulseaudio", "pipewire", "pipewire-pulse", "wireplumber"}) {
    EXPECT_FALSE(run.contains(server)) << server << " would come with the packages of running";
  }
  const auto test = would_install("test");
  for (const char* machinery : kTestMachinery) {
    EXPECT_FALSE(run.contains(machinery)) << machinery;
    EXPECT_TRUE(test.contains(machinery)) << machinery;
  }
}

class SoundServerLine : public ::testing::TestWithParam<SoundServer::Kind> {};

TEST_P(SoundServerLine, NamesTheServerThatAnswers) {
  if (!SoundServer::installed(GetParam())) {
    GTEST_SKIP() << SoundServer::name(GetParam()) << " is not installed";
  }
  const auto server = SoundServer::start(GetParam());
  const std::string line = server.run(kScripts + "sound-server.sh");
  EXPECT_TRUE(
      line.starts_with("sound server: " + std::string(SoundServer::name(GetParam())) + " ("))
      << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerLine,
                         ::testing::Values(SoundServer::Kind::PulseAudio,
                                           SoundServer::Kind::PipeWire),
                         vornix_test::server_name);

TEST(SoundServerLine, SaysWhenNoneAnswers) {
  const auto [line, ok] =
      shell("PULSE_SERVER=unix:/nonexistent/vornix-none " + kScripts + "sound-server.sh");
  EXPECT_FALSE(ok);
  EXPECT_EQ(
      line,
      "sound server: none answers (Vornix needs PulseAudio or PipeWire with pipewire-pulse)\n");
}

}  // namespace
