// The pipe-fed microphone of a private PipeWire server, recorded as a program records a
// microphone while a writer feeds it 10 ms at a time: a writer that is late by less than the
// reserve leaves no gap in what the microphone hands on, and one that stalls for longer is told
// in the microphone's counts, as short cycles and then as frames dropped from the backlog.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vornix/host/realtime.hpp"
#include "vornix/test_support/monitor_reader.hpp"
#include "vornix/test_support/noisy_voice.hpp"
#include "vornix/test_support/realtime_writer.hpp"
#include "vornix/test_support/sound_server.hpp"
#include "vornix/test_support/voice_judge.hpp"

namespace vornix_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRate = 48000;
constexpr std::size_t kChunk = kRate / 100;
constexpr std::size_t kChunks = 200;

// How the writer keeps time: every `every`-th write (none when 0) comes `late` after its time;
// the writes after it keep their own times, so a late writer catches up at once.
struct Writer {
  const char* name;
  std::size_t every;
  std::chrono::milliseconds late;
  bool gaps_expected;  // cycles short of what they asked, and frames dropped after them
};

void PrintTo(const Writer& writer, std::ostream* out) {
  *out << writer.name;
}

struct Counts {
  unsigned long long cycles = 0, short_cycles = 0, dropped_frames = 0;
};

std::optional<Counts> counted(const std::string& log) {
  const auto at = log.find("counted: ");
  Counts counts;
  if (at == std::string::npos ||
      std::sscanf(log.c_str() + at, "counted: cycles %llu, short cycles %llu, dropped frames %llu",
                  &counts.cycles, &counts.short_cycles, &counts.dropped_frames) != 3) {
    return std::nullopt;
  }
  return counts;
}

// The longest run of exact zeros between the first and the last sound of `samples` (the noisy
// voice never holds one).
std::size_t longest_gap(const std::vector<float>& samples) {
  const auto first = std::ranges::find_if(samples, [](float v) { return v != 0.0f; });
  auto last = samples.end();
  while (last != first && *(last - 1) == 0.0f) --last;
  std::size_t longest = 0, run = 0;
  for (auto at = first; at != last; ++at) {
    run = *at == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

class PipeMicrophoneTest : public ::testing::TestWithParam<Writer> {};

TEST_P(PipeMicrophoneTest, HandsOnWhatTheWriterWroteAndCountsWhatBroke) {
  if (!SoundServer::installed(SoundServer::Kind::PipeWire)) {
    GTEST_SKIP() << "PipeWire is not installed";
  }
  const Writer& writer = GetParam();
  auto server = SoundServer::start(SoundServer::Kind::PipeWire);
  const std::string fifo = (server.dir() / "desk.fifo").string();
  server.add_pipe_microphone({"desk", "Desk", fifo, "float32le", kRate, 1});

  Tap heard;
  {
    MonitorReader recorder(server, MonitorReader::Source{"desk"}, heard);
    ASSERT_TRUE(recorder.running());
    const int pipe = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    // Late only where the row says so.
    const RealtimeWriter on_time;
    const NoisyVoice voice;
    std::vector<float> block(kChunk);
    const auto begin = Clock::now();
    for (std::size_t c = 0; c < kChunks; ++c) {
      const bool late = writer.every != 0 && c % writer.every == writer.every - 1;
      std::this_thread::sleep_until(begin + c * 10ms + (late ? writer.late : 0ms));
      for (std::size_t i = 0; i < kChunk; ++i) {
        block[i] = static_cast<float>(voice.captured(c * kChunk + i, kRate));
      }
      ASSERT_EQ(write(pipe, block.data(), sizeof(float) * kChunk),
                static_cast<ssize_t>(sizeof(float) * kChunk));
    }
    // A writer that stays without writing would leave cycles short: it goes, and the recorder
    // gets what the pipe still holds.
    close(pipe);
    std::this_thread::sleep_for(300ms);
  }
  server.stop_devices();
  const auto counts = counted(server.microphone_log("desk"));
  ASSERT_TRUE(counts.has_value()) << server.microphone_log("desk");
  RecordProperty("short_cycles", std::to_string(counts->short_cycles));
  RecordProperty("dropped_frames", std::to_string(counts->dropped_frames));
  EXPECT_GT(counts->cycles, kChunks);

  std::lock_guard hold(heard.mutex);
  if (writer.gaps_expected) {
    EXPECT_GT(counts->short_cycles, 0u);
    EXPECT_GT(counts->dropped_frames, 0u);
    EXPECT_GT(longest_gap(heard.samples), 0u);
  } else {
    EXPECT_EQ(counts->short_cycles, 0u) << server.microphone_log("desk");
    EXPECT_EQ(counts->dropped_frames, 0u);
    EXPECT_EQ(longest_gap(heard.samples), 0u) << "a gap in the voice the writer wrote";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, PipeMicrophoneTest,
    ::testing::Values(
        Writer{"OnTime", 0, 0ms, false},
        // A busy machine wakes the writer late now and then, by less than the reserve.
        Writer{"LateNowAndThen", 7, 4ms, false},
        // Twice in the run, longer than the reserve and the backlog together.
        Writer{"StalledNowAndThen", 80, 60ms, true}),
    [](const ::testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

// The highest first-in-first-out or round-robin priority among the threads of this process's
// children, or 0 when none of them runs real-time.
int highest_realtime_priority_of_children() {
  int highest = 0;
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(process.path() / "task", error)) {
      std::ifstream file(task.path() / "stat");
      std::string stat;
      std::getline(file, stat);
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // After the name: state, parent, ... ; rt_priority and policy are the 38th and 39th.
      std::istringstream fields(stat.substr(close + 2));
      std::vector<std::string> field;
      for (std::string item; fields >> item;) field.push_back(item);
      if (field.size() < 39 || std::stoi(field[1]) != getpid()) break;
      const int policy = std::stoi(field[38]);
      if (policy == SCHED_FIFO || policy == SCHED_RR)
        highest = std::max(highest, std::stoi(field[37]));
    }
  }
  return highest;
}

// The writer plays a device's part, whose samples are there however late the machine runs the
// graph: it must outrank every audio thread of both servers and of the program, which a loaded
// two-core machine otherwise runs first now and then while the microphone waits for it.
TEST(RealtimeWriterRank, OutranksTheAudioThreadsOfBothServersAndOfTheProgram) {
  EXPECT_GT(RealtimeWriter::kPriority, vornix_host::kAudioIoPriority);
  for (const auto kind : {SoundServer::Kind::PipeWire, SoundServer::Kind::PulseAudio}) {
    if (!SoundServer::installed(kind)) GTEST_SKIP() << "a sound server is not installed";
    auto server = SoundServer::start(kind);
    // A device, so that PulseAudio runs an IO thread; a server makes its audio threads
    // real-time a moment after it answers.
    server.load_module("module-null-sink sink_name=speakers");
    int highest = 0;
    SoundServer::settles([&] { return (highest = highest_realtime_priority_of_children()) > 0; });
    if (highest == 0) GTEST_SKIP() << "the system runs no server thread real-time";
    EXPECT_GT(RealtimeWriter::kPriority, highest) << server.pactl("info");
  }
}

}  // namespace
}  // namespace vornix_test
