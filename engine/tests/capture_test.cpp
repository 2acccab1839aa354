/*
 * Checks how Capture turns interleaved microphone runs into the worker's ring: it keeps channel
 * zero, tracks the peak in Stats, wakes the worker on every push, drops values when the ring is
 * full, and resamples to the model rate. Rig builds a fresh ring for each check, gives its writer
 * to the Capture with a Parker and a Stats, and keeps the reader so that drain can return
 * everything written.
 */
#include "vornix/engine/pipeline/capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace vornix_engine::pipeline {
namespace {

using namespace std::chrono_literals;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Rig {
  // The defaults give no resampler and a step of 1.0, so values reach the ring unchanged.
  explicit Rig(std::optional<SincResampler> resampler = std::nullopt, double step = 1.0)
      : Rig(Ring::create(), std::move(resampler), step) {}

  Rig(std::pair<RingWriter, RingReader> ring, std::optional<SincResampler> resampler, double step)
      : reader(std::move(ring.second)),
        capture(std::move(resampler), std::move(ring.first), wake, stats, step) {}

  // Reads exactly what is available; an empty ring gives an empty vector.
  std::vector<float> drain() {
    std::vector<float> out(reader.available());
    reader.pop_block(out);
    return out;
  }

  // Whether the worker's parker holds a wake: parking then returns without waiting out the
  // (long) timeout.
  bool woken() {
    const auto start = std::chrono::steady_clock::now();
    wake->park_timeout(5s);
    return std::chrono::steady_clock::now() - start < 4s;
  }

  // Declared before `reader` and `capture`, so `wake` and `stats` are built before the Capture
  // constructor receives them. Moving them below `capture` would hand it null pointers.
  WorkerWake wake = std::make_shared<vornix_base::Parker>();
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  RingReader reader;
  Capture capture;
};

TEST(Capture, KeepsChannelZeroOfEveryFrame) {
  struct Case {
    std::size_t channels;
    std::vector<float> run;
    std::vector<float> written;
  };
  // With 3 channels and 7 values, the frames start at 0, 3 and 6, giving 0.1, 0.2 and 0.3. The
  // single value of the last frame still counts as its channel zero.
  const Case cases[] = {
      {1, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}},
      {0, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}},  // no channel count: every value
      {2, {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}, {0.1f, 0.2f, 0.3f}},
      {3, {0.1f, 9.0f, 9.0f, 0.2f, 9.0f, 9.0f, 0.3f}, {0.1f, 0.2f, 0.3f}},  // partial last frame
      {2, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.run.size() << " values");
    Rig rig;
    rig.capture.push(c.run, c.channels);
    EXPECT_EQ(rig.drain(), c.written);
  }
}

TEST(Capture, PeakFollowsTheLoudestSampleUpToFullScale) {
  struct Case {
    const char* what;
    std::vector<std::vector<float>> blocks;  // pushed in order, one channel
    float peak;
  };
  // The peak is the largest absolute value clamped to 1.0, with NaN skipped. It only grows across
  // pushes until it is taken.
  const Case cases[] = {
      {"largest absolute value", {{0.1f, -0.4f, 0.3f}}, 0.4f},
      {"above full scale", {{0.2f, -2.5f}}, 1.0f},
      {"infinite sample", {{0.2f, -kInf}}, 1.0f},
      {"NaN ignored", {{kNaN, 0.25f, kNaN}}, 0.25f},
      {"only NaN", {{kNaN}}, 0.0f},
      {"empty run", {{}}, 0.0f},
      {"a quieter block never lowers it", {{0.6f}, {0.1f}, {}}, 0.6f},
      {"a louder block raises it", {{0.1f}, {-0.7f}}, 0.7f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    for (const auto& block : c.blocks) rig.capture.push(block, 1);
    EXPECT_EQ(rig.stats->peak(), c.peak);
  }
}

TEST(Capture, PeakIsTakenFromChannelZeroOnly) {
  Rig rig;
  // Channel zero holds 0.2 and -0.3, so the peak is 0.3, and channel one's -0.95 is ignored.
  rig.capture.push(std::vector<float>{0.2f, 0.9f, -0.3f, -0.95f}, 2);
  EXPECT_EQ(rig.stats->peak(), 0.3f);
}

TEST(Capture, TakingThePeakResetsIt) {
  Rig rig;
  rig.capture.push(std::vector<float>{0.5f}, 1);
  EXPECT_EQ(rig.stats->take_peak(), 0.5f);
  EXPECT_EQ(rig.stats->peak(), 0.0f);
  rig.capture.push(std::vector<float>{0.125f}, 1);
  EXPECT_EQ(rig.stats->take_peak(), 0.125f);
}

TEST(Capture, EveryPushWakesTheWorker) {
  Rig rig;
  rig.capture.push(std::vector<float>{}, 1);
  EXPECT_TRUE(rig.woken());
  rig.capture.push(std::vector<float>{0.5f, 0.25f}, 1);
  EXPECT_TRUE(rig.woken());
}

TEST(Capture, FullRingDropsNewValuesButCountsTheirPeak) {
  Rig rig;
  // Fills the ring exactly. The next push is dropped whole, yet its 0.75 still raises the peak,
  // and the last value written stays 0.125.
  std::vector<float> quiet(kRingCapacity, 0.125f);
  rig.capture.push(quiet, 1);
  rig.capture.push(std::vector<float>{0.75f, -0.5f}, 1);
  EXPECT_EQ(rig.stats->peak(), 0.75f);
  const auto written = rig.drain();
  ASSERT_EQ(written.size(), kRingCapacity);
  EXPECT_EQ(written.back(), 0.125f);
  // Room again once the worker has read: capture carries on.
  rig.capture.push(std::vector<float>{0.25f}, 1);
  EXPECT_EQ(rig.drain(), std::vector<float>{0.25f});
}

// A 44.1 kHz microphone feeds the model at 48 kHz: 48000/44100 samples come out per sample in,
// each one the input delayed through the resampler.
TEST(Capture, ResamplesToTheModelRate) {
  // The step is input samples per output sample. For example, 4410 inputs / 0.91875 = 4800
  // outputs, about ±1 where blocks end.
  constexpr double kStep = 44100.0 / 48000.0;
  Rig rig(SincResampler(1.0), kStep);
  std::vector<float> input(4410);  // 100 ms
  for (std::size_t n = 0; n < input.size(); ++n) {
    input[n] = static_cast<float>(0.5 * std::sin(2.0 * 3.141592653589793 * 300.0 * n / 44100.0));
  }
  // Pushed in blocks of 441 frames, the size the device delivers.
  for (std::size_t start = 0; start < input.size(); start += 441) {
    rig.capture.push(std::span(input).subspan(start, 441), 1);
  }
  const auto written = rig.drain();
  EXPECT_NEAR(static_cast<double>(written.size()), 4800.0, 1.0);
  // Output m is taken at input time m * step, 12 samples late.
  double worst = 0.0;
  // The first 40 outputs are left out of the comparison.
  for (std::size_t m = 40; m < written.size(); ++m) {
    // Input time of output m: for m = 100, 100 × 0.91875 − 12 = 79.875 input samples.
    const double t = static_cast<double>(m) * kStep - 12.0;
    worst = std::max(worst, std::abs(written[m] - 0.5 * std::sin(2.0 * 3.141592653589793 * 300.0 *
                                                                 t / 44100.0)));
  }
  EXPECT_LT(worst, 1e-3);
}

}  // namespace
}  // namespace vornix_engine::pipeline
