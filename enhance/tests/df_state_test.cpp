/*
 * Tests the DFState analysis and synthesis state together with the free helpers erb_fb,
 * alpha_from_time_constant and apply_erb_gains. make_state builds one configuration: 48000 Hz,
 * 960-sample frames, 480-sample hops, 32 bands and 96 unit-normalised bins. It also calls both
 * normalisation-state initialisers, whose values the feature tests use as the starting point for
 * hand-traced results. Other tests check the window shape, that analysis followed by synthesis
 * returns the input one hop late, and that a wrong slice length throws FatalError.
 */
#include "vornix/enhance/df_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "vornix/base/fatal.hpp"

namespace vornix_enhance {
namespace {

// With these values, freq_bins is 960 / 2 + 1 = 481.
constexpr std::uint64_t kSr = 48000, kFft = 960, kHop = 480, kErb = 32, kDf = 96;

DFState make_state() {
  DFState state(kSr, kFft, kHop, kErb, 2);
  state.init_mean_norm_state();
  state.init_unit_norm_state(kDf);
  return state;
}

TEST(ErbFb, BuiltInLayout) {
  // The 32 widths sum to 481, one band per bin group. The low bands sit at the minimum width of 2,
  // and the widths then grow toward the top band of 67.
  const std::vector<std::uint64_t> expected = {2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,
                                               2,  2,  5,  5,  7,  7,  8,  10, 12, 13, 15,
                                               18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  EXPECT_EQ(erb_fb(48000, 960, 32, 2), expected);
}

TEST(ErbFb, WidthsAlwaysCoverEveryBin) {
  const struct {
    std::uint64_t sr, fft_size, bands, min_width;
  } cases[] = {{48000, 960, 32, 2}, {48000, 960, 24, 1},  {16000, 320, 32, 2},
               {16000, 512, 20, 3}, {44100, 2048, 48, 2}, {8000, 64, 8, 1},
               {48000, 960, 32, 5}, {48000, 1920, 40, 2}};
  for (const auto& c : cases) {
    const auto widths = erb_fb(c.sr, c.fft_size, c.bands, c.min_width);
    ASSERT_EQ(widths.size(), c.bands);
    EXPECT_EQ(std::accumulate(widths.begin(), widths.end(), std::uint64_t{0}), c.fft_size / 2 + 1)
        << c.sr << " " << c.fft_size << " " << c.bands;
    // The loop stops one short, so the last band is exempt from the minimum-width check.
    for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
      EXPECT_GE(widths[i], c.min_width) << "band " << i;
    }
  }
}

TEST(AlphaFromTimeConstant, RoundsToTheFewestDecimalsBelowOne) {
  // The hop lasts 480 / 48000 = 0.01 s, and exp(-0.01 / 1) = 0.99005. One decimal would round this
  // to 1, so two decimals are used, giving 0.99; a zero tau gives 0.
  EXPECT_EQ(alpha_from_time_constant(48000, 480, 1.0f), 0.99f);
  EXPECT_EQ(alpha_from_time_constant(48000, 480, 0.0f), 0.0f);
  // exp(-0.02) = 0.9802, which rounds to 0.98.
  EXPECT_EQ(alpha_from_time_constant(48000, 480, 0.5f), std::round(std::exp(-0.02f) * 1000) / 1000);
  // exp(-1/1000) = 0.9990005: three decimals give 0.999.
  EXPECT_EQ(alpha_from_time_constant(1000, 1, 1.0f), 0.999f);
  // c = 0.99999 rounds to 1 at three and four decimals and is kept at five.
  const float tau = -1.0f / 100000.0f / std::log(0.99999f);
  const float c = std::exp(-1.0f / 100000.0f / tau);
  ASSERT_EQ(std::round(c * 10000.0f) / 10000.0f, 1.0f);
  EXPECT_EQ(alpha_from_time_constant(100000, 1, tau), std::round(c * 100000.0f) / 100000.0f);
  EXPECT_LT(alpha_from_time_constant(100000, 1, tau), 1.0f);
}

TEST(AlphaFromTimeConstant, EndsForFactorsOfOneOrMore) {
  // A negative tau makes the exponent positive, so the factor exceeds one; a huge tau leaves it
  // within float precision of one.
  EXPECT_GE(alpha_from_time_constant(48000, 480, -1.0f), 1.0f);
  EXPECT_EQ(alpha_from_time_constant(48000, 480, 1e30f), 1.0f);
}

TEST(DFState, RefusesAHopLongerThanHalfTheFrame) {
  try {
    // 481 * 2 = 962 exceeds 960, while the 480 case below sits exactly on the bound and is
    // accepted.
    DFState state(48000, 960, 481, 32, 2);
    FAIL() << "no fatal error";
  } catch (const vornix_base::FatalError& error) {
    EXPECT_STREQ(error.what(), "assertion failed: hop_size * 2 <= fft_size");
  }
  EXPECT_NO_THROW(DFState(48000, 960, 480, 32, 2));
}

TEST(DFState, WindowIsPowerComplementaryAndNormIsTheFrameScale) {
  const DFState state = make_state();
  const auto window = state.window();
  ASSERT_EQ(window.size(), kFft);
  // For each first-half index, the squares at i and i + 480 sum to one, and the window is
  // mirror-symmetric.
  for (std::size_t i = 0; i < kFft / 2; ++i) {
    EXPECT_NEAR(window[i] * window[i] + window[i + kFft / 2] * window[i + kFft / 2], 1.0f, 1e-6f)
        << i;
    EXPECT_FLOAT_EQ(window[i], window[kFft - 1 - i]) << i;
  }
  // The half-sample offset keeps the first tap small but nonzero: window[0] = sin(pi/2 * sin²(pi *
  // 0.5 / 960)).
  const double s = std::sin(M_PI / 2 * 0.5 / 480.0);
  EXPECT_FLOAT_EQ(window[0], static_cast<float>(std::sin(M_PI / 2 * s * s)));
  EXPECT_FLOAT_EQ(state.window_norm(), 1.0f / 960.0f);
  EXPECT_EQ(state.freq_bins(), 481u);
  // Both overlap memories hold 960 - 480 = 480 samples.
  EXPECT_EQ(state.analysis_memory().size(), kFft - kHop);
  EXPECT_EQ(state.synthesis_memory().size(), kFft - kHop);
}

TEST(DFState, InitialNormalisationStates) {
  const DFState state = make_state();
  const auto mean = state.mean_norm_state();
  ASSERT_EQ(mean.size(), kErb);
  // The mean state falls linearly from -60 at band 0 to -90 at band 31 in steps of 30 / 31, so
  // band 1 is -60.9677.
  EXPECT_FLOAT_EQ(mean[0], -60.0f);
  EXPECT_NEAR(mean[1], -60.967742f, 1e-5f);
  EXPECT_FLOAT_EQ(mean[31], -90.0f);
  const auto unit = state.unit_norm_state();
  ASSERT_EQ(unit.size(), kDf);
  // The unit state falls strictly from 0.001 at bin 0 to 0.0001 at bin 95.
  EXPECT_FLOAT_EQ(unit[0], 0.001f);
  EXPECT_NEAR(unit[95], 0.0001f, 1e-9f);
  for (std::size_t i = 1; i < unit.size(); ++i) EXPECT_LT(unit[i], unit[i - 1]);
}

TEST(DFState, FeaturesOfAZeroFirstHop) {
  DFState state = make_state();
  std::vector<float> zeros(kHop, 0.0f);
  std::vector<Complex> spectrum(state.freq_bins(), Complex(1.0f, 1.0f));
  // Analysing silence overwrites the preset (1, 1) values with zeros.
  state.analyse_hop(zeros, spectrum);
  for (const Complex& bin : spectrum) ASSERT_EQ(bin, Complex());
  std::vector<float> erb(kErb);
  state.feat_erb(spectrum, erb, 0.99f);
  for (std::size_t i = 0; i < kErb; ++i) {
    // Zero power gives a level of 10·log10(1e-10) = -100 dB, and the state becomes level·0.01 +
    // old·0.99. For band 0 this is -1 - 59.4 = -60.4, so the feature is (-100 + 60.4) / 40 =
    // -0.99.
    const float s = -100.0f * 0.01f + (-60.0f - static_cast<float>(i) * 30.0f / 31.0f) * 0.99f;
    EXPECT_NEAR(erb[i], (-100.0f - s) / 40.0f, 1e-5f) << i;
  }
  std::vector<Complex> unit(kDf, Complex(5.0f, 5.0f));
  state.unit_norm_bins(spectrum, unit, 0.99f);
  for (const Complex& bin : unit) EXPECT_EQ(bin, Complex());
  // With zero magnitude, the state simply decays by alpha: 0.001 becomes 0.00099.
  EXPECT_FLOAT_EQ(state.unit_norm_state()[0], 0.001f * 0.99f);
}

TEST(DFState, FeaturesOfAKnownSpectrum) {
  DFState state = make_state();
  std::vector<Complex> spectrum(state.freq_bins());
  spectrum[0] = Complex(3.0f, 4.0f);  // band 0 holds bins 0 and 1: mean power 25 / 2
  spectrum[2] = Complex(0.0f, 2.0f);  // band 1: mean power 4 / 2
  std::vector<float> erb(kErb);
  state.feat_erb(spectrum, erb, 0.5f);
  // Band 0's mean power of 12.5 is about 10.97 dB.
  const float level0 = 10.0f * std::log10(12.5f + 1e-10f);
  const float state0 = level0 * 0.5f + -60.0f * 0.5f;
  EXPECT_NEAR(erb[0], (level0 - state0) / 40.0f, 1e-5f);
  EXPECT_NEAR(state.mean_norm_state()[0], state0, 1e-4f);
  const float level1 = 10.0f * std::log10(2.0f + 1e-10f);
  const float state1 = level1 * 0.5f + (-60.0f - 30.0f / 31.0f) * 0.5f;
  EXPECT_NEAR(erb[1], (level1 - state1) / 40.0f, 1e-5f);
  std::vector<Complex> unit(kDf);
  state.unit_norm_bins(spectrum, unit, 0.5f);
  // The unit state tracks magnitude, not power: |3+4i| = 5 gives 0.0005 + 2.5 = 2.5005, and each
  // part is divided by its square root.
  const float unit_state0 = 0.001f * 0.5f + 5.0f * 0.5f;
  EXPECT_NEAR(unit[0].real(), 3.0f / std::sqrt(unit_state0), 1e-5f);
  EXPECT_NEAR(unit[0].imag(), 4.0f / std::sqrt(unit_state0), 1e-5f);
}

TEST(DFState, AnalysisThenSynthesisIsTheInputDelayedByOneHop) {
  DFState state = make_state();
  std::mt19937 generator(3);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  const std::size_t hops = 12;
  std::vector<float> input(hops * kHop), output(hops * kHop);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = 0.3f * std::sin(0.01f * static_cast<float>(i)) + noise(generator);
  }
  std::vector<Complex> spectrum(state.freq_bins());
  for (std::size_t hop = 0; hop < hops; ++hop) {
    state.analyse_hop(std::span(input).subspan(hop * kHop, kHop), spectrum);
    state.synthesise_hop(spectrum, std::span(output).subspan(hop * kHop, kHop));
  }
  // The first hop is silent because the synthesis memory starts at zero; after that the output
  // lags the input by exactly 480 samples.
  for (std::size_t i = 0; i < kHop; ++i) ASSERT_NEAR(output[i], 0.0f, 1e-6f) << i;
  for (std::size_t i = kHop; i < output.size(); ++i) {
    ASSERT_NEAR(output[i], input[i - kHop], 1e-5f) << i;
  }
}

TEST(DFState, ImaginaryPartsOfTheEdgeBinsAreIgnored) {
  DFState plain = make_state();
  DFState odd = make_state();
  std::vector<Complex> spectrum(plain.freq_bins());
  // Bins 0 and 480 are the DC and Nyquist bins, whose imaginary parts a real inverse transform
  // cannot use.
  spectrum[0] = Complex(0.5f, 0.0f);
  spectrum[10] = Complex(0.1f, -0.2f);
  spectrum[480] = Complex(0.25f, 0.0f);
  std::vector<Complex> with_imaginary = spectrum;
  with_imaginary[0].imag(3.0f);
  with_imaginary[480].imag(-7.0f);
  std::vector<float> expected(kHop), actual(kHop);
  plain.synthesise_hop(spectrum, expected);
  odd.synthesise_hop(with_imaginary, actual);
  EXPECT_EQ(expected, actual);
  // The caller's spectrum is not touched.
  EXPECT_EQ(with_imaginary[0].imag(), 3.0f);
}

TEST(DFState, WrongLengthsAreFatal) {
  DFState state = make_state();
  std::vector<float> short_hop(kHop - 1), hop(kHop);
  // unit holds 95 entries against the 96 bins unit_norm_bins copies, which triggers the
  // slice-length message.
  std::vector<Complex> spectrum(state.freq_bins()), short_spectrum(kDf - 1), unit(kDf - 1);
  EXPECT_THROW(state.analyse_hop(short_hop, spectrum), vornix_base::FatalError);
  EXPECT_THROW(state.synthesise_hop(spectrum, short_hop), vornix_base::FatalError);
  std::vector<float> erb(kErb);
  EXPECT_THROW(state.feat_erb(short_spectrum, erb, 0.9f), vornix_base::FatalError);
  try {
    state.unit_norm_bins(spectrum, unit, 0.9f);
    FAIL() << "no fatal error";
  } catch (const vornix_base::FatalError& error) {
    EXPECT_STREQ(error.what(), "destination and source slices have different lengths");
  }
}

TEST(ApplyErbGains, EachBandGetsItsGainAndLaterBinsKeepTheirs) {
  // gains has three entries for four widths, so pairing stops after the third band. The fourth
  // band's bins, and the bins beyond all widths, keep their values.
  const std::vector<std::uint64_t> widths = {2, 0, 3, 4};
  std::vector<Complex> spectrum(12, Complex(1.0f, -2.0f));
  const std::vector<float> gains = {0.5f, 9.0f, 2.0f};  // the zero-width band takes no bins
  apply_erb_gains(spectrum, gains, widths);
  const std::vector<Complex> expected = {
      {0.5f, -1.0f}, {0.5f, -1.0f}, {2.0f, -4.0f}, {2.0f, -4.0f}, {2.0f, -4.0f}, {1.0f, -2.0f},
      {1.0f, -2.0f}, {1.0f, -2.0f}, {1.0f, -2.0f}, {1.0f, -2.0f}, {1.0f, -2.0f}, {1.0f, -2.0f}};
  EXPECT_EQ(spectrum, expected);
  // Four bins cannot hold the five that the first three bands cover.
  std::vector<Complex> too_short(4);
  EXPECT_THROW(apply_erb_gains(too_short, gains, widths), vornix_base::FatalError);
}

}  // namespace
}  // namespace vornix_enhance
