// Cleaning on a real sound server for a while, counting what a listener would hear break: the
// playback's underruns and skips, the 10 ms blocks that arrive silent at the virtual microphone,
// and the voiced blocks that arrive silent or broken, with the delay from the microphone to the
// capture (the server's share), to the hand-over and to a recorder, what the pipe microphone
// dropped on PipeWire, and the processor time of the program's threads and of the server's
// processes (a pipe microphone's process counted with the server's). A tap the voice cannot be
// aligned in, or delays out of the order capture <= hand-over <= recorder, give "not measured"
// and why instead of a figure.
// Beside it, a top-priority real-time thread that wakes every millisecond measures how late the
// machine lets it run, so that the figures tell the engine's share from the machine's (a virtual
// machine's host may pause its processors).
//
//   load_cleaning [seconds] [pulseaudio|pipewire|native]      e.g. load_cleaning 60 native
//
// "pipewire" reaches PipeWire through its PulseAudio server and records the virtual device's
// monitor, as "pulseaudio" does; "native" reaches PipeWire through its own client library, lets
// the engine make the virtual microphone and records "Vornix Microphone" itself.
//
// Run it on an idle machine and beside `stress-ng --cpu $(nproc)` to compare.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vornix/base/fatal.hpp"
#include "vornix/engine/denoiser.hpp"
#include "vornix/engine/engine.hpp"
#include "vornix/engine/virtual_mic/hal.hpp"
#include "vornix/host/pipewire.hpp"
#include "vornix/host/pulse.hpp"
#include "vornix/test_support/monitor_reader.hpp"
#include "vornix/test_support/noisy_voice.hpp"
#include "vornix/test_support/realtime_writer.hpp"
#include "vornix/test_support/sound_server.hpp"
#include "vornix/test_support/tapped_audio_system.hpp"
#include "vornix/test_support/voice_judge.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vornix_test::SoundServer;

// The threads of this process that measure the program and are no part of it.
constexpr const char* kProbeThread = "probe";
constexpr const char* kFeederThread = "feeder";
constexpr const char* kRecorderThread = "monitor-reader";  // MonitorReader's

// Lateness of a FIFO thread at the top priority that sleeps to the next millisecond, over and
// over: what the machine itself does to a real-time thread, whatever the engine does.
class LatenessProbe {
 public:
  void start() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), kProbeThread);
      sched_param parameters{};
      parameters.sched_priority = sched_get_priority_max(SCHED_FIFO);
      realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
      timespec next{};
      clock_gettime(CLOCK_MONOTONIC, &next);
      while (!stop_) {
        next.tv_nsec += 1'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
          next.tv_nsec -= 1'000'000'000;
          ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double late_us = static_cast<double>(now.tv_sec - next.tv_sec) * 1e6 +
                               static_cast<double>(now.tv_nsec - next.tv_nsec) * 1e-3;
        lateness_us_.push_back(late_us);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void print() {
    std::vector<double> sorted = lateness_us_;
    std::ranges::sort(sorted);
    if (sorted.empty()) return;
    auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * (sorted.size() - 1))]; };
    const auto over = [&](double limit_us) {
      return std::ranges::count_if(sorted, [&](double v) { return v > limit_us; });
    };
    std::printf(
        "probe: SCHED_FIFO %s, %zu wake-ups of 1 ms; lateness median %.0f us, p99 %.0f us, "
        "p99.9 %.0f us, max %.1f ms; later than 2 ms: %ld, than 10 ms: %ld\n",
        realtime_ ? "granted" : "REFUSED", sorted.size(), at(0.5), at(0.99), at(0.999),
        sorted.back() / 1000.0, static_cast<long>(over(2000.0)), static_cast<long>(over(10000.0)));
  }

 private:
  std::atomic<bool> stop_{false};
  bool realtime_ = false;
  std::vector<double> lateness_us_;
  std::thread thread_;
};

// Seconds of processor time a process has used (user and system), or 0 when it is gone.
double cpu_seconds(pid_t pid) {
  std::ifstream stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0.0;
  // After the parenthesised name come the state (field 3) ... utime (14) and stime (15).
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  return (std::stod(values[11]) + std::stod(values[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor time of each of this process's threads that does the program's work, by thread id:
// the main thread (which only waits), the measuring threads and those that feed and record the
// server (the microphone and the call program, outside the program on a desktop) left out.
std::map<pid_t, double> program_thread_seconds() {
  std::map<pid_t, double> seconds;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (tid == getpid() || name == kProbeThread || name == kFeederThread ||
        name == kRecorderThread) {
      continue;
    }
    std::ifstream stat(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    if (text.empty()) continue;  // it ended meanwhile
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    seconds[tid] =
        (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return seconds;
}

// What the program's threads used between two readings (threads that started meanwhile from 0;
// one that ended meanwhile is lost, which the program's threads never do while it cleans).
double program_cpu_between(const std::map<pid_t, double>& from, const std::map<pid_t, double>& to) {
  double total = 0.0;
  for (const auto& [tid, seconds] : to) {
    const auto before = from.find(tid);
    total += seconds - (before == from.end() ? 0.0 : before->second);
  }
  return total;
}

double cpu_seconds(const std::vector<pid_t>& pids) {
  double total = 0.0;
  for (const pid_t pid : pids) total += cpu_seconds(pid);
  return total;
}

std::unique_ptr<vornix_host::AudioSystem> connect(const SoundServer& server, bool native) {
  if (native) {
    auto connected = vornix_host::pipewire::PipeWireAudioSystem::connect(server.pipewire_remote());
    if (connected) return std::move(*connected);
    std::fprintf(stderr, "cannot connect: %s\n", connected.error().c_str());
    return nullptr;
  }
  auto connected = vornix_host::pulse::PulseAudioSystem::connect(server.address());
  if (connected) return std::move(*connected);
  std::fprintf(stderr, "cannot connect: %s\n", connected.error().c_str());
  return nullptr;
}

// One side's figures, or why there are none.
void print_side(const char* side, const std::expected<vornix_test::Judgement, std::string>& judged,
                bool delay_in_order) {
  if (!judged) {
    std::printf("%s: not measured: %s\n", side, judged.error().c_str());
    return;
  }
  std::printf(
      "%s: noise reduction %.1f dB, voice change %.1f dB, silent blocks %zu of %zu, broken "
      "voiced blocks %zu of %zu (%.2f %%), ",
      side, judged->noise_reduction_db, judged->voice_change_db, judged->silent_blocks,
      judged->blocks, judged->broken_voiced_blocks, judged->voiced_blocks,
      judged->voiced_blocks == 0 ? 0.0
                                 : 100.0 * static_cast<double>(judged->broken_voiced_blocks) /
                                       static_cast<double>(judged->voiced_blocks));
  if (delay_in_order) {
    std::printf("delay median %.0f ms (p90 %.0f ms)", judged->delay_median_ms,
                judged->delay_p90_ms);
  } else {
    std::printf("delay not measured");
  }
  std::printf("; voice found in %zu of %zu quarter seconds\n", judged->aligned_segments,
              judged->voiced_segments);
}

// The figures of the three taps: the microphone's deliveries (of which only the delay tells
// anything: nothing cleaned them yet), the hand-over and the recorder. A frame reaches them in
// that order, so delays out of that order by more than the judge's tolerance on each come from
// an alignment gone wrong, and none is given.
void report(vornix_test::Tap& captured, vornix_test::Tap& handed_over, vornix_test::Tap& heard,
            const vornix_test::NoisyVoice& voice, const std::vector<Clock::time_point>& written,
            const vornix_test::JudgeSpec& spec, const vornix_test::JudgeSpec& capture_spec) {
  const auto delivered = vornix_test::judge(captured, voice, written, capture_spec);
  const auto handed = vornix_test::judge(handed_over, voice, written, spec);
  const auto recorded = vornix_test::judge(heard, voice, written, spec);
  const bool judged = delivered && handed && recorded;
  const bool in_order =
      judged && vornix_test::delays_in_order(delivered->delay_median_ms, handed->delay_median_ms) &&
      vornix_test::delays_in_order(handed->delay_median_ms, recorded->delay_median_ms);
  if (!delivered) {
    std::printf("captured: delay not measured: %s\n", delivered.error().c_str());
  } else if (!in_order) {
    std::printf("captured: delay not measured\n");
  } else {
    std::printf(
        "captured: delay median %.0f ms (p90 %.0f ms); voice found in %zu of %zu quarter "
        "seconds\n",
        delivered->delay_median_ms, delivered->delay_p90_ms, delivered->aligned_segments,
        delivered->voiced_segments);
  }
  print_side("handed over", handed, in_order);
  print_side("recorder", recorded, in_order);
  if (!judged) {
    std::printf("delays: not measured: a tap could not be aligned\n");
  } else if (!in_order) {
    std::printf(
        "delays: not measured: the medians break the order capture <= hand-over <= recorder, "
        "so an alignment went wrong\n");
  }
}

int run(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::string mode = argc > 2 ? argv[2] : "pulseaudio";
  const bool native = mode == "native";
  const auto kind =
      mode == "pipewire" || native ? SoundServer::Kind::PipeWire : SoundServer::Kind::PulseAudio;
  signal(SIGPIPE, SIG_IGN);
  auto server = SoundServer::start(kind);
  const std::string uid(vornix_engine::virtual_mic::hal::kVirtualDeviceUid);
  const double capture_rate = kind == SoundServer::Kind::PulseAudio ? 44100.0 : 48000.0;
  const auto chunk = static_cast<std::size_t>(capture_rate / 100);
  const std::string fifo = (server.dir() / "desk.fifo").string();
  if (!native) {
    server.load_module("module-null-sink sink_name=" + uid +
                       " format=float32le rate=48000 channels=1"
                       " sink_properties=device.description=VornixOutput");
  }
  server.add_pipe_microphone(
      {"desk", "Desk", fifo, "float32le", static_cast<unsigned>(capture_rate), 1});

  auto connected = connect(server, native);
  if (!connected) return 1;
  // The playback's counters, read on the IO thread after every cycle.
  std::atomic<std::uint64_t> underruns{0}, skips{0};
  vornix_test::Tap handed_over;
  auto system = std::make_shared<vornix_test::TappedAudioSystem>(
      std::move(connected), handed_over, [&](void* client_data) {
        const auto& playback =
            static_cast<vornix_engine::virtual_mic::hal::SinkState*>(client_data)->playback;
        underruns.store(playback.underruns(), std::memory_order_relaxed);
        skips.store(playback.skips(), std::memory_order_relaxed);
      });

  // What the microphone delivers, to tell the server's share of the delay from the engine's.
  vornix_test::Tap captured;
  system->tap_captures(captured);

  std::atomic<bool> running{false};
  std::optional<vornix_engine::engine::Engine> engine;
  engine.emplace(vornix_engine::engine::Engine::start(
      "Desk", [&](vornix_engine::engine::Snapshot s) { running = s.running; },
      vornix_engine::engine::EngineEnvironment{{system, vornix_engine::denoiser::make_denoiser}}));
  engine->toggle();
  const auto deadline = Clock::now() + 30s;
  while (!running && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!running) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  // What a call program records, from before the microphone is fed: "Vornix Microphone", made by
  // the engine, natively; the virtual device's monitor otherwise.
  vornix_test::Tap heard;
  std::optional<vornix_test::MonitorReader> monitor;
  monitor.emplace(server,
                  vornix_test::MonitorReader::Source{native ? std::string("vornix_microphone")
                                                            : uid + ".monitor"},
                  heard);
  if (!monitor->running()) {
    std::fprintf(stderr, "the recorder did not start\n");
    return 1;
  }
  const auto program_from = program_thread_seconds();
  // A pipe microphone's work is the server's on PulseAudio, a process of its own on PipeWire.
  std::vector<pid_t> server_pids = server.pids();
  std::ranges::copy(server.device_pids(), std::back_inserter(server_pids));
  const double server_from = cpu_seconds(server_pids);
  const auto measured_from = Clock::now();

  LatenessProbe probe;
  probe.start();
  // The microphone: a device's samples are there however loaded the machine, so the thread that
  // plays its part outranks every audio thread.
  const vornix_test::NoisyVoice voice;
  std::vector<Clock::time_point> written;
  std::thread feeder([&] {
    pthread_setname_np(pthread_self(), kFeederThread);
    const vornix_test::RealtimeWriter on_time;
    const int pipe = open(fifo.c_str(), O_WRONLY);
    if (pipe < 0) return;
    std::vector<float> block(chunk);
    const auto chunks = static_cast<std::size_t>(seconds * 100);
    written.reserve(chunks);
    const auto begin = Clock::now();
    for (std::size_t c = 0; c < chunks; ++c) {
      std::this_thread::sleep_until(begin + c * 10ms);
      for (std::size_t i = 0; i < chunk; ++i) {
        block[i] = static_cast<float>(voice.captured(c * chunk + i, capture_rate));
      }
      if (write(pipe, block.data(), sizeof(float) * chunk) !=
          static_cast<ssize_t>(sizeof(float) * chunk)) {
        break;
      }
      written.push_back(Clock::now());
    }
    close(pipe);
  });
  feeder.join();
  const double wall = std::chrono::duration<double>(Clock::now() - measured_from).count();
  const double program_cpu = program_cpu_between(program_from, program_thread_seconds());
  const double server_cpu = cpu_seconds(server_pids) - server_from;
  probe.stop();
  std::this_thread::sleep_for(3s);
  engine->shut_down();
  engine.reset();
  monitor.reset();

  // What the pipe microphone counted (PipeWire; on PulseAudio the server's own pipe source reads
  // the pipe and counts nothing).
  std::string microphone = "not counted (the server's own pipe source)";
  if (kind == SoundServer::Kind::PipeWire) {
    server.stop_devices();
    microphone = "no count in its log";
    const std::string log = server.microphone_log("desk");
    unsigned long long cycles = 0, short_cycles = 0, dropped = 0;
    const auto line = log.find("counted: ");
    if (line != std::string::npos &&
        std::sscanf(log.c_str() + line,
                    "counted: cycles %llu, short cycles %llu, dropped frames %llu", &cycles,
                    &short_cycles, &dropped) == 3) {
      char counted[160];
      std::snprintf(counted, sizeof(counted),
                    "%llu frames dropped (%.0f ms), %llu cycles short of what they asked of %llu",
                    dropped, static_cast<double>(dropped) * 1000.0 / capture_rate, short_cycles,
                    cycles);
      microphone = counted;
    }
  }

  std::printf("server: %s%s, %.0f s of cleaning, microphone at %.0f Hz\n", SoundServer::name(kind),
              native ? " (native client)" : "", seconds, capture_rate);
  std::printf("cpu: program %.1f %% of a core, server processes %.1f %%\n",
              100.0 * program_cpu / wall, 100.0 * server_cpu / wall);
  std::printf("playback: %llu underruns, %llu skips\n",
              static_cast<unsigned long long>(underruns.load()),
              static_cast<unsigned long long>(skips.load()));
  std::printf("microphone: %s\n", microphone.c_str());
  report(captured, handed_over, heard, voice, written, {seconds, capture_rate, 48000.0, chunk},
         {seconds, capture_rate, capture_rate, chunk, true});
  probe.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return vornix_base::run_main([&] { return run(argc, argv); });
}
