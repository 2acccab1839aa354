// The whole engine on a real PulseAudio server started for the test: a pipe source at 44.1 kHz
// is the microphone, fed in real time with a noisy voice; a null sink named with the virtual
// device's UID is the virtual microphone, and what it plays is read back from its monitor. The
// engine is turned on as the shell would, through its handle.
//
// The voice must arrive cleaned and continuous, both where the engine hands it to the server (a
// tap on the virtual device's IO procedure) and at the monitor. The test records the delay from
// writing a frame into the microphone to the IO procedure that hands it over, the delay to the
// monitor's reader (which adds the server's own sink and monitor buffering), and the CPU time
// the process and its "denoiser" thread spend while the pipeline runs.

#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../host/tests/support/pulse_server.hpp"
#include "support/noisy_voice.hpp"
#include "support/snapshot_recorder.hpp"
#include "vornix/engine/denoiser.hpp"
#include "vornix/engine/engine.hpp"
#include "vornix/engine/virtual_mic/hal.hpp"
#include "vornix/host/pulse.hpp"

namespace vornix_engine::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::NoisyVoice;
using vornix_test::PulseServer;
namespace host = vornix_host;

constexpr double kCaptureRate = 44100.0;
constexpr double kDeviceRate = 48000.0;
constexpr std::size_t kChunk = 441;  // 10 ms written at a time
constexpr int kSeconds = 6;
constexpr std::size_t kSteadyChunk = 100;  // from 1 s on, the run counts as steady

// What one side of the virtual device delivered, with the time at which each piece came.
struct Tap {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::pair<Clock::time_point, std::size_t>> marks;  // (when, samples so far)

  void add(const float* data, std::size_t count) {
    std::lock_guard hold(mutex);
    samples.insert(samples.end(), data, data + count);
    marks.emplace_back(Clock::now(), samples.size());
  }
};

// The pulse backend with a tap on every IO procedure: it copies buffer 0 of each cycle, which is
// what the engine hands to the server, and notes when. (A test-only observer; it allocates on
// the IO thread, which the engine itself never does.)
class TappedAudioSystem final : public host::AudioSystem {
 public:
  TappedAudioSystem(std::unique_ptr<host::AudioSystem> inner, Tap& tap)
      : inner_(std::move(inner)), tap_(tap) {}

  host::Status get_property_data(host::ObjectId object, const host::PropertyAddress& address,
                                 std::uint32_t qualifier_size, const void* qualifier,
                                 std::uint32_t* data_size, void* data) override {
    return inner_->get_property_data(object, address, qualifier_size, qualifier, data_size, data);
  }
  host::Status set_property_data(host::ObjectId object, const host::PropertyAddress& address,
                                 std::uint32_t qualifier_size, const void* qualifier,
                                 std::uint32_t data_size, const void* data) override {
    return inner_->set_property_data(object, address, qualifier_size, qualifier, data_size, data);
  }
  host::Status add_property_listener(host::ObjectId object, const host::PropertyAddress& address,
                                     host::PropertyListenerProc listener,
                                     void* client_data) override {
    return inner_->add_property_listener(object, address, listener, client_data);
  }
  host::Status remove_property_listener(host::ObjectId object, const host::PropertyAddress& address,
                                        host::PropertyListenerProc listener,
                                        void* client_data) override {
    return inner_->remove_property_listener(object, address, listener, client_data);
  }
  host::Status create_io_proc_id(host::ObjectId device, host::IoProc proc, void* client_data,
                                 host::IoProcId* proc_id) override {
    taps_.push_back(std::make_unique<TapEntry>(TapEntry{proc, client_data, &tap_}));
    return inner_->create_io_proc_id(device, tapped_io_proc, taps_.back().get(), proc_id);
  }
  host::Status device_start(host::ObjectId device, host::IoProcId proc_id) override {
    return inner_->device_start(device, proc_id);
  }
  host::Status device_stop(host::ObjectId device, host::IoProcId proc_id) override {
    return inner_->device_stop(device, proc_id);
  }
  host::Status destroy_io_proc_id(host::ObjectId device, host::IoProcId proc_id) override {
    return inner_->destroy_io_proc_id(device, proc_id);
  }
  std::expected<std::vector<host::ObjectId>, host::InputError> devices() override {
    return inner_->devices();
  }
  std::expected<std::vector<host::SupportedInputConfig>, host::InputError> supported_input_configs(
      host::ObjectId device) override {
    return inner_->supported_input_configs(device);
  }
  std::expected<std::string, host::InputError> device_name(host::ObjectId device) override {
    return inner_->device_name(device);
  }
  std::expected<host::InputConfig, host::InputError> default_input_config(
      host::ObjectId device) override {
    return inner_->default_input_config(device);
  }
  std::expected<std::unique_ptr<host::InputStream>, host::InputError> build_input_stream(
      host::DeviceHandle device, const host::StreamConfig& config, host::SampleFormat format,
      host::DataCallback on_data, host::ErrorCallback on_error) override {
    return inner_->build_input_stream(device, config, format, std::move(on_data),
                                      std::move(on_error));
  }
  bool capture_media_available() override { return inner_->capture_media_available(); }
  int capture_authorization_status() override { return inner_->capture_authorization_status(); }
  void request_capture_access(host::PermissionHandler handler) override {
    inner_->request_capture_access(std::move(handler));
  }
  host::ActivityToken begin_activity(std::uint64_t options, std::string_view reason) override {
    return inner_->begin_activity(options, reason);
  }
  void end_activity(host::ActivityToken token) override { inner_->end_activity(token); }

 private:
  struct TapEntry {
    host::IoProc proc;
    void* client_data;
    Tap* tap;
  };

  static host::Status tapped_io_proc(host::ObjectId device, const host::TimeStamp* now,
                                     const host::AudioBufferList* input,
                                     const host::TimeStamp* input_time,
                                     host::AudioBufferList* output,
                                     const host::TimeStamp* output_time, void* client_data) {
    auto* entry = static_cast<TapEntry*>(client_data);
    const host::Status status =
        entry->proc(device, now, input, input_time, output, output_time, entry->client_data);
    if (output != nullptr && output->count > 0 && output->buffers[0].data != nullptr) {
      const host::AudioBuffer& buffer = output->buffers[0];
      const std::size_t channels = std::max<std::uint32_t>(buffer.channels, 1);
      const auto* samples = static_cast<const float*>(buffer.data);
      std::vector<float> mono(buffer.byte_size / sizeof(float) / channels);
      for (std::size_t j = 0; j < mono.size(); ++j) mono[j] = samples[j * channels];
      entry->tap->add(mono.data(), mono.size());
    }
    return status;
  }

  // Declared first so that they outlive the backend, which may still run a procedure while it
  // shuts down.
  std::vector<std::unique_ptr<TapEntry>> taps_;
  std::unique_ptr<host::AudioSystem> inner_;
  Tap& tap_;
};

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

// What a delivered stream shows of the run.
struct Judgement {
  long lag = 0;  // where input frame 0 lies in the stream, in samples
  double delay_median_ms = 0.0, delay_p10_ms = 0.0, delay_p90_ms = 0.0;
  double noise_reduction_db = 0.0;
  double voice_change_db = 0.0;
  std::size_t silent_blocks = 0, blocks = 0;
};

// Where, in `energy_out`, the blocks [from, from + count) of `energy_clean` best match, searched
// within `radius` blocks of `center`.
long local_lag(const std::vector<float>& energy_out, const std::vector<float>& energy_clean,
               std::size_t from, std::size_t count, long center, long radius) {
  long best = center;
  double best_score = -1.0;
  for (long lag = center - radius; lag <= center + radius; ++lag) {
    double score = 0.0;
    for (std::size_t k = from; k < from + count && k < energy_clean.size(); ++k) {
      const long at = static_cast<long>(k) + lag;
      if (at < 0 || at >= static_cast<long>(energy_out.size())) continue;
      score += double(energy_clean[k]) * energy_out[static_cast<std::size_t>(at)];
    }
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

Judgement judge(Tap& tap, const NoisyVoice& voice, const std::vector<Clock::time_point>& written) {
  std::lock_guard hold(tap.mutex);
  const std::vector<float>& output = tap.samples;
  Judgement result;
  const std::size_t length = static_cast<std::size_t>(kSeconds * kDeviceRate);
  std::vector<float> clean(length);
  for (std::size_t n = 0; n < length; ++n) {
    clean[n] = static_cast<float>(voice.clean(static_cast<double>(n) / kDeviceRate));
  }
  // The alignment on the voice's envelope, in blocks of 1 ms: found over the whole run first,
  // then followed a quarter second at a time, since an underrun or the drift correction moves it.
  constexpr std::size_t kBlock = 48;
  constexpr std::size_t kSegment = 250;  // blocks
  const auto energy_out = test_support::block_energy(output, kBlock);
  const auto energy_clean = test_support::block_energy(clean, kBlock);
  const long max_blocks = static_cast<long>(energy_out.size()) - 2000;
  if (max_blocks <= 0) return result;
  const long overall = test_support::best_lag(energy_out, energy_clean, 0, max_blocks);
  result.lag = overall * static_cast<long>(kBlock);
  std::vector<long> lags;  // in samples, one per segment
  long lag = overall;
  for (std::size_t from = 0; from < energy_clean.size(); from += kSegment) {
    double voiced = 0.0;
    for (std::size_t k = from; k < from + kSegment && k < energy_clean.size(); ++k) {
      voiced += energy_clean[k];
    }
    if (voiced > 0.0) lag = local_lag(energy_out, energy_clean, from, kSegment, lag, 40);
    lags.push_back(lag * static_cast<long>(kBlock));
  }
  auto lag_at = [&](std::size_t sample) { return lags[sample / (kSegment * kBlock)]; };

  // Delay from writing a frame to its delivery: for the start of each steady segment, the time
  // of the first delivery that holds it, less the time its frame was written.
  std::vector<double> delays;
  for (std::size_t start = 48000; start < length; start += kSegment * kBlock) {
    const auto at = static_cast<std::size_t>(static_cast<long>(start) + lag_at(start));
    const auto mark =
        std::ranges::find_if(tap.marks, [&](const auto& entry) { return entry.second > at; });
    const auto chunk =
        static_cast<std::size_t>(static_cast<double>(start) * kCaptureRate / kDeviceRate) / kChunk;
    if (mark == tap.marks.end() || chunk >= written.size()) continue;
    delays.push_back(
        std::chrono::duration<double, std::milli>(mark->first - written[chunk]).count());
  }
  if (!delays.empty()) {
    std::ranges::sort(delays);
    result.delay_median_ms = delays[delays.size() / 2];
    result.delay_p10_ms = delays[delays.size() / 10];
    result.delay_p90_ms = delays[delays.size() * 9 / 10];
  }

  // Noise alone and voice alone, 10 ms at a time, from 1 s to the end of the input.
  double noise_in = 0.0, noise_out = 0.0, voice_in = 0.0, voice_out = 0.0;
  for (std::size_t start = 48000; start + 480 <= length; start += 480) {
    const auto at = static_cast<std::size_t>(static_cast<long>(start) + lag_at(start));
    ++result.blocks;
    if (at + 480 > output.size()) {
      ++result.silent_blocks;  // never delivered
      continue;
    }
    const double from = static_cast<double>(start) / kDeviceRate;
    double in = 0.0, out = 0.0, pure = 0.0;
    bool all_zero = true;
    for (std::size_t n = 0; n < 480; ++n) {
      const double noise = NoisyVoice::noise(static_cast<std::uint64_t>(
          std::lround(static_cast<double>(start + n) * kCaptureRate / kDeviceRate)));
      in += noise * noise;
      pure += double(clean[start + n]) * clean[start + n];
      out += double(output[at + n]) * output[at + n];
      all_zero = all_zero && output[at + n] == 0.0f;
    }
    if (all_zero) ++result.silent_blocks;
    if (voice.silent_between(from, from + 0.01, 0.03)) {
      noise_in += in;
      noise_out += out;
    } else if (pure > 4.0 * in) {
      voice_in += pure;
      voice_out += out;
    }
  }
  result.noise_reduction_db = 10.0 * std::log10(noise_in / std::max(noise_out, 1e-30));
  result.voice_change_db = 10.0 * std::log10(std::max(voice_out, 1e-30) / voice_in);
  return result;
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
}

class EndToEndPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseServer::binary()) {
      GTEST_SKIP() << "the pulseaudio binary is not installed: PulseAudio end-to-end test skipped";
    }
    server_.emplace(PulseServer::start());
  }

  std::optional<PulseServer> server_;
};

TEST_F(EndToEndPulseTest, CleansAMicrophoneIntoTheVirtualDevice) {
  const std::string uid(virtual_mic::hal::kVirtualDeviceUid);
  server_->load_module("module-null-sink sink_name=" + uid +
                       " format=float32le rate=48000 channels=1"
                       " sink_properties=device.description=VornixOutput");
  const std::string fifo = (server_->dir() / "desk.fifo").string();
  server_->load_module("module-pipe-source source_name=desk file=" + fifo +
                       " format=float32le rate=44100 channels=1"
                       " source_properties=device.description=Desk");
  auto connected = host::pulse::PulseAudioSystem::connect(server_->address());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  Tap handed_over;
  auto system = std::make_shared<TappedAudioSystem>(std::move(*connected), handed_over);

  // The monitor's reader runs from before the engine starts until the end.
  FILE* monitor = popen(("PULSE_SERVER='" + server_->address() + "' exec parec --device=" + uid +
                         ".monitor --format=float32le --rate=48000 --channels=1 --raw "
                         "--latency-msec=10 2>/dev/null")
                            .c_str(),
                        "r");
  ASSERT_NE(monitor, nullptr);
  Tap heard;
  std::atomic<bool> listening{true};
  std::thread reader([&] {
    std::vector<float> chunk(240);
    // The monitor streams all the time (silence included), so a read always comes back soon.
    while (listening) {
      const std::size_t got = fread(chunk.data(), sizeof(float), chunk.size(), monitor);
      if (got == 0) break;
      heard.add(chunk.data(), got);
    }
  });

  test_support::SnapshotRecorder recorder;
  std::optional<Engine> engine;
  engine.emplace(Engine::start("Desk", recorder.callback(),
                               EngineEnvironment{{system, denoiser::make_denoiser}}));
  engine->toggle();
  ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running || s.issue; }, 30s));
  ASSERT_EQ(engine->snapshot(), test_support::snapshot(true, false, {}, "Desk", "Desk"));

  // Feed the microphone in real time, 10 ms at a time.
  const NoisyVoice voice;
  const int pipe = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(pipe, 0);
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
  const double wall = std::chrono::duration<double>(Clock::now() - measure_from).count();
  const double process_cpu = (process_cpu_seconds() - cpu_from) / wall;
  const auto worker_to = thread_cpu_seconds("denoiser");
  // The server's sink and monitor hold a good part of a second more than the engine does.
  std::this_thread::sleep_for(3s);

  engine->shut_down();
  EXPECT_FALSE(engine->snapshot().running);
  engine.reset();
  close(pipe);
  listening = false;
  reader.join();
  pclose(monitor);  // parec ends on its next write into the closed pipe

  const Judgement engine_side = judge(handed_over, voice, written);
  const Judgement monitor_side = judge(heard, voice, written);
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
  }
  // The enhancer alone holds 30 ms; the engine's buffering on top of it must stay small.
  EXPECT_GT(engine_side.delay_median_ms, 30.0);
  EXPECT_LT(engine_side.delay_median_ms, 150.0);
}

}  // namespace
}  // namespace vornix_engine::engine
