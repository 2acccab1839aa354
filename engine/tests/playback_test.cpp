#include "vornix/engine/pipeline/playback.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vornix_engine::pipeline {
namespace {

// A playback from a 48 kHz model with hops of 480; the test writes the output ring as the worker
// would. The samples written are a running count starting at 1, and with a cutoff of 1.0 and
// step 1.0 the resampler hands them back exactly, 12 samples late: which samples come out shows
// which were played, skipped or kept.
struct Rig {
  explicit Rig(double step = 1.0, double cutoff = 1.0) : Rig(Ring::create(), step, cutoff) {}
  Rig(std::pair<RingWriter, RingReader> ring, double step, double cutoff)
      : writer(std::move(ring.first)),
        playback(SincResampler(cutoff), std::move(ring.second), step, 480.0) {}

  void write(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(writer.push(next++));
  }
  // Tops the ring up to `fill` samples when it holds fewer.
  void fill_to(std::size_t fill) {
    const std::size_t now = playback.fill();
    if (now < fill) write(fill - now);
  }
  std::vector<float> pull(std::size_t count) {
    std::vector<float> out(count, -99.0f);
    playback.pull(out);
    return out;
  }

  RingWriter writer;
  Playback playback;
  float next = 1.0f;
};

TEST(Playback, FirstPullFixesTheThresholds) {
  struct Case {
    double step;
    std::size_t first_count;
    double target;
    double low;
  };
  const Case cases[] = {
      {1.0, 128, 880.0, 272.0},
      {1.0, 512, 1648.0, 656.0},
      {48000.0 / 44100.0, 128, 480.0 + 2.0 * 128.0 * 48000.0 / 44100.0 + 144.0,
       128.0 * 48000.0 / 44100.0 + 144.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << ", count " << c.first_count);
    Rig rig(c.step);
    EXPECT_FALSE(rig.playback.thresholds().has_value());
    (void)rig.pull(c.first_count);
    ASSERT_TRUE(rig.playback.thresholds().has_value());
    EXPECT_DOUBLE_EQ(rig.playback.thresholds()->target, c.target);
    EXPECT_DOUBLE_EQ(rig.playback.thresholds()->low, c.low);
    (void)rig.pull(c.first_count == 128 ? 512 : 128);  // a later count changes nothing
    EXPECT_DOUBLE_EQ(rig.playback.thresholds()->target, c.target);
    EXPECT_DOUBLE_EQ(rig.playback.thresholds()->low, c.low);
  }
}

TEST(Playback, PrimesUntilTheTargetFill) {
  Rig rig;
  rig.write(879);
  EXPECT_EQ(rig.pull(128), std::vector<float>(128, 0.0f));
  EXPECT_TRUE(rig.playback.priming());
  EXPECT_EQ(rig.playback.fill(), 879u);  // nothing consumed

  rig.write(1);
  const auto out = rig.pull(128);
  EXPECT_FALSE(rig.playback.priming());
  // Sound in the same pull: the first 12 outputs are the resampler's empty history.
  EXPECT_NEAR(out[11], 0.0f, 1e-6f);
  for (std::size_t i = 12; i < 128; ++i) ASSERT_FLOAT_EQ(out[i], static_cast<float>(i - 11)) << i;
  EXPECT_EQ(rig.playback.fill(), 880u - 128u);
}

TEST(Playback, DiscardsABacklogDownToTheTarget) {
  Rig rig;
  rig.write(4000);  // above 880 + 2400
  const auto out = rig.pull(128);
  // 3120 samples were thrown away before the first one played.
  EXPECT_FLOAT_EQ(out[12], 3121.0f);
  EXPECT_FLOAT_EQ(out[127], 3236.0f);
  EXPECT_EQ(rig.playback.fill(), 880u - 128u);
}

TEST(Playback, KeepsABacklogJustBelowTheExcessLimit) {
  Rig rig;
  rig.write(3280);  // 880 + 2400: not above
  const auto out = rig.pull(128);
  EXPECT_FLOAT_EQ(out[12], 1.0f);
  EXPECT_EQ(rig.playback.fill(), 3280u - 128u);
}

TEST(Playback, UnderrunFillsWithSilenceAndPrimesAgain) {
  Rig rig;
  rig.write(50 + 7 * 128);
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(rig.pull(128).empty());
  ASSERT_FALSE(rig.playback.priming());

  const auto dry = rig.pull(128);  // 50 samples left
  for (std::size_t i = 0; i < 50; ++i) {
    ASSERT_FLOAT_EQ(dry[i], static_cast<float>(7 * 128 + i - 11)) << i;
  }
  EXPECT_EQ(std::vector<float>(dry.begin() + 50, dry.end()), std::vector<float>(78, 0.0f));
  EXPECT_TRUE(rig.playback.priming());

  // Silence until the target is back, then the stream goes on where it broke off.
  rig.write(879);
  EXPECT_EQ(rig.pull(128), std::vector<float>(128, 0.0f));
  rig.write(1);
  const auto resumed = rig.pull(128);
  EXPECT_FALSE(rig.playback.priming());
  EXPECT_FLOAT_EQ(resumed[0], static_cast<float>(7 * 128 + 50 - 11));
  EXPECT_FLOAT_EQ(resumed[127], static_cast<float>(7 * 128 + 50 + 127 - 11));
}

// The smallest fill expected after a pull, over a window of at least 4800 consumed samples,
// steers the step: (minimum - low) * 1e-5, within +-0.001. A step of 1 + 1/512 makes each pull of
// 128 frames consume 128.25 samples, so low is 272.25 and a minimum of fill - 128.25 lies a
// fraction away from it.
constexpr double kDriftStep = 1.0 + 1.0 / 512.0;

// Ends priming with a full pull, then lets the fill drain to `level` and holds it there until the
// correction window (38 pulls of 128.25 samples) has closed.
void run_one_window(Rig& rig, std::size_t level) {
  rig.write(1000);
  (void)rig.pull(128);
  for (int pull = 1; pull < 38; ++pull) {
    ASSERT_EQ(rig.playback.correction(), 0.0) << "window closed early, at pull " << pull;
    rig.fill_to(level);
    (void)rig.pull(128);
  }
}

TEST(Playback, CorrectionFollowsTheSmallestExpectedFill) {
  struct Case {
    std::size_t level;  // minimum expected fill: level - 128.25; low: 272.25
    double correction;
  };
  const Case cases[] = {
      {401, 0.000005},                 // 0.5 above low
      {400, -0.000005},                // 0.5 below low
      {500, 0.000995},  {501, 0.001},  // 0.001005, clamped
      {250, -0.001},                   // -0.001505, clamped
      {800, 0.001},                    // far above: the ring is drained faster
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fill " << c.level);
    Rig rig(kDriftStep);
    run_one_window(rig, c.level);
    EXPECT_NEAR(rig.playback.correction(), c.correction, 1e-12);
    EXPECT_FALSE(rig.playback.priming());
  }
}

// The corrected step applies from the pull after the window closed: each pull then consumes
// 128.25 x 1.001 samples instead of 128.25.
TEST(Playback, CorrectionChangesTheConsumption) {
  Rig rig(kDriftStep);
  run_one_window(rig, 800);
  ASSERT_NEAR(rig.playback.correction(), 0.001, 1e-12);
  rig.fill_to(800);
  const float first_unwritten = rig.next;
  for (int pull = 0; pull < 400; ++pull) {
    rig.fill_to(800);
    (void)rig.pull(128);
  }
  const double consumed = static_cast<double>(rig.next - first_unwritten) + 800.0 -
                          static_cast<double>(rig.playback.fill());
  EXPECT_NEAR(consumed, 400.0 * 128.0 * kDriftStep * 1.001, 2.0);
  EXPECT_GT(consumed, 400.0 * 128.0 * kDriftStep + 40.0);
}

// Discarding a backlog starts a new window: what the fill did before no longer counts.
TEST(Playback, SkippingABacklogRestartsTheCorrectionWindow) {
  Rig rig(kDriftStep);
  rig.write(1000);
  (void)rig.pull(128);
  for (int pull = 1; pull < 20; ++pull) {  // half a window near low
    rig.fill_to(401);
    (void)rig.pull(128);
  }
  rig.fill_to(4000);
  (void)rig.pull(128);  // skips down to the target and opens a new window
  for (int pull = 1; pull < 38; ++pull) {
    ASSERT_EQ(rig.playback.correction(), 0.0) << "window closed early, at pull " << pull;
    rig.fill_to(800);
    (void)rig.pull(128);
  }
  EXPECT_NEAR(rig.playback.correction(), 0.001, 1e-12);
}

}  // namespace
}  // namespace vornix_engine::pipeline
