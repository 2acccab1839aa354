// The private desktop as the tools that run the program on it need it. Its microphone as a judge
// needs it: once the voice is started afresh, a recorder of "Desk" hears it from its first frame,
// and the write times handed back are those of the chunks since the last restart, so that the
// judge finds the voice whole with the short delay of a bare microphone. A restart that the feeder
// ignored leaves the voice at some other frame, which the judge cannot find; times kept from an
// earlier restart put every delay that far off. And the program gets the audio system it was made
// to use, and no other. A held voice leaves "Desk" the noise alone until the voice restarts;
// a hold the feeder ignored lets the voice, looping, sound in the half second before it.

#include "program_desktop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "vornix/test_support/monitor_reader.hpp"
#include "vornix/test_support/noisy_voice.hpp"
#include "vornix/test_support/voice_judge.hpp"

namespace {

using namespace std::chrono_literals;
using vornix_test::SoundServer;

struct Case {
  const char* name;
  SoundServer::Kind server;
  int restarts;  // a second of the voice between two
  bool held;     // the voice held for a second before it restarts
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class ProgramDesktopVoiceTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProgramDesktopVoiceTest, RestartedVoiceIsJudgedWholeWithItsWriteTimes) {
  const Case& c = GetParam();
  if (!SoundServer::installed(c.server))
    GTEST_SKIP() << SoundServer::name(c.server) << " is not installed";
  for (const char* tool : {"Xvfb", "dbus-daemon", "parec"}) {
    if (!vornix_test::run_command(std::string("command -v ") + tool, {})) {
      GTEST_SKIP() << tool << " is not installed (scripts/setup-deps.sh installs it)";
    }
  }
  std::optional<vornix_test::ProgramDesktop> desktop;
  try {
    desktop.emplace("vornix-desktop-test", std::vector<std::string>{}, c.server);
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
  constexpr double kSeconds = 3.0;
  vornix_test::Tap heard;
  std::optional<vornix_test::MonitorReader> recorder;
  recorder.emplace(desktop->server(), vornix_test::MonitorReader::Source{"desk"}, heard);
  ASSERT_TRUE(recorder->running());
  if (c.held) {
    desktop->hold_voice();
    std::this_thread::sleep_for(1s);
  }
  for (int restart = 0; restart < c.restarts; ++restart) {
    if (restart > 0) std::this_thread::sleep_for(1s);
    desktop->restart_voice();
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds) + 500ms);
  recorder.reset();

  const vornix_test::NoisyVoice voice;
  const vornix_test::JudgeSpec spec{kSeconds, 48000, 48000, 480, true, 0.0};
  const auto judged = vornix_test::judge(heard, voice, desktop->voice_written(), spec);
  ASSERT_TRUE(judged.has_value()) << judged.error();
  EXPECT_EQ(vornix_test::voice_broken(*judged), std::nullopt);
  EXPECT_EQ(judged->broken_voiced_blocks, 0u);
  // A bare microphone hands on what was written within a few cycles of 10 ms.
  EXPECT_GT(judged->delay_median_ms, 0.0);
  EXPECT_LT(judged->delay_median_ms, 200.0);
  if (c.held) {
    std::lock_guard hold(heard.mutex);
    constexpr long kHalfSecond = 24000;
    ASSERT_GE(judged->lag, kHalfSecond);
    float loudest = 0.0f;
    for (long n = judged->lag - kHalfSecond; n < judged->lag; ++n) {
      loudest = std::max(loudest, std::abs(heard.samples[static_cast<std::size_t>(n)]));
    }
    EXPECT_LE(loudest, vornix_test::NoisyVoice::kNoiseLevel * 1.001) << "a voice while held";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Microphones, ProgramDesktopVoiceTest,
    ::testing::Values(Case{"PulseAudio", SoundServer::Kind::PulseAudio, 1, false},
                      Case{"PipeWire", SoundServer::Kind::PipeWire, 1, false},
                      Case{"PulseAudioRestartedTwice", SoundServer::Kind::PulseAudio, 2, false},
                      Case{"PipeWireHeldThenRestarted", SoundServer::Kind::PipeWire, 1, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The audio system the program is made to use: none, whatever this process's environment says,
// or the one forced.
struct BackendCase {
  const char* name;
  const char* forced;
  const char* expected;  // the program's VORNIX_AUDIO_BACKEND; nullptr: unset
};

void PrintTo(const BackendCase& c, std::ostream* out) {
  *out << c.name;
}

class ProgramDesktopBackendTest : public ::testing::TestWithParam<BackendCase> {};

TEST_P(ProgramDesktopBackendTest, ProgramGetsTheForcedAudioSystemOnly) {
  const BackendCase& c = GetParam();
  if (!SoundServer::installed(SoundServer::Kind::PulseAudio)) GTEST_SKIP() << "no PulseAudio";
  for (const char* tool : {"Xvfb", "dbus-daemon"}) {
    if (!vornix_test::run_command(std::string("command -v ") + tool, {})) {
      GTEST_SKIP() << tool << " is not installed (scripts/setup-deps.sh installs it)";
    }
  }
  std::optional<vornix_test::ProgramDesktop> desktop;
  try {
    desktop.emplace("vornix-desktop-test");
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
  if (c.forced != nullptr) desktop->force_audio_backend(c.forced);
  // A developer's shell may force one for the tools it runs; the program must not inherit it.
  setenv("VORNIX_AUDIO_BACKEND", "pipewire", 1);
  const auto environment = desktop->program_environment();
  unsetenv("VORNIX_AUDIO_BACKEND");
  const auto found = environment.find("VORNIX_AUDIO_BACKEND");
  if (c.expected == nullptr) {
    EXPECT_EQ(found, environment.end()) << found->second;
  } else {
    ASSERT_NE(found, environment.end());
    EXPECT_EQ(found->second, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ProgramDesktopBackendTest,
    ::testing::Values(BackendCase{"OwnChoice", nullptr, nullptr},
                      BackendCase{"ForcedPulseAudio", "pulseaudio", "pulseaudio"}),
    [](const ::testing::TestParamInfo<BackendCase>& info) { return std::string(info.param.name); });

}  // namespace
