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

// A CTest run of three tests as the suite has them: one that passes, one that skips itself as
// GoogleTest does (with its reason on the line after "Skipped"), and one disabled as a discovered
// GoogleTest DISABLED_ test is; its JUnit file is what skipped-tests.sh reads.
class SkippedTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vornix-skipped-tests-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "skips.sh") << "echo 'runs.cpp:1: Skipped'\n"
                                        "echo 'no sound server & no <display>'\n"
                                        "echo '[  SKIPPED ] Suite.Skips'\n";
    std::ofstream(dir_ / "CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.25)\n"
           "project(runs NONE)\n"
           "enable_testing()\n"
           "add_test(NAME Suite.Passes COMMAND true)\n"
           "add_test(NAME Suite.Skips COMMAND sh ${CMAKE_SOURCE_DIR}/skips.sh)\n"
           "set_tests_properties(Suite.Skips PROPERTIES SKIP_REGULAR_EXPRESSION "
           "\"\\\\[  SKIPPED \\\\]\")\n"
           "add_test(NAME Suite.DISABLED_Off COMMAND true)\n"
           "set_tests_properties(Suite.DISABLED_Off PROPERTIES DISABLED TRUE)\n";
    const std::string build = (dir_ / "build").string();
    const auto [output, ok] =
        shell("cmake -S " + dir_.string() + " -B " + build + " >/dev/null && cd " + build +
              " && ctest --output-junit " + (dir_ / "runs.xml").string() + " >/dev/null");
    ASSERT_TRUE(ok) << output;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // What skipped-tests.sh says of the run when the expected-skips file names `expected`, and
  // whether it succeeded.
  static std::pair<std::string, bool> listing(const std::string& expected, bool ci) {
    const auto file = dir_ / "expected.txt";
    std::ofstream(file) << "# expected\n" << expected;
    return shell(std::string(ci ? "CI=true " : "CI= ") + kScripts + "skipped-tests.sh " +
                 file.string() + " " + (dir_ / "runs.xml").string());
  }

  static std::filesystem::path dir_;
};

std::filesystem::path SkippedTests::dir_;

TEST_F(SkippedTests, ListsSkippedAndDisabledTestsAndFailsCiOnUnexpectedOnes) {
  const std::string skipped = "  Suite.Skips: no sound server & no <display>";
  const std::string disabled = "  Suite.DISABLED_Off: disabled";
  const std::string complaint = "skipped-tests.sh: tests were skipped that " +
                                (dir_ / "expected.txt").string() + " does not expect\n";
  struct Case {
    const char* what;
    std::string expected;
    bool ci;
    std::string output;
    bool succeeds;
  };
  const Case cases[] = {
      {"none expected", "", true, skipped + "\n" + disabled + "\n" + complaint, false},
      {"only the skipped one expected", "Suite.Skips why\n", true,
       skipped + " (expected)\n" + disabled + "\n" + complaint, false},
      {"only the disabled one expected", "Suite.DISABLED_Off why\n", true,
       skipped + "\n" + disabled + " (expected)\n" + complaint, false},
      {"both expected", "Suite.Skips why\nSuite.DISABLED_Off why\n", true,
       skipped + " (expected)\n" + disabled + " (expected)\n", true},
      {"none expected, outside CI", "", false, skipped + "\n" + disabled + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [output, ok] = listing(c.expected, c.ci);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(ok, c.succeeds);
  }
}

TEST_F(SkippedTests, SaysNoneWithoutSkippedTests) {
  const auto [output, ok] = shell("CI=true " + kScripts + "skipped-tests.sh /dev/null /dev/null");
  EXPECT_EQ(output, "  none\n");
  EXPECT_TRUE(ok);
}

}  // namespace
