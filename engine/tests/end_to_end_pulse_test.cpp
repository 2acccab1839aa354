// The whole engine on a real sound server started for the test, on each backend in turn:
// PulseAudio, PipeWire through its PulseAudio server, and PipeWire natively. A pipe source at
// 44.1 kHz (PulseAudio) or 48 kHz (PipeWire, whose graph runs at one rate) is the microphone, fed
// in real time with a noisy voice. Through libpulse, a null sink named with the virtual device's
// UID is the virtual microphone, and what it plays is read back from its monitor; natively, the
// engine makes the virtual microphone itself, and a recorder of "Vornix Microphone" reads it back.
// The engine is turned on as the shell would, through its handle.
//
// The voice must arrive cleaned and continuous, both where the engine hands it to the server (a
// tap on the virtual device's IO procedure) and at the monitor. The test records the delay from
// writing a frame into the microphone to the IO procedure that hands it over, the delay to the
// monitor's reader (which adds the server's own sink and monitor buffering), and the CPU time
// the process and its "denoiser" thread spend while the pipeline runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/snapshot_recorder.hpp"
#include "vornix/engine/denoiser.hpp"
#include "vornix/engine/engine.hpp"
#include "vornix/engine/virtual_mic/hal.hpp"
#include "vornix/host/pipewire.hpp"
#include "vornix/host/pulse.hpp"
#include "vornix/test_support/forwarding_audio_system.hpp"
#include "vornix/test_support/log_recorder.hpp"
#include "vornix/test_support/monitor_reader.hpp"
#include "vornix/test_support/noisy_voice.hpp"
#include "vornix/test_support/realtime_writer.hpp"
#include "vornix/test_support/sound_server.hpp"
#include "vornix/test_support/tapped_audio_system.hpp"
#include "vornix/test_support/virtual_mic_pieces.hpp"
#include "vornix/test_support/voice_judge.hpp"

namespace vornix_engine::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vornix_test::Judgement;
using vornix_test::NoisyVoice;
using vornix_test::SoundServer;
using vornix_test::Tap;
using vornix_test::TappedAudioSystem;
namespace host = vornix_host;

constexpr double kDeviceRate = 48000.0;
constexpr int kSeconds = 6;
constexpr std::size_t kSteadyChunk = 100;  // from 1 s on, the run counts as steady

// Seconds of CPU time used by the thread named `name` in this process, or none.
std::optional<double> thread_cpu_seconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) continue;
    std::ifstream stat(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // After the parenthesised name come the state (field 3) ... utime (14) and stime (15).
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(values[11]) + std::stod(values[12])) / ticks;
  }
  return std::nullopt;
}

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void record(const std::string& prefix, const Judgement& judgement) {
  ::testing::Test::RecordProperty(prefix + "_delay_ms_median",
                                  std::to_string(judgement.delay_median_ms));
  ::testing::Test::RecordProperty(prefix + "_delay_ms_p10", std::to_string(judgement.delay_p10_ms));
  ::testing::Test::RecordProperty(prefix + "_delay_ms_p90", std::to_string(judgement.delay_p90_ms));
  ::testing::Test::RecordProperty(prefix + "_noise_reduction_db",
                                  std::to_string(judgement.noise_reduction_db));
  ::testing::Test::RecordProperty(prefix + "_voice_change_db",
                                  std::to_string(judgement.voice_change_db));
  ::testing::Test::RecordProperty(
      prefix + "_silent_blocks",
      std::to_string(judgement.silent_blocks) + " of " + std::to_string(judgement.blocks));
  ::testing::Test::RecordProperty(prefix + "_broken_voiced_blocks",
                                  std::to_string(judgement.broken_voiced_blocks) + " of " +
                                      std::to_string(judgement.voiced_blocks));
  ::testing::Test::RecordProperty(prefix + "_steady_voiced_quarters_found",
                                  std::to_string(judgement.steady_aligned_segments) + " of " +
                                      std::to_string(judgement.steady_voiced_segments));
}

const std::string kUid(virtual_mic::hal::kVirtualDeviceUid);

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A sound server and the backend that reaches it, with the most its median delays from the
// microphone may be and the least they were measured at (see
// CleansAMicrophoneIntoTheVirtualDevice).
struct Backend {
  SoundServer::Kind server;
  bool native;  // PipeWire's own client library instead of libpulse
  double hand_over_ms;
  double recorder_ms;
  double lowest_hand_over_ms;
  double lowest_recorder_ms;
};

// A stage that holds this much more than it does now fails the bounds at every median measured.
constexpr double kCaughtMs = 45.0;

constexpr Backend kBackends[] = {
    {SoundServer::Kind::PulseAudio, false, 82, 102, 40, 60},
    {SoundServer::Kind::PipeWire, false, 105, 135, 63, 97},
    {SoundServer::Kind::PipeWire, true, 90, 105, 61, 73},
};

static_assert(std::ranges::all_of(kBackends,
                                  [](const Backend& backend) {
                                    return backend.lowest_hand_over_ms + kCaughtMs >=
                                               backend.hand_over_ms &&
                                           backend.lowest_recorder_ms + kCaughtMs >=
                                               backend.recorder_ms;
                                  }),
              "a bound lets a stage that holds kCaughtMs more pass");

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return std::string(SoundServer::name(info.param.server)) + (info.param.native ? "Native" : "");
}

void PrintTo(const Backend& backend, std::ostream* out) {
  *out << SoundServer::name(backend.server) << (backend.native ? " natively" : "")
       << ", delays to the hand-over under " << backend.hand_over_ms << " ms, to a recorder under "
       << backend.recorder_ms << " ms";
}

class EndToEndPulseTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!SoundServer::installed(GetParam().server)) {
      GTEST_SKIP() << SoundServer::name(GetParam().server)
                   << " is not installed: end-to-end test skipped";
    }
    server_.emplace(SoundServer::start(GetParam().server));
  }

  std::unique_ptr<host::AudioSystem> connect() {
    if (GetParam().native) {
      auto connected = host::pipewire::PipeWireAudioSystem::connect(server_->pipewire_remote());
      EXPECT_TRUE(connected.has_value()) << connected.error();
      return connected ? std::move(*connected) : nullptr;
    }
    auto connected = host::pulse::PulseAudioSystem::connect(server_->address());
    EXPECT_TRUE(connected.has_value()) << connected.error();
    return connected ? std::move(*connected) : nullptr;
  }

  // What a call program records: the virtual microphone the engine made, natively; the virtual
  // device's monitor otherwise.
  vornix_test::MonitorReader::Source recorded() const {
    return {GetParam().native ? std::string("vornix_microphone") : kUid + ".monitor"};
  }

  // What a program recording `source` hears while the microphone is fed `seconds` of the voice,
  // and a second more for the way through the engine.
  void record_while_feeding(const vornix_test::MonitorReader::Source& source,
                            const NoisyVoice& voice, double seconds, Tap& heard) {
    vornix_test::MonitorReader call(*server_, source, heard);
    ASSERT_TRUE(call.running());
    EXPECT_TRUE(feed(voice, seconds));
    std::this_thread::sleep_for(1s);
  }

  double capture_rate() const {
    return GetParam().server == SoundServer::Kind::PulseAudio ? 44100 : 48000;
  }
  std::size_t chunk() const { return static_cast<std::size_t>(capture_rate()) / 100; }
  std::string fifo() const { return (server_->dir() / "desk.fifo").string(); }

  // The microphone and, through libpulse, the virtual device as the script installs it on a
  // user's server; natively the engine makes the virtual device itself.
  void add_devices() {
    if (!GetParam().native) {
      server_->load_module("module-null-sink sink_name=" + kUid +
                           " format=float32le rate=48000 channels=1"
                           " sink_properties=device.description=VornixOutput");
      // PipeWire's PulseAudio server lists the sink a moment later; an engine started before
      // would find no virtual device and make one of its own.
      EXPECT_TRUE(SoundServer::settles([&] { return virtual_sinks() == 1; }))
          << server_->pactl("list short sinks");
    }
    add_microphone();
  }

  void add_microphone() {
    server_->add_pipe_microphone(
        {"desk", "Desk", fifo(), "float32le", static_cast<unsigned>(capture_rate()), 1});
  }

  // Writes the noisy voice into the microphone in real time for `seconds`, reopening the fifo
  // of a server that came back; returns whether every write went in.
  bool feed(const NoisyVoice& voice, double seconds) {
    const int pipe = open(fifo().c_str(), O_WRONLY);
    if (pipe < 0) return false;
    const vornix_test::RealtimeWriter on_time;
    const auto begin = Clock::now();
    std::vector<float> block(chunk());
    const auto chunks = static_cast<std::size_t>(seconds * 100);
    bool whole = true;
    for (std::size_t c = 0; c < chunks && whole; ++c) {
      std::this_thread::sleep_until(begin + c * 10ms);
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<float>(voice.captured(c * block.size() + i, capture_rate()));
      }
      whole = write(pipe, block.data(), sizeof(float) * block.size()) ==
              static_cast<ssize_t>(sizeof(float) * block.size());
    }
    close(pipe);
    return whole;
  }

  // Most voiced blocks of the last seconds of `heard` arrive, cleaned.
  void expect_voice(Tap& heard, const NoisyVoice& voice, double seconds) {
    const vornix_test::JudgeSpec spec{seconds, capture_rate(), kDeviceRate, chunk()};
    const std::vector<Clock::time_point> no_times;
    const auto judged = vornix_test::judge(heard, voice, no_times, spec);
    ASSERT_TRUE(judged.has_value()) << judged.error();
    RecordProperty("noise_reduction_db", std::to_string(judged->noise_reduction_db));
    RecordProperty("broken_voiced_blocks", std::to_string(judged->broken_voiced_blocks) + " of " +
                                               std::to_string(judged->voiced_blocks));
    EXPECT_GT(judged->voiced_blocks, 50u);
    EXPECT_LE(judged->broken_voiced_blocks * 10, judged->voiced_blocks);
    EXPECT_GT(judged->noise_reduction_db, 10.0);
  }

  // Connects to the server and turns cleaning on, as the shell would.
  void turn_on(std::optional<Engine>& engine, const test_support::SnapshotRecorder& recorder) {
    std::shared_ptr<host::AudioSystem> system = connect();
    ASSERT_NE(system, nullptr);
    engine.emplace(Engine::start("Desk", recorder.callback(),
                                 EngineEnvironment{{system, denoiser::make_denoiser}}));
    engine->toggle();
  }

  std::size_t virtual_sinks() const {
    std::size_t found = 0;
    std::istringstream sinks(server_->pactl("list short sinks"));
    for (std::string line; std::getline(sinks, line);) {
      if (line.find("\t" + kUid + "\t") != std::string::npos) ++found;
    }
    return found;
  }

  std::optional<SoundServer> server_;
};

TEST_P(EndToEndPulseTest, CleansAMicrophoneIntoTheVirtualDevice) {
  const double kCaptureRate = capture_rate();
  const std::size_t kChunk = chunk();
  add_devices();
  const std::string fifo = this->fifo();
  auto connected = connect();
  ASSERT_NE(connected, nullptr);
  Tap handed_over;
  auto system = std::make_shared<TappedAudioSystem>(std::move(connected), handed_over);

  test_support::SnapshotRecorder recorder;
  std::optional<Engine> engine;
  engine.emplace(Engine::start("Desk", recorder.callback(),
                               EngineEnvironment{{system, denoiser::make_denoiser}}));
  engine->toggle();
  ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running || s.issue; }, 30s));
  ASSERT_EQ(engine->snapshot(), test_support::snapshot(true, false, {}, "Desk", "Desk"));

  // The recorder runs from before the microphone is fed until the end.
  Tap heard;
  std::optional<vornix_test::MonitorReader> monitor;
  monitor.emplace(*server_, recorded(), heard);
  ASSERT_TRUE(monitor->running());

  // Feed the microphone in real time, 10 ms at a time.
  const NoisyVoice voice;
  const int pipe = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(pipe, 0);
  std::optional<vornix_test::RealtimeWriter> on_time(std::in_place);
  std::vector<Clock::time_point> written;
  double cpu_from = 0.0;
  std::optional<double> worker_from;
  Clock::time_point measure_from;
  const auto begin = Clock::now();
  const auto chunks = static_cast<std::size_t>(kSeconds * kCaptureRate) / kChunk;
  std::vector<float> block(kChunk);
  for (std::size_t c = 0; c < chunks; ++c) {
    std::this_thread::sleep_until(begin + c * 10ms);
    for (std::size_t i = 0; i < kChunk; ++i) {
      block[i] = static_cast<float>(voice.captured(c * kChunk + i, kCaptureRate));
    }
    ASSERT_EQ(write(pipe, block.data(), sizeof(float) * kChunk),
              static_cast<ssize_t>(sizeof(float) * kChunk));
    written.push_back(Clock::now());
    if (c == kSteadyChunk) {
      measure_from = Clock::now();
      cpu_from = process_cpu_seconds();
      worker_from = thread_cpu_seconds("denoiser");
    }
  }
  on_time.reset();
  const double wall = std::chrono::duration<double>(Clock::now() - measure_from).count();
  const double process_cpu = (process_cpu_seconds() - cpu_from) / wall;
  const auto worker_to = thread_cpu_seconds("denoiser");
  // The server's sink and monitor hold a good part of a second more than the engine does.
  std::this_thread::sleep_for(3s);

  engine->shut_down();
  EXPECT_FALSE(engine->snapshot().running);
  engine.reset();
  close(pipe);
  monitor.reset();

  const vornix_test::JudgeSpec spec{kSeconds, kCaptureRate, kDeviceRate, kChunk};
  const auto handed_over_judged = judge(handed_over, voice, written, spec);
  const auto monitor_judged = judge(heard, voice, written, spec);
  ASSERT_TRUE(handed_over_judged.has_value()) << "handed over: " << handed_over_judged.error();
  ASSERT_TRUE(monitor_judged.has_value()) << "monitor: " << monitor_judged.error();
  const Judgement& engine_side = *handed_over_judged;
  const Judgement& monitor_side = *monitor_judged;
  record("handed_over", engine_side);
  record("monitor", monitor_side);
  RecordProperty("process_cpu_percent", std::to_string(100.0 * process_cpu));
  if (worker_from && worker_to) {
    RecordProperty("denoiser_cpu_percent",
                   std::to_string(100.0 * (*worker_to - *worker_from) / wall));
  }

  for (const auto& [side, judgement] :
       {std::pair{"handed over", engine_side}, std::pair{"monitor", monitor_side}}) {
    SCOPED_TRACE(side);
    EXPECT_GT(judgement.noise_reduction_db, 10.0);
    EXPECT_GT(judgement.voice_change_db, -6.0);
    // A shared machine may starve the server now and then; a broken path loses far more.
    EXPECT_LE(judgement.silent_blocks * 20, judgement.blocks)
        << "more than 5 % of the steady run was lost";
    // The voice measured where it was found is no proof that it was found everywhere: a stream
    // that lost it in every other quarter second, to a faint hiss rather than to silence, keeps
    // the figures above.
    const auto broken = vornix_test::voice_broken(judgement);
    EXPECT_FALSE(broken.has_value()) << *broken;
  }
  // The enhancer alone holds 30 ms; the engine's buffering on top of it must stay small, and so
  // must the way on to a recorder. The bounds lie above the medians measured on each backend
  // (runs on a busy shared machine, some held to two cores), with room for a slow two-core
  // machine, yet so that a stage holding kCaughtMs (45 ms) more than it does now (as a pipe
  // source that kept what a late cycle left in the pipe once did) fails at every median
  // measured; 40 ms more fails only from medians 2 ms above the lowest on PulseAudio (both
  // delays) and on PipeWire's PulseAudio server (to the hand-over). To the hand-over, PipeWire's
  // PulseAudio server gave 63 to 87 ms (typically 78), PipeWire natively 61 to 73 (66); to a
  // recorder 97 to 121 (111) and 73 to 82 (80). PulseAudio gave two modes 28 ms apart: mostly
  // 40 to 47 ms to the hand-over and 60 to 70 to a recorder, and under more load 72 and 94 to
  // 95; its bounds let the upper mode pass and 45 ms more than the lower one fail.
  EXPECT_GT(engine_side.delay_median_ms, 30.0);
  EXPECT_LT(engine_side.delay_median_ms, GetParam().hand_over_ms);
  EXPECT_LT(monitor_side.delay_median_ms, GetParam().recorder_ms);
  // A recorder hears a frame after it was handed over: the other order, beyond what the judge
  // may be off on each figure, is a misjudged run.
  EXPECT_TRUE(
      vornix_test::delays_in_order(engine_side.delay_median_ms, monitor_side.delay_median_ms))
      << "handed over after " << engine_side.delay_median_ms << " ms, recorded after "
      << monitor_side.delay_median_ms << " ms";
}

// The server goes away while cleaning runs (a crash, an update, a restart of the user's sound
// service) and comes back with the microphone but without the virtual microphone, which was
// created at run time: the engine creates it again, cleaning resumes on its own, and the voice
// reaches the virtual microphone again.
TEST_P(EndToEndPulseTest, CleaningResumesWhenTheServerComesBack) {
  add_devices();
  test_support::SnapshotRecorder recorder;
  std::optional<Engine> engine;
  ASSERT_NO_FATAL_FAILURE(turn_on(engine, recorder));
  ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running || s.issue; }, 30s));
  ASSERT_TRUE(engine->snapshot().running);

  const NoisyVoice voice;
  ASSERT_TRUE(feed(voice, 1.0));

  server_->kill();
  // Writing into a fifo whose reader died must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  std::this_thread::sleep_for(1s);
  server_->start_again();
  add_microphone();

  // Within a few seconds of the server's return the engine runs again, by itself.
  const auto back = Clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        return engine->snapshot().running &&
               server_->pactl("list short source-outputs").find("\t") != std::string::npos;
      },
      15s))
      << "cleaning did not resume; issue "
      << (engine->snapshot().issue ? issue_name(*engine->snapshot().issue) : "none");
  RecordProperty(
      "resumed_after_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()));

  Tap heard;
  ASSERT_NO_FATAL_FAILURE(record_while_feeding(recorded(), voice, 4.0, heard));
  engine.reset();
  EXPECT_EQ(virtual_sinks(), 1u);

  // The voice is heard at the virtual microphone: most voiced blocks of the last three seconds
  // arrive, cleaned.
  expect_voice(heard, voice, 4.0);
}

// While cleaning runs, a piece of "Vornix Microphone" alone goes and the device the engine plays
// into stays: the source itself (a user unloads it, a session manager drops it) or, for the
// script's remap source on PipeWire, the link that carries the sink's monitor into the remap's
// capture stream, without which the source is silent. The watchdog makes it whole again within its
// retry, cleaning goes on, and a program recording "Vornix Microphone" hears the cleaned voice.
TEST_P(EndToEndPulseTest, TheVirtualMicrophoneRemovedAloneComesBackWhileCleaning) {
  using vornix_test::VirtualMicPiece;
  struct Case {
    const char* removed;
    VirtualMicPiece piece;
    bool by_script;  // the script installed the virtual microphone before cleaning started
  };
  const Case cases[] = {
      {"the source", VirtualMicPiece::Source, false},
      {"the script's remap capture link", VirtualMicPiece::RemapCaptureLink, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("removed: ") + c.removed);
    // A PulseAudio server's remap source records its master itself, with no link to lose.
    if (c.by_script && GetParam().server == SoundServer::Kind::PulseAudio) continue;
    server_.emplace(SoundServer::start(GetParam().server));
    if (c.by_script) {
      server_->run(std::string(VORNIX_SOURCE_DIR) + "/scripts/virtual-mic.sh install");
      // The session manager links the new remap source's capture stream a moment later.
      ASSERT_TRUE(SoundServer::settles([&] {
        return vornix_test::piece_present(*server_, c.piece);
      })) << "the script's remap source was never linked";
      add_microphone();
    } else {
      add_devices();
    }
    test_support::SnapshotRecorder recorder;
    std::optional<Engine> engine;
    ASSERT_NO_FATAL_FAILURE(turn_on(engine, recorder));
    ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running || s.issue; }, 30s));
    ASSERT_TRUE(engine->snapshot().running);
    ASSERT_TRUE(vornix_test::piece_present(*server_, VirtualMicPiece::Source))
        << "cleaning runs without a virtual microphone to record";
    ASSERT_TRUE(vornix_test::piece_present(*server_, c.piece));
    // A program that records the sink's monitor from the start sets the graph's cycle before the
    // engine's playback sizes its reserve on it; a recorder that joins later and asks for a
    // shorter cycle would change it under the running playback, which this test is not about.
    Tap monitored;
    vornix_test::MonitorReader early(*server_, kUid, monitored);
    ASSERT_TRUE(early.running());
    const NoisyVoice voice;
    ASSERT_TRUE(feed(voice, 1.0));

    ASSERT_NO_THROW(vornix_test::remove_piece(*server_, c.piece));
    const auto gone = Clock::now();
    // The watchdog looks every 2 seconds without a command; a creation lock that another creator
    // holds may keep it waiting up to 5 seconds more.
    ASSERT_TRUE(eventually([&] { return vornix_test::piece_present(*server_, c.piece); }, 10s))
        << "the virtual microphone stayed broken";
    RecordProperty(
        std::string("back_after_ms_") + (c.by_script ? "link" : "source"),
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gone).count()));
    EXPECT_TRUE(engine->snapshot().running);
    Tap heard;
    ASSERT_NO_FATAL_FAILURE(record_while_feeding(
        {std::string(virtual_mic::hal::kVirtualDevice.microphone_name)}, voice, 4.0, heard));
    engine.reset();
    expect_voice(heard, voice, 4.0);
  }
}

// A server without the virtual microphone: turning cleaning on creates it, the user's default
// output and input stay, a program recording "Vornix Microphone" hears the cleaned voice, and
// the device stays when the engine ends.
TEST_P(EndToEndPulseTest, CreatesTheMissingVirtualMicrophoneForTheProgramsThatRecordIt) {
  add_microphone();
  server_->load_module(
      "module-null-sink sink_name=speakers sink_properties=device.description=Speakers");
  ASSERT_TRUE(server_->set_default_source("desk"));
  ASSERT_TRUE(SoundServer::settles([&] { return server_->default_sink() == "speakers"; }));
  test_support::SnapshotRecorder recorder;
  std::optional<Engine> engine;
  ASSERT_NO_FATAL_FAILURE(turn_on(engine, recorder));
  ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }, 30s))
      << "issue " << (engine->snapshot().issue ? issue_name(*engine->snapshot().issue) : "none");
  EXPECT_EQ(virtual_sinks(), 1u);

  const NoisyVoice voice;
  Tap heard;
  ASSERT_NO_FATAL_FAILURE(record_while_feeding(
      {std::string(virtual_mic::hal::kVirtualDevice.microphone_name)}, voice, 4.0, heard));
  EXPECT_EQ(server_->default_sink(), "speakers");
  EXPECT_EQ(server_->default_source(), "desk");
  engine.reset();
  EXPECT_EQ(virtual_sinks(), 1u);
  expect_voice(heard, voice, 4.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, EndToEndPulseTest, ::testing::ValuesIn(kBackends), backend_name);

// Counts the creations of the virtual device asked of the system.
class CreationCounter final : public vornix_test::ForwardingAudioSystem {
 public:
  explicit CreationCounter(std::unique_ptr<host::AudioSystem> inner)
      : ForwardingAudioSystem(*inner), inner_(std::move(inner)) {}
  std::expected<void, std::string> provide_virtual_device(
      const host::VirtualDeviceShape& shape) override {
    ++asked;
    return ForwardingAudioSystem::provide_virtual_device(shape);
  }
  std::atomic<int> asked{0};

 private:
  std::unique_ptr<host::AudioSystem> inner_;
};

// A server that refuses to load modules: the virtual microphone stays missing, which the engine
// reports as it retries, and the server's reason is logged once, not at every retry.
TEST(EndToEndRefusingServer, ReportsTheVirtualMicrophoneMissingAndLogsTheReasonOnce) {
  if (!SoundServer::installed(SoundServer::Kind::PulseAudio)) {
    GTEST_SKIP() << "PulseAudio is not installed: refusal not tried";
  }
  // A microphone, so that the engine goes on retrying while it wants to clean.
  auto server = SoundServer::start_refusing_modules(
      "load-module module-sine-source source_name=desk "
      "source_properties=device.description=Desk\n");
  vornix_test::LogRecorder log(vornix_base::log::LevelFilter::Warn);
  auto connected = host::pulse::PulseAudioSystem::connect(server.address());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  auto system = std::make_shared<CreationCounter>(std::move(*connected));
  test_support::SnapshotRecorder recorder;
  std::optional<Engine> engine;
  engine.emplace(Engine::start("Desk", recorder.callback(),
                               EngineEnvironment{{system, denoiser::make_denoiser}}));
  engine->toggle();
  // The first start and two of the watchdog's retries.
  ASSERT_TRUE(eventually([&] { return system->asked >= 3; }, 15s));
  EXPECT_EQ(engine->snapshot().issue, Issue::VirtualMicMissing);
  EXPECT_FALSE(engine->snapshot().running);
  engine.reset();
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages.front().starts_with("the server does not create the virtual device: "))
      << messages.front();
}

}  // namespace
}  // namespace vornix_engine::engine
