/*
 * Per-bin spectral operations on interleaved complex spectra: a deep filter that combines several
 * queued spectra with per-bin coefficients, a post-filter that scales bins by their gain, and the
 * two steps of the attenuation limit. Complex products and sums are written out component by
 * component. Spectra hold channels one after another. Sizes that cannot fit end the call through
 * fatal, while a wrong coefficient count comes back as an error.
 */
#include "vornix/enhance/spectral_filters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "vornix/base/fatal.hpp"

namespace vornix_enhance {
namespace {

// The complex product written out: the library's operator* takes a slow path for infinities.
Complex multiply(Complex a, Complex b) {
  return Complex(a.real() * b.real() - a.imag() * b.imag(),
                 a.real() * b.imag() + a.imag() * b.real());
}

}  // namespace

// Pairs of floats are read as (real, imaginary), and an odd trailing float is left out, so 5
// floats give 2 complex values.
std::span<Complex> as_complex(std::span<float> values) {
  return {reinterpret_cast<Complex*>(values.data()), values.size() / 2};
}

std::span<const Complex> as_complex(std::span<const float> values) {
  return {reinterpret_cast<const Complex*>(values.data()), values.size() / 2};
}

// Coefficients are laid out [channel][bin][tap]. Bin f below nb_df becomes the sum over taps k of
// the k-th queued spectrum (0 being the oldest) times coefficient k. One channel with nb_df 96 and
// df_order 5 takes 480 complex coefficients.
Result<void> apply_deep_filter(const SpectrumQueue& queue, std::span<const Complex> coefs,
                               std::size_t nb_df, std::size_t df_order, std::size_t freq_bins,
                               std::span<Complex> target) {
  if (queue.size() == 0) vornix_base::fatal("deep filter over an empty spectrum queue");
  const std::size_t channels = queue.channels();
  if (target.size() != channels * freq_bins || queue.freq_bins() != freq_bins ||
      nb_df > freq_bins) {
    vornix_base::fatal("deep filter spectra do not match the queue");
  }
  if (coefs.size() != channels * nb_df * df_order) {
    return fail(fmt::format("deep-filter coefficients hold {} complex values, not [{}, {}, {}]",
                            coefs.size(), channels, nb_df, df_order));
  }
  for (std::size_t c = 0; c < channels; ++c) {
    // Only the first nb_df bins of each channel are cleared and filtered; bins from nb_df up keep
    // whatever target already held.
    std::fill_n(target.begin() + static_cast<std::ptrdiff_t>(c * freq_bins), nb_df, Complex());
  }
  // A queue shorter than df_order uses only its entries: 3 queued spectra with order 5 use taps 0
  // to 2 and leave the other coefficients unused.
  const std::size_t taps = std::min(df_order, queue.size());
  for (std::size_t k = 0; k < taps; ++k) {
    std::span<const Complex> spectrum = queue.at(k);
    for (std::size_t c = 0; c < channels; ++c) {
      const Complex* x = spectrum.data() + c * freq_bins;
      const Complex* w = coefs.data() + c * nb_df * df_order;
      Complex* out = target.data() + c * freq_bins;
      for (std::size_t f = 0; f < nb_df; ++f) {
        const Complex product = multiply(x[f], w[f * df_order + k]);
        out[f] = Complex(out[f].real() + product.real(), out[f].imag() + product.imag());
      }
    }
  }
  return {};
}

// Scales each bin by (1 + beta) / (1 + beta / sin²(g·π/2)), where g is the enhanced-to-noisy
// magnitude ratio clamped to [1e-12, 1]. With beta 0 the factor is 1, and with g 1 it is 1 for any
// beta. g 0.5 with beta 0.5 gives 1.5 / (1 + 0.5·2) = 0.75.
void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
  constexpr float kHalfPi = 3.1415927f * 0.5f;
  // Only the largest multiple of four within the shorter span is treated: with 481 bins, bins 0 to
  // 479 are scaled and bin 480 is left as it is.
  const std::size_t treated = std::min(noisy.size(), enhanced.size()) / 4 * 4;
  for (std::size_t i = 0; i < treated; ++i) {
    const float enhanced_magnitude = std::hypot(enhanced[i].real(), enhanced[i].imag());
    const float noisy_magnitude = std::hypot(noisy[i].real(), noisy[i].imag());
    // The 1e-12 keeps a silent noisy bin from dividing by zero.
    float g = enhanced_magnitude / (noisy_magnitude + 1e-12f);
    g = std::fmax(std::fmin(g, 1.0f), 1e-12f);
    if (std::isnan(g)) g = 1.0f;
    const float g_sin = g * std::sin(g * kHalfPi);
    const float ratio = g / g_sin;
    const float factor = (1.0f + beta) * g / (1.0f + beta * ratio * ratio) / g;
    enhanced[i] = Complex(enhanced[i].real() * factor, enhanced[i].imag() * factor);
  }
}

// First half of the attenuation limit: the enhanced spectrum is scaled by 1 - lim, so lim 1 clears
// it.
void attenuate_enhanced(std::span<Complex> enhanced, float lim) {
  const float keep = 1.0f - lim;
  for (Complex& value : enhanced) value = Complex(value.real() * keep, value.imag() * keep);
}

// Second half: adds lim times the noisy reference, giving (1 - lim)·enhanced + lim·noisy overall.
// The reference repeats across the enhanced span, so 481 bins fill each channel of a 2 × 481
// spectrum, and the enhanced span must be a whole multiple of it.
void mix_in_noisy(std::span<Complex> enhanced, std::span<const Complex> noisy, float lim) {
  if (noisy.empty() || enhanced.size() % noisy.size() != 0) {
    vornix_base::fatal("noisy reference does not broadcast to the enhanced spectrum");
  }
  const Complex factor(lim, 0.0f);
  for (std::size_t i = 0; i < enhanced.size(); ++i) {
    const Complex product = multiply(factor, noisy[i % noisy.size()]);
    enhanced[i] = Complex(enhanced[i].real() + product.real(), enhanced[i].imag() + product.imag());
  }
}

}  // namespace vornix_enhance
