#pragma once

// The per-hop filters that act on spectra after the networks have run: the deep filter over the
// queue of noisy spectra, the post filter, and the attenuation-limit mix.

#include <cstddef>
#include <span>

#include "vornix/enhance/df_state.hpp"
#include "vornix/enhance/error.hpp"
#include "vornix/enhance/spectrum_queue.hpp"

namespace vornix_enhance {

// Complex view over f32 (real, imaginary) pairs; `values` holds an even number of floats.
std::span<Complex> as_complex(std::span<float> values);
std::span<const Complex> as_complex(std::span<const float> values);

// Sets bins 0 .. nb_df-1 of every channel of `target` (channels x freq_bins) to the sum over
// k < df_order of queue entry k times coefs[c][f][k]; bins from nb_df up keep their values.
// `coefs` holds [channels, nb_df, df_order] complex values; any other size is an error.
Result<void> apply_deep_filter(const SpectrumQueue& queue, std::span<const Complex> coefs,
                               std::size_t nb_df, std::size_t df_order, std::size_t freq_bins,
                               std::span<Complex> target);

// Sharpens the enhanced bins towards the noisy ones' shape, in whole chunks of 4 bins; a beta of 0
// leaves them unchanged.
void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

// Multiplies every bin by 1 - lim.
void attenuate_enhanced(std::span<Complex> enhanced, float lim);

// enhanced := enhanced + lim * noisy, with `noisy` repeated over enhanced when it is shorter.
void mix_in_noisy(std::span<Complex> enhanced, std::span<const Complex> noisy, float lim);

}  // namespace vornix_enhance
