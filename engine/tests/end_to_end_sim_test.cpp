// Audio end to end on the simulated audio system: a noisy voice captured at 44.1 kHz goes through
// a started pipeline (capture resampler, worker, playback resampler, virtual-device link) and is
// read back from a 48 kHz virtual device. The simulated clock is driven by hand, 10 ms at a time,
// waiting for the worker after each capture block, so the run is exact whatever the machine's
// speed: it must arrive whole, continuous and with the delay its buffering implies, and with the
// built-in model the noise must be clearly lower.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "support/sim_rig.hpp"
#include "vornix/engine/denoiser.hpp"
#include "vornix/engine/pipeline/start.hpp"
#include "vornix/test_support/noisy_voice.hpp"
#include "vornix/test_support/voice_judge.hpp"

namespace vornix_engine::pipeline {
namespace {

using vornix_test::NoisyVoice;

constexpr double kModelRate = 48000.0;
constexpr std::size_t kHop = 480;
constexpr std::size_t kDeviceBuffer = 128;
// Capture runs this many frames ahead of the device, so that each 10 ms block completes a hop.
constexpr std::size_t kLead = 100;
constexpr int kTicks = 400;  // 4 s
// The microphone's and the virtual device's rates.
struct Rates {
  double capture;
  double device;

  // One capture buffer: 10 ms.
  std::size_t capture_block() const { return static_cast<std::size_t>(capture / 100.0); }
  // Device frames due after `ticks` blocks of 10 ms, in whole device buffers.
  std::size_t device_due(std::size_t ticks) const {
    return static_cast<std::size_t>(device / 100.0) * ticks / kDeviceBuffer * kDeviceBuffer;
  }
};

constexpr Rates kUsual{44100.0, 48000.0};

// The enhancer's own delay: two hops of lookahead and one of overlap-add.
constexpr long kModelDelay = 3 * 480;

// Lets the worker into each hop only when the test says so. A hop that has entered proves that
// the one before it is already in the output ring, and a hop held at the door is not: so the
// device always sees exactly the hops the schedule says, however fast the machine.
class Turnstile {
 public:
  void enter() {
    std::unique_lock hold(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
  }
  bool wait_entered(int count) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return entered_ >= count; });
  }
  int entered() {
    std::lock_guard hold(mutex_);
    return entered_;
  }
  void permit() {
    std::lock_guard hold(mutex_);
    ++permits_;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int permits_ = 0;
  bool open_ = false;
};

class GatedDenoiser final : public denoiser::Denoiser {
 public:
  GatedDenoiser(std::unique_ptr<denoiser::Denoiser> inner, std::shared_ptr<Turnstile> turnstile)
      : inner_(std::move(inner)), turnstile_(std::move(turnstile)) {}
  double sample_rate() const override { return inner_->sample_rate(); }
  std::size_t hop_size() const override { return inner_->hop_size(); }
  void process(std::span<const float> input, std::span<float> output) override {
    turnstile_->enter();
    inner_->process(input, output);
  }

 private:
  std::unique_ptr<denoiser::Denoiser> inner_;
  std::shared_ptr<Turnstile> turnstile_;
};

DenoiserFactory gated(
    std::function<std::expected<std::unique_ptr<denoiser::Denoiser>, std::string>()> make,
    std::shared_ptr<Turnstile> turnstile) {
  return [make, turnstile]() -> std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> {
    auto inner = make();
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<GatedDenoiser>(std::move(*inner), turnstile);
  };
}

std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> pass_through() {
  return std::make_unique<test_support::CountingPassThrough>(48000.0, kHop,
                                                             std::make_shared<std::atomic<int>>(0));
}

// Runs the pipeline for `kTicks` blocks of 10 ms; returns what the virtual device received.
std::vector<float> run_pipeline(const NoisyVoice& voice, DenoiserFactory make,
                                const Rates& rates = kUsual) {
  test_support::SimRig rig;
  const auto device = rig.add_virtual_device(rates.device, {1});
  const auto microphone =
      rig.add_microphone("Desk", static_cast<std::uint32_t>(rates.capture), true);
  rig.system->set_signal(microphone,
                         [&voice, rate = rates.capture](std::uint64_t frame, std::uint16_t) {
                           return voice.captured(frame, rate);
                         });
  auto turnstile = std::make_shared<Turnstile>();
  StatsSlot slot("stats lock");
  auto started =
      start_pipeline(rig.environment(gated(std::move(make), turnstile)), std::nullopt, slot);
  EXPECT_TRUE(started.has_value());
  if (!started) return {};
  std::optional<Pipeline> pipeline(std::move(*started));

  rig.system->pump_input(microphone, kLead);
  std::size_t cycles = 0;
  for (int tick = 1; tick <= kTicks; ++tick) {
    rig.system->pump_input(microphone, rates.capture_block());
    const bool entered = turnstile->wait_entered(tick);
    EXPECT_TRUE(entered) << "the worker fell silent at block " << tick;
    if (!entered) break;
    // Hops 1 .. tick - 1 are in the output ring; hop `tick` waits at the turnstile.
    const std::size_t due = rates.device_due(static_cast<std::size_t>(tick)) / kDeviceBuffer;
    rig.system->run_io_cycles(device, due - cycles);
    cycles = due;
    turnstile->permit();
  }
  turnstile->open();
  pipeline.reset();
  EXPECT_EQ(turnstile->entered(), kTicks) << "hops were processed twice or from nowhere";
  return rig.system->received(device, 0);
}

// The device-rate delay that this schedule implies. Each 10 ms block the device takes 10 ms of
// frames while the ring holds the hops of the blocks before; the output primes until the ring
// holds hop + 2 device buffers (in ring samples) + 144, that is two hops, which it first sees in
// the third block, after the silent device buffers of the first two. Each resampler then adds 12
// of its input samples (the capture one exists only when the rates differ).
double scheduled_delay(const Rates& rates = kUsual) {
  const double target = kHop + 2.0 * kDeviceBuffer * kModelRate / rates.device + 144.0;
  const auto priming_hops = static_cast<std::size_t>(std::ceil(target / kHop));
  const double silent_frames = static_cast<double>(rates.device_due(priming_hops));
  const double capture = rates.capture == kModelRate ? 0.0 : 12.0 * rates.device / rates.capture;
  return silent_frames + 12.0 * rates.device / kModelRate + capture;
}

// The input as the device would carry it without any delay: the captured frame nearest to each
// device sample.
std::vector<float> undelayed(const NoisyVoice& voice, std::size_t size,
                             const Rates& rates = kUsual) {
  std::vector<float> reference(size);
  for (std::size_t n = 0; n < size; ++n) {
    const auto frame = static_cast<std::uint64_t>(
        std::lround(static_cast<double>(n) * rates.capture / rates.device));
    reference[n] = static_cast<float>(voice.captured(frame, rates.capture));
  }
  return reference;
}

// How far the output lags the input over its first 2 s, to the sample.
long measured_delay(std::span<const float> output, const std::vector<float>& reference) {
  return vornix_test::best_lag(output.first(96000), reference, 0, 4000);
}

class PassThroughTest : public ::testing::TestWithParam<Rates> {};

TEST_P(PassThroughTest, ArrivesWholeContinuousAndOnTime) {
  const Rates rates = GetParam();
  const NoisyVoice voice;
  const auto output = run_pipeline(voice, pass_through, rates);
  ASSERT_EQ(output.size(), rates.device_due(kTicks));
  const auto reference = undelayed(voice, output.size(), rates);

  // Until the playback has consumed its first correction window (4800 ring samples) the delay is
  // the scheduled one; afterwards the drift correction drains the backlog towards its low mark,
  // by at most 0.1 % of what it plays.
  const double scheduled = scheduled_delay(rates);
  const auto window = static_cast<std::size_t>(scheduled + 4800.0 * rates.device / kModelRate);
  const long initial =
      vornix_test::best_lag(std::span<const float>(output).first(window), reference, 0, 4000);
  RecordProperty("initial_delay_samples", std::to_string(initial));
  EXPECT_NEAR(static_cast<double>(initial), scheduled, 24.0) << "samples at the device rate";
  // Half a second from 3 s on, against the input delayed as at the start.
  const auto second = static_cast<std::size_t>(rates.device);
  const long later =
      vornix_test::best_lag(std::span<const float>(output).subspan(3 * second, second / 2),
                            std::span<const float>(reference).subspan(
                                3 * second - static_cast<std::size_t>(initial), second / 2),
                            -200, 200);
  RecordProperty("drained_samples_after_3s", std::to_string(-later));
  EXPECT_LE(later, 0) << "the backlog grew";
  EXPECT_GE(later, -static_cast<long>(0.001 * 4.0 * rates.device)) << "drained faster than 0.1 %";
  EXPECT_LT(vornix_test::longest_zero_run_after_start(output), 4u) << "an underrun";
}

INSTANTIATE_TEST_SUITE_P(Rates, PassThroughTest,
                         ::testing::Values(Rates{44100.0, 48000.0}, Rates{48000.0, 48000.0},
                                           Rates{96000.0, 48000.0}, Rates{48000.0, 44100.0},
                                           Rates{16000.0, 44100.0}),
                         [](const auto& info) {
                           return fmt::format("Capture{}Device{}",
                                              static_cast<int>(info.param.capture),
                                              static_cast<int>(info.param.device));
                         });

TEST(EndToEndSim, ModelRemovesTheNoiseAndKeepsTheVoice) {
  const NoisyVoice voice;
  const auto output = run_pipeline(voice, denoiser::make_denoiser);
  ASSERT_EQ(output.size(), kUsual.device_due(kTicks));
  const auto reference = undelayed(voice, output.size());
  const long path_delay = measured_delay(run_pipeline(voice, pass_through), reference);

  // Align on the voice's envelope in blocks of 1 ms, then to the sample around it (the envelope
  // tells the one waveform period that matches from its neighbours).
  constexpr std::size_t kBlock = 48;
  std::vector<float> clean(output.size());
  for (std::size_t n = 0; n < clean.size(); ++n) {
    clean[n] = static_cast<float>(voice.clean(static_cast<double>(n) / kUsual.device));
  }
  const long coarse = static_cast<long>(kBlock) *
                      vornix_test::best_lag(vornix_test::block_energy(output, kBlock),
                                            vornix_test::block_energy(clean, kBlock), 0, 100);
  const long delay = vornix_test::best_lag(std::span<const float>(output).first(96000), clean,
                                           coarse - 96, coarse + 96);
  RecordProperty("model_delay_samples", std::to_string(delay - path_delay));
  // The deep filter shifts the phase of the lowest harmonics a little, which moves the waveform
  // match by up to about a millisecond.
  EXPECT_NEAR(static_cast<double>(delay - path_delay), kModelDelay, 96.0) << "samples at 48 kHz";

  // Compare, 10 ms at a time after the first second, the noise alone and the voice alone.
  const auto measured = vornix_test::measure_noise_and_voice(
      output, voice, clean, kUsual.capture, kUsual.device, 48000,
      output.size() - static_cast<std::size_t>(delay), [delay](std::size_t) { return delay; });
  ASSERT_GT(measured.blocks, measured.voiced_blocks);
  ASSERT_GT(measured.voiced_blocks, 0u);
  const double noise_reduction_db = measured.noise_reduction_db;
  const double voice_change_db = measured.voice_change_db;
  RecordProperty("noise_reduction_db", std::to_string(noise_reduction_db));
  RecordProperty("voice_change_db", std::to_string(voice_change_db));
  EXPECT_GT(noise_reduction_db, 10.0);
  EXPECT_GT(voice_change_db, -6.0);
  EXPECT_LT(vornix_test::longest_zero_run_after_start(output), 32u) << "an underrun";
}

}  // namespace
}  // namespace vornix_engine::pipeline
