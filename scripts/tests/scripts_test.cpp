#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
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

// The phase times of scripts/timing.sh: each case runs a bash script that sources it (from the
// project's folder) and expects the script's exit status and its whole output.
struct PhaseTimesCase {
  const char* what;
  const char* script;
  int status;
  const char* output;  // an ECMAScript regular expression that must match all of it
};

const PhaseTimesCase kPhaseTimes[] = {
    {"a phase says its name, its wall time and its processor time", R"(timed "quick phase" true)",
     0, R"(== quick phase: 0 s \(processor 0 s\)\n)"},
    {"a failing phase says so and passes its status on", R"(timed "broken phase" bash -c 'exit 3')",
     3, R"(== broken phase: 0 s \(processor 0 s\), failed\n)"},
    // Each spinner uses one second of processor time, however busy the machine is (the builtin
    // read forks nothing, so the time is its own).
    {"the processor time is that of every process the phase waited for, on all cores",
     R"(spin() { local t=$(getconf CLK_TCK); while read -ra f </proc/$BASHPID/stat; ((f[13] < t)); do :; done; }
        both() { spin & spin & wait; }
        timed spin both)",
     0, R"(== spin: \d+ s \(processor [2-9] s\)\n)"},
    {"the summary lists phases as they started, those a phase ran under it",
     R"(inner() { bash -c 'source scripts/timing.sh; timed "first inner" true; timed "second inner" true'; }
        timed outer inner >/dev/null
        timed "after them" true >/dev/null
        timing_summary)",
     0,
     "== time of each phase\n"
     "  outer: 0 s \\(processor 0 s\\)\n"
     "    first inner: 0 s \\(processor 0 s\\)\n"
     "    second inner: 0 s \\(processor 0 s\\)\n"
     "  after them: 0 s \\(processor 0 s\\)\n"},
};

TEST(PhaseTimes, SayWhereTheTimeWent) {
  const auto script = std::filesystem::temp_directory_path() /
                      ("vornix-phase-times-" + std::to_string(getpid()) + ".sh");
  for (const auto& c : kPhaseTimes) {
    SCOPED_TRACE(c.what);
    // Run by scripts/test.sh, this test inherits the phases of that run: the script starts its own.
    std::ofstream(script) << "unset VORNIX_PHASE_TIMES VORNIX_PHASE_DEPTH\n"
                          << "cd " << VORNIX_SOURCE_DIR << " && source scripts/timing.sh\n"
                          << c.script << "\n";
    // The script's status goes on a last line of its own.
    auto [output, ok] = shell("bash " + script.string() + "; echo \"status $?\"");
    const auto last = output.rfind("status ");
    ASSERT_NE(last, std::string::npos) << output;
    EXPECT_EQ(output.substr(last), "status " + std::to_string(c.status) + "\n") << output;
    output.resize(last);
    EXPECT_TRUE(std::regex_match(output, std::regex(c.output))) << output;
  }
  std::filesystem::remove(script);
}

}  // namespace
