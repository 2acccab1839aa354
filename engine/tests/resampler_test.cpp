#include "vornix/engine/pipeline/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace vornix_engine::pipeline {
namespace {

constexpr double kCutoffs[] = {1.0, 0.91875, 0.5, 0.25, 0.01};

TEST(SincResampler, CutoffOneAtStepOneDelaysByTwelveSamples) {
  SincResampler resampler(1.0);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  std::vector<float> input(500);
  for (float& x : input) x = sample(random);
  for (std::size_t n = 0; n < input.size(); ++n) {
    ASSERT_GE(resampler.position(), 1.0);
    resampler.feed(input[n]);
    ASSERT_LT(resampler.position(), 1.0);
    const float expected = n >= 12 ? input[n - 12] : 0.0f;
    ASSERT_NEAR(resampler.interpolate(1.0), expected, 1e-6f) << "output " << n;
  }
}

TEST(SincResampler, EveryRowSumsToOne) {
  for (const double cutoff : kCutoffs) {
    const SincResampler resampler(cutoff);
    for (std::size_t phase = 0; phase <= SincResampler::kPhases; ++phase) {
      double sum = 0.0;
      for (const float tap : resampler.row(phase)) sum += tap;
      ASSERT_NEAR(sum, 1.0, 1e-6) << "cutoff " << cutoff << ", phase " << phase;
    }
  }
}

TEST(SincResampler, LastRowIsTheFirstMovedByOneTap) {
  for (const double cutoff : kCutoffs) {
    const SincResampler resampler(cutoff);
    const auto first = resampler.row(0);
    const auto last = resampler.row(SincResampler::kPhases);
    EXPECT_NEAR(last[0], 0.0f, 1e-12f) << "cutoff " << cutoff;
    for (std::size_t i = 1; i < SincResampler::kTaps; ++i) {
      EXPECT_FLOAT_EQ(last[i], first[i - 1]) << "cutoff " << cutoff << ", tap " << i;
    }
  }
}

// A band limit must actually filter: at cutoff 0.5 the taps of phase 0 spread over neighbours,
// while at cutoff 1 they collapse to one tap.
TEST(SincResampler, CutoffShapesTheTaps) {
  const SincResampler full(1.0);
  const SincResampler half(0.5);
  EXPECT_NEAR(full.row(0)[11], 1.0f, 1e-6f);
  EXPECT_NEAR(full.row(0)[10], 0.0f, 1e-6f);
  EXPECT_LT(half.row(0)[11], 0.6f);
  EXPECT_GT(half.row(0)[10], 0.2f);
}

TEST(SincResampler, ConstantInputComesOutUnchanged) {
  const double steps[] = {1.0, 0.91875, 1.088435, 2.0, 0.3};
  for (const double cutoff : kCutoffs) {
    for (const double step : steps) {
      SincResampler resampler(cutoff);
      int fed = 0;
      for (int out = 0; out < 300; ++out) {
        while (resampler.position() >= 1.0) {
          resampler.feed(-0.75f);
          ++fed;
        }
        const float y = resampler.interpolate(step);
        if (fed >= 24) {
          ASSERT_NEAR(y, -0.75f, 1e-5f) << "cutoff " << cutoff << ", step " << step;
        }
      }
    }
  }
}

TEST(SincResampler, PositionJustBelowOneBlendsTheLastTwoPhases) {
  SincResampler resampler(0.8);
  std::vector<double> window(SincResampler::kTaps);
  for (std::size_t k = 0; k < window.size(); ++k) {
    window[k] = std::sin(2.0 * static_cast<double>(k)) + 0.1 * static_cast<double>(k);
    resampler.feed(static_cast<float>(window[k]));
  }
  // 24 feeds leave the position at -23; one output with a step of 23.999 moves it to 0.999.
  (void)resampler.interpolate(23.999);
  ASSERT_NEAR(resampler.position(), 0.999, 1e-12);

  double a = 0.0;
  double b = 0.0;
  for (std::size_t k = 0; k < window.size(); ++k) {
    a += window[k] * resampler.row(255)[k];
    b += window[k] * resampler.row(256)[k];
  }
  const double expected = a + (b - a) * 0.744;
  ASSERT_GT(std::abs(b - a), 0.003);  // the blend is visible at this tolerance
  EXPECT_NEAR(resampler.interpolate(1.0), expected, 1e-5);
  EXPECT_NEAR(resampler.position(), 1.999, 1e-12);
}

// Driven as the pipeline drives it, every output taken at position f estimates the input signal
// 12 - f samples before the newest input fed. A slow sine shows any error in phase or delay.
TEST(SincResampler, OutputsSampleTheInputAtTheExpectedInstant) {
  struct Case {
    double input_rate;
    double output_rate;
    double cutoff;
  };
  const Case cases[] = {
      {44100.0, 48000.0, 1.0},           // microphone at 44.1 kHz into the model
      {96000.0, 48000.0, 0.5},           // microphone at 96 kHz into the model
      {48000.0, 44100.0, 0.91875},       // model into a 44.1 kHz device
      {48000.0, 48000.0 * 1.0005, 1.0},  // a device running 0.05 % fast
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input_rate << " -> " << c.output_rate);
    const double step = c.input_rate / c.output_rate;
    const double omega = 2.0 * std::numbers::pi * 440.0 / c.input_rate;
    SincResampler resampler(c.cutoff);
    long newest = -1;
    double worst = 0.0;
    for (int out = 0; out < 4000; ++out) {
      while (resampler.position() >= 1.0) {
        ++newest;
        resampler.feed(static_cast<float>(std::sin(omega * static_cast<double>(newest))));
      }
      const double instant = static_cast<double>(newest) - 12.0 + resampler.position();
      const double y = resampler.interpolate(step);
      if (newest >= 24) worst = std::max(worst, std::abs(y - std::sin(omega * instant)));
    }
    EXPECT_LT(worst, 2e-3);
  }
}

}  // namespace
}  // namespace vornix_engine::pipeline
