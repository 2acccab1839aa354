/*
 * Unit tests for the spectrum queue and the spectral filters. They cover the queue's fixed length
 * and oldest-first order as spectra rotate in, the deep filter's weighted sum over queued spectra,
 * the post filter's gain curve, and the attenuation and noisy-mix steps. Each queue is filled with
 * push_zeros before spectra rotate in. Filter outputs are checked against values computed here in
 * double precision or worked by hand.
 */
#include "vornix/enhance/spectral_filters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vornix/base/fatal.hpp"
#include "vornix/enhance/spectrum_queue.hpp"

namespace vornix_enhance {
namespace {

std::vector<Complex> filled(std::size_t count, Complex value) {
  // Class template argument deduction makes this a std::vector<Complex> of count copies of value.
  return std::vector(count, value);
}

TEST(SpectrumQueue, KeepsItsLengthAndOrderAsHopsRotateIn) {
  // Capacity 7, one channel, 3 bins; it is filled to capacity with zeros before any hop rotates
  // in.
  SpectrumQueue queue(7, 1, 3);
  for (int i = 0; i < 7; ++i) queue.push_zeros();
  for (int hop = 1; hop <= 10; ++hop) {
    queue.rotate_in(filled(3, Complex(static_cast<float>(hop), 0.0f)));
    ASSERT_EQ(queue.size(), 7u);
    // Entry i is (6 - i) hops old; entries from before the first hop are zeros.
    for (std::size_t i = 0; i < 7; ++i) {
      // Index 0 is the oldest. For example, at hop 3 entry 4 is 2 hops old and holds 1, while
      // entry 3 would be 0 and so holds zero.
      const int age = 6 - static_cast<int>(i);
      const float expected = hop - age >= 1 ? static_cast<float>(hop - age) : 0.0f;
      ASSERT_EQ(queue.at(i)[2], Complex(expected, 0.0f)) << "hop " << hop << " entry " << i;
    }
  }
  // Index 7 is one past the end, and a push onto a full queue is refused; both raise FatalError.
  EXPECT_THROW((void)queue.at(7), vornix_base::FatalError);
  EXPECT_THROW(queue.push_zeros(), vornix_base::FatalError);
}

TEST(DeepFilter, SumsTheQueuedSpectraWeightedByTheirCoefficients) {
  // Two channels, 4 bins, nb_df 2, df_order 3; the queue holds 3 spectra.
  const std::size_t channels = 2, bins = 4, nb_df = 2, order = 3;
  SpectrumQueue queue(3, channels, bins);
  for (int k = 0; k < 3; ++k) queue.push_zeros();
  for (int k = 0; k < 3; ++k) {
    std::vector<Complex> spectrum(channels * bins);
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t f = 0; f < bins; ++f) {
        // Spectrum k holds k+1 in every real part, which tells the queue entries apart; the
        // imaginary part f+c tells bins and channels apart.
        spectrum[c * bins + f] = Complex(static_cast<float>(k + 1), static_cast<float>(f + c));
      }
    }
    queue.rotate_in(spectrum);
  }
  std::vector<Complex> coefs(channels * nb_df * order);
  for (std::size_t i = 0; i < coefs.size(); ++i) {
    // Each coefficient is distinct, so a wrong index into the layout used by the reference sum
    // below shows up as a mismatch.
    coefs[i] = Complex(0.1f * static_cast<float>(i), -0.05f * static_cast<float>(i));
  }
  // Prefilled with 9+9i, so bins at or above nb_df can be seen to stay untouched.
  std::vector<Complex> target = filled(channels * bins, Complex(9.0f, 9.0f));
  ASSERT_TRUE(apply_deep_filter(queue, coefs, nb_df, order, bins, target).has_value());
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t f = 0; f < bins; ++f) {
      if (f >= nb_df) {
        EXPECT_EQ(target[c * bins + f], Complex(9.0f, 9.0f)) << c << " " << f;
        continue;
      }
      std::complex<double> sum;
      // Tap k weights queue entry k, counting from the oldest.
      for (std::size_t k = 0; k < order; ++k) {
        const std::complex<double> x(static_cast<double>(k + 1), static_cast<double>(f + c));
        const Complex w = coefs[(c * nb_df + f) * order + k];
        sum += x * std::complex<double>(w.real(), w.imag());
      }
      EXPECT_NEAR(target[c * bins + f].real(), sum.real(), 1e-5) << c << " " << f;
      EXPECT_NEAR(target[c * bins + f].imag(), sum.imag(), 1e-5) << c << " " << f;
    }
  }
  // A coefficient vector one entry short makes the call report failure.
  std::vector<Complex> wrong(coefs.size() - 1);
  EXPECT_FALSE(apply_deep_filter(queue, wrong, nb_df, order, bins, target).has_value());
}

TEST(DeepFilter, UsesOnlyTheOldestDfOrderSpectra) {
  SpectrumQueue queue(3, 1, 2);
  for (int k = 0; k < 3; ++k) queue.push_zeros();
  // The queue ends as 1, 10, 100, oldest first. With df_order 2 and unit coefficients, bin 0
  // becomes 1 + 10 = 11, so the newest spectrum is left out.
  for (float value : {1.0f, 10.0f, 100.0f}) queue.rotate_in(filled(2, Complex(value, 0.0f)));
  const std::vector<Complex> coefs = filled(2, Complex(1.0f, 0.0f));  // nb_df 1, df_order 2
  std::vector<Complex> target(2);
  ASSERT_TRUE(apply_deep_filter(queue, coefs, 1, 2, 2, target).has_value());
  EXPECT_EQ(target[0], Complex(11.0f, 0.0f));
}

TEST(PostFilter, FactorFollowsTheGainCurve) {
  const float beta = 0.02f;
  // Chunks of four: the ninth value lies outside the last whole chunk and is left alone.
  const std::vector<Complex> noisy = filled(9, Complex(3.0f, 4.0f));
  const float ratios[] = {0.0f, 0.1f, 0.5f, 0.9f, 1.0f, 2.0f, 0.25f, 0.75f, 0.3f};
  std::vector<Complex> enhanced;
  for (float ratio : ratios) enhanced.emplace_back(3.0f * ratio, 4.0f * ratio);
  const std::vector<Complex> before = enhanced;
  post_filter(noisy, enhanced, beta);
  for (std::size_t i = 0; i < 8; ++i) {
    // Here g equals the ratio, because enhanced is the noisy 3+4i scaled by it; g is clamped to
    // [1e-12, 1]. For g = 0.5, g_sin ≈ 0.354, (g/g_sin)^2 = 2 and factor = 1.02/1.04 ≈ 0.981.
    const double g = std::clamp(static_cast<double>(ratios[i]), 1e-12, 1.0);
    const double g_sin = g * std::sin(g * M_PI / 2);
    const double factor = (1 + beta) / (1 + beta * (g / g_sin) * (g / g_sin));
    EXPECT_NEAR(enhanced[i].real(), before[i].real() * factor, 1e-5) << i;
    EXPECT_NEAR(enhanced[i].imag(), before[i].imag() * factor, 1e-5) << i;
  }
  EXPECT_EQ(enhanced[8], before[8]);
  // g of 1 (enhanced at least as loud as noisy) leaves the bin unchanged.
  EXPECT_EQ(enhanced[4], before[4]);
  // A ratio of 2 clamps to a g of 1, so a louder enhanced bin is also unchanged.
  EXPECT_EQ(enhanced[5], before[5]);
}

TEST(PostFilter, BetaZeroChangesNothing) {
  const std::vector<Complex> noisy = filled(8, Complex(1.0f, -1.0f));
  std::vector<Complex> enhanced;
  for (int i = 0; i < 8; ++i) enhanced.emplace_back(0.1f * static_cast<float>(i), 0.05f);
  const std::vector<Complex> before = enhanced;
  // With beta 0 the factor is (1+0)/(1+0) = 1 for every g.
  post_filter(noisy, enhanced, 0.0f);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(enhanced[i].real(), before[i].real(), 1e-7f);
    EXPECT_NEAR(enhanced[i].imag(), before[i].imag(), 1e-7f);
  }
}

TEST(AttenuationMix, HalfLimitGivesTheMeanOfEnhancedAndNoisy) {
  const std::vector<Complex> noisy = {{1.0f, 2.0f}, {-4.0f, 0.5f}, {0.0f, 0.0f}};
  std::vector<Complex> enhanced = {{3.0f, 0.0f}, {0.0f, -0.5f}, {2.0f, 2.0f}};
  const std::vector<Complex> before = enhanced;
  // Attenuation scales by one minus the limit, so 0.75 turns 2-4i into 0.5-1i below; with a limit
  // of 0.5 the two calls together give the mean.
  attenuate_enhanced(enhanced, 0.5f);
  mix_in_noisy(enhanced, noisy, 0.5f);
  for (std::size_t i = 0; i < noisy.size(); ++i) {
    EXPECT_FLOAT_EQ(enhanced[i].real(), (before[i].real() + noisy[i].real()) / 2) << i;
    EXPECT_FLOAT_EQ(enhanced[i].imag(), (before[i].imag() + noisy[i].imag()) / 2) << i;
  }
  std::vector<Complex> scaled = {{2.0f, -4.0f}};
  attenuate_enhanced(scaled, 0.75f);
  EXPECT_EQ(scaled[0], Complex(0.5f, -1.0f));
}

}  // namespace
}  // namespace vornix_enhance
