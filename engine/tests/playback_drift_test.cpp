// The whole audio path on a simulated clock: a 48 kHz microphone delivering 10 ms blocks through
// `Capture`, the real worker thread with a pass-through denoiser, and a virtual device pulling
// 128-frame buffers whose clock runs slightly fast or slow against the microphone's. Ten minutes
// of audio run in a few seconds; the worker gets each hop done before the simulated clock moves
// on, so the run is the same every time.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "support/pass_through_denoiser.hpp"
#include "vornix/engine/pipeline/capture.hpp"
#include "vornix/engine/pipeline/playback.hpp"
#include "vornix/engine/pipeline/worker.hpp"

namespace vornix_engine::pipeline {
namespace {

using namespace std::chrono_literals;

constexpr double kModelRate = 48000.0;
constexpr std::size_t kHop = 480;
constexpr std::size_t kDeviceBuffer = 128;
constexpr double kSeconds = 600.0;

struct DriftResult {
  bool primed = false;
  std::size_t underruns = 0;
  std::size_t pulls_above_excess = 0;
  std::size_t lowest_fill = SIZE_MAX;  // before a pull, once primed
  std::size_t highest_fill = 0;
  double mean_correction = 0.0;  // over the pulls of the second half
  float loudest_output = 0.0f;
  bool worker_kept_up = true;
};

// `drift` is the device clock's relative error: 0.0005 means it pulls 0.05 % more frames per
// second than its nominal 48 kHz.
DriftResult run_path(double drift) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto [ready_sender, ready] = vornix_base::channel<ReadyMessage>();
  auto [input_writer, input_reader] = Ring::create();
  auto [output_writer, output_reader] = Ring::create();
  auto worker = Worker::spawn(
      [calls]() -> std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> {
        return std::make_unique<test_support::PassThroughDenoiser>(kModelRate, kHop, calls);
      },
      std::move(ready_sender), std::move(input_reader), std::move(output_writer),
      std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false));
  DriftResult result;
  if (!worker || !ready.recv().has_value()) {
    result.worker_kept_up = false;
    return result;
  }

  Capture capture(std::nullopt, std::move(input_writer), worker->wake(), std::make_shared<Stats>(),
                  1.0);
  Playback playback(SincResampler(1.0), std::move(output_reader), 1.0, static_cast<double>(kHop));

  const double capture_period = static_cast<double>(kHop) / kModelRate;
  const double pull_period = static_cast<double>(kDeviceBuffer) / (kModelRate * (1.0 + drift));
  const auto captures = static_cast<std::size_t>(kSeconds / capture_period);
  std::vector<float> block(kHop);
  std::vector<float> out(kDeviceBuffer);
  std::size_t captured = 0;
  std::size_t pulled = 0;
  long sample = 0;
  double correction_sum = 0.0;
  std::size_t correction_count = 0;
  while (captured < captures) {
    const double next_capture = static_cast<double>(captured) * capture_period;
    const double next_pull = static_cast<double>(pulled) * pull_period;
    if (next_capture <= next_pull) {
      for (float& x : block) {
        x = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 *
                                              static_cast<double>(sample++) / kModelRate));
      }
      const std::size_t before = playback.fill();
      capture.push(block, 1);
      ++captured;
      // The hop is done in zero simulated time: wait for the worker to hand it over.
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (playback.fill() < before + kHop) {
        if (std::chrono::steady_clock::now() > limit) {
          result.worker_kept_up = false;
          return result;
        }
        std::this_thread::yield();
      }
      continue;
    }
    const std::size_t fill = playback.fill();
    const bool was_priming = playback.priming();
    if (playback.thresholds() && fill > playback.thresholds()->target + kPlaybackExcess) {
      ++result.pulls_above_excess;
    }
    playback.pull(out);
    ++pulled;
    if (!was_priming) {
      result.lowest_fill = std::min(result.lowest_fill, fill);
      result.highest_fill = std::max(result.highest_fill, fill);
      if (playback.priming()) ++result.underruns;
      for (const float y : out)
        result.loudest_output = std::max(result.loudest_output, std::abs(y));
    }
    result.primed = result.primed || !playback.priming();
    if (captured >= captures / 2) {
      correction_sum += playback.correction();
      ++correction_count;
    }
  }
  result.mean_correction = correction_sum / static_cast<double>(correction_count);
  return result;
}

TEST(AudioPathDrift, FillStaysBoundedWhateverTheDeviceClock) {
  for (const double drift : {0.0005, -0.0005, 0.0}) {
    SCOPED_TRACE(testing::Message() << "device clock off by " << drift * 100.0 << " %");
    const DriftResult r = run_path(drift);
    ASSERT_TRUE(r.worker_kept_up);
    ASSERT_TRUE(r.primed);
    EXPECT_EQ(r.underruns, 0u);
    EXPECT_EQ(r.pulls_above_excess, 0u);
    // Never below one device buffer, never near the excess limit.
    EXPECT_GE(r.lowest_fill, kDeviceBuffer);
    EXPECT_LE(r.highest_fill, 880u + 480u);
    // On average the step settled where consumption matches production.
    EXPECT_NEAR(r.mean_correction, -drift, 2e-5);
    EXPECT_GT(r.loudest_output, 0.45f);
    std::printf("drift %+.4f: fill %zu..%zu, mean correction %+.7f\n", drift, r.lowest_fill,
                r.highest_fill, r.mean_correction);
  }
}

}  // namespace
}  // namespace vornix_engine::pipeline
