#pragma once

// Per-channel spectral state of the enhancer and the band operations around it: the windowed
// STFT of a hop and its overlap-add inverse, the ERB band layout, the two running normalisations
// that turn a spectrum into network features, and per-band gains. Used by one thread at a time
// (the "denoiser" worker); every buffer is made in the constructor, so no operation allocates.
// Wrong lengths are broken invariants and raise the fatal error.

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vornix/enhance/real_fft.hpp"

namespace vornix_enhance {

using Complex = std::complex<float>;

// Widths, in bins, of `nb_bands` ERB bands covering bins 0 .. fft_size/2 from the lowest band up;
// no band is narrower than `min_nb_freqs` and the widths add up to fft_size/2 + 1.
std::vector<std::uint64_t> erb_fb(std::uint64_t sr, std::uint64_t fft_size, std::uint64_t nb_bands,
                                  std::uint64_t min_nb_freqs);

// Smoothing factor of the normalisations for time constant `tau` seconds: exp(-hop/sr/tau) rounded
// to three decimals, or to as many more (up to nine) as keep it below 1.
float alpha_from_time_constant(std::uint64_t sr, std::uint64_t hop_size, float tau);

// Multiplies the bins of each band by the band's gain; bins past the last band given keep theirs.
void apply_erb_gains(std::span<Complex> spectrum, std::span<const float> gains,
                     std::span<const std::uint64_t> widths);

class DFState {
 public:
  // Requires hop_size * 2 <= fft_size.
  DFState(std::uint64_t sr, std::uint64_t fft_size, std::uint64_t hop_size, std::uint64_t nb_erb,
          std::uint64_t min_nb_erb_freqs);
  DFState(DFState&&) noexcept = default;
  DFState& operator=(DFState&&) noexcept = default;

  // Mean state: one value per band, from -60 dB down to -90 dB.
  void init_mean_norm_state();
  // Unit state: nb_df values from 0.001 down to 0.0001.
  void init_unit_norm_state(std::size_t nb_df);

  // hop_size samples in, freq_bins bins out (the last fft_size samples, windowed and scaled).
  void analyse_hop(std::span<const float> input, std::span<Complex> output);
  // freq_bins bins in, hop_size samples out (inverse, windowed, overlap-added).
  void synthesise_hop(std::span<const Complex> input, std::span<float> output);
  // Normalised ERB band levels (dB, running mean removed, divided by 40).
  void feat_erb(std::span<const Complex> spectrum, std::span<float> output, float alpha);
  // The first nb_df bins, each divided by the square root of its running mean magnitude.
  void unit_norm_bins(std::span<const Complex> spectrum, std::span<Complex> output, float alpha);

  std::uint64_t sr() const { return sr_; }
  std::uint64_t hop_size() const { return hop_size_; }
  std::uint64_t fft_size() const { return fft_size_; }
  std::uint64_t freq_bins() const { return freq_bins_; }
  std::span<const float> window() const { return window_; }
  float window_norm() const { return window_norm_; }
  std::span<const std::uint64_t> erb_widths() const { return erb_widths_; }
  std::span<const float> analysis_memory() const { return analysis_memory_; }
  std::span<const float> synthesis_memory() const { return synthesis_memory_; }
  std::span<const float> mean_norm_state() const { return mean_norm_state_; }
  std::span<const float> unit_norm_state() const { return unit_norm_state_; }

 private:
  std::uint64_t sr_;
  std::uint64_t hop_size_;
  std::uint64_t fft_size_;
  std::uint64_t freq_bins_;
  std::vector<float> window_;
  float window_norm_;
  std::vector<std::uint64_t> erb_widths_;
  std::vector<float> analysis_memory_;
  std::vector<float> synthesis_memory_;
  std::shared_ptr<const RealFft> fft_;
  RealFftBuffers forward_scratch_;
  RealFftBuffers inverse_scratch_;
  std::vector<float> mean_norm_state_;
  std::vector<float> unit_norm_state_;
};

}  // namespace vornix_enhance
