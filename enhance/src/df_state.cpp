/*
 * Provides the per-channel short-time Fourier front end and feature normalisation for the
 * enhancer. erb_fb divides the frequency bins into ERB bands. DFState keeps a window, an FFT plan
 * and overlap memories, so analyse_hop turns each hop of samples into freq_bins complex bins and
 * synthesise_hop turns bins back into a hop by overlap-add. feat_erb and unit_norm_bins compute
 * log band energies and normalised low bins, each keeping an exponentially smoothed state per band
 * or bin, seeded by init_mean_norm_state and init_unit_norm_state. apply_erb_gains scales bins
 * band by band using the same widths.
 */
#include "vornix/enhance/df_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vornix/base/fatal.hpp"

namespace vornix_enhance {
namespace {

using vornix_base::fatal;

// 24.7 * 9.265 in single precision.
constexpr float kErbFrequencyScale = 24.7f * 9.265f;

// ERB-rate scale erb(f) = 9.265 * ln(1 + f / 228.8455); erb_to_freq is its inverse.
float freq_to_erb(float hz) {
  return 9.265f * std::log(1.0f + hz / kErbFrequencyScale);
}
float erb_to_freq(float erb) {
  return (std::exp(erb / 9.265f) - 1.0f) * kErbFrequencyScale;
}

// Float to unsigned as a saturating cast: negative and not-a-number give 0.
std::uint64_t to_unsigned(float value) {
  // One test catches both negatives and NaN; values of 2^64 and above saturate.
  if (!(value > 0.0f)) return 0;
  if (value >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

void require_length(std::size_t actual, std::size_t expected, const char* what) {
  if (actual != expected) {
    fatal(fmt::format("{} holds {} values where {} are needed", what, actual, expected));
  }
}

void require_at_least(std::size_t actual, std::size_t needed, const char* what) {
  if (actual < needed) {
    fatal(fmt::format("{} holds {} values where {} are needed", what, actual, needed));
  }
}

std::uint64_t checked_fft_size(std::uint64_t fft_size, std::uint64_t hop_size) {
  // Each frame must hold at least two hops, e.g. a hop of 480 needs fft_size of 960 or more.
  if (hop_size * 2 > fft_size) fatal("assertion failed: hop_size * 2 <= fft_size");
  return fft_size;
}

// Gives w[i] = sin(pi/2 * sin^2(pi * (i + 0.5) / N)), the Vorbis window, symmetric about the frame
// centre.
std::vector<float> make_window(std::uint64_t fft_size) {
  std::vector<float> window(fft_size);
  const double half = static_cast<double>(fft_size / 2);
  const double quarter_turn = std::numbers::pi / 2.0;
  for (std::uint64_t i = 0; i < fft_size; ++i) {
    const double s = std::sin(quarter_turn * (static_cast<double>(i) + 0.5) / half);
    window[i] = static_cast<float>(std::sin(quarter_turn * s * s));
  }
  return window;
}

}  // namespace

// Band edges are evenly spaced on the ERB scale up to Nyquist and rounded to bins; a band narrower
// than min_nb_freqs is widened, and the excess is taken from the next band through carry.
std::vector<std::uint64_t> erb_fb(std::uint64_t sr, std::uint64_t fft_size, std::uint64_t nb_bands,
                                  std::uint64_t min_nb_freqs) {
  const std::uint64_t nyquist = sr / 2;
  const float bin_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  const float step = freq_to_erb(static_cast<float>(nyquist)) / static_cast<float>(nb_bands);
  const auto min_width = static_cast<std::int32_t>(min_nb_freqs);
  std::vector<std::uint64_t> widths;
  widths.reserve(nb_bands);
  std::int32_t prev = 0;
  std::int32_t carry = 0;
  for (std::uint64_t i = 1; i <= nb_bands; ++i) {
    const float edge_hz = erb_to_freq(static_cast<float>(i) * step);
    const auto edge = static_cast<std::int32_t>(to_unsigned(std::round(edge_hz / bin_width)));
    // E.g. with a minimum of 2 and edges at bins 1 and 3: band 1 is 1 - 0 - 0 = 1, widened to 2
    // with carry 1; band 2 is 3 - 1 - 1 = 1, widened again with carry 1.
    std::int32_t width = edge - prev - carry;
    if (width < min_width) {
      carry = min_width - width;
      width = min_width;
    } else {
      carry = 0;
    }
    widths.push_back(static_cast<std::uint64_t>(width));
    prev = edge;
  }
  if (widths.empty()) return widths;
  // E.g. a total of 483 against 481 bins takes 2 from the last band, and a total of 479 wraps
  // around to add 2.
  widths.back() += 1;  // the Nyquist bin
  std::uint64_t total = 0;
  for (std::uint64_t width : widths) total += width;
  const std::uint64_t freq_bins = fft_size / 2 + 1;
  // Unsigned wrap-around makes one expression serve both a surplus and a shortfall.
  widths.back() -= total - freq_bins;
  return widths;
}

// E.g. hop 480, sr 48000 and tau 1 give c = exp(-0.01) ≈ 0.99005, which rounds to 0.990 at 3
// decimals; that is below 1, so the loop stops at once.
float alpha_from_time_constant(std::uint64_t sr, std::uint64_t hop_size, float tau) {
  const float c = std::exp(-static_cast<float>(hop_size) / static_cast<float>(sr) / tau);
  // c below 1 is done by 7 decimals; c of 1 or more never drops below 1, so the search stops at
  // the largest power of ten that an i32 holds.
  float rounded = c;
  std::int32_t power = 100;
  for (int decimals = 3; decimals <= 9; ++decimals) {
    power *= 10;
    const float scale = static_cast<float>(power);
    rounded = std::round(c * scale) / scale;
    // Returns the value at the fewest decimals, from 3 up, at which rounding stays below 1.
    if (rounded < 1.0f || std::isnan(rounded)) break;
  }
  return rounded;
}

void apply_erb_gains(std::span<Complex> spectrum, std::span<const float> gains,
                     std::span<const std::uint64_t> widths) {
  // Gains beyond the bands, or bands beyond the gains, are ignored; a zero-width band uses up its
  // gain but no bins.
  const std::size_t bands = std::min(widths.size(), gains.size());
  std::size_t bin = 0;
  for (std::size_t band = 0; band < bands; ++band) {
    const std::uint64_t width = widths[band];
    if (width == 0) continue;
    require_at_least(spectrum.size(), bin + width, "spectrum");
    const float gain = gains[band];
    for (std::uint64_t k = 0; k < width; ++k, ++bin) {
      // Real and imaginary parts get the same real gain, so only the magnitude changes.
      spectrum[bin] = Complex(spectrum[bin].real() * gain, spectrum[bin].imag() * gain);
    }
  }
}

// window_norm_ is 2 * hop / fft^2, e.g. fft 960 and hop 480 give 960 / 921600 = 1/960.
DFState::DFState(std::uint64_t sr, std::uint64_t fft_size, std::uint64_t hop_size,
                 std::uint64_t nb_erb, std::uint64_t min_nb_erb_freqs)
    : sr_(sr),
      hop_size_(hop_size),
      fft_size_(checked_fft_size(fft_size, hop_size)),
      freq_bins_(fft_size / 2 + 1),
      window_norm_(0.0f),
      forward_scratch_(fft_size),
      inverse_scratch_(fft_size) {
  fft_ = std::make_shared<const RealFft>(fft_size);
  // Both memories hold the fft - hop samples carried between hops, and start at zero.
  analysis_memory_.assign(fft_size - hop_size, 0.0f);
  synthesis_memory_.assign(fft_size - hop_size, 0.0f);
  erb_widths_ = erb_fb(sr, fft_size, nb_erb, min_nb_erb_freqs);
  window_ = make_window(fft_size);
  const auto frame_energy = static_cast<float>(fft_size * fft_size);
  window_norm_ = 1.0f / (frame_energy / static_cast<float>(2 * hop_size));
}

void DFState::init_mean_norm_state() {
  const std::size_t n = erb_widths_.size();
  mean_norm_state_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Seeds the band states linearly from -60 dB at band 0 to -90 dB at the last, e.g. 32 bands
    // step by 30/31 ≈ 0.968 dB.
    mean_norm_state_[i] = -60.0f - static_cast<float>(i) * (30.0f / static_cast<float>(n - 1));
  }
}

void DFState::init_unit_norm_state(std::size_t nb_df) {
  const float span = 0.001f - 0.0001f;
  unit_norm_state_.resize(nb_df);
  for (std::size_t i = 0; i < nb_df; ++i) {
    // Seeds the bin states linearly from 0.001 at bin 0 down to 0.0001 at the last.
    unit_norm_state_[i] = 0.001f - static_cast<float>(i) * (span / static_cast<float>(nb_df - 1));
  }
}

void DFState::analyse_hop(std::span<const float> input, std::span<Complex> output) {
  require_length(input.size(), hop_size_, "analysis input");
  require_length(output.size(), freq_bins_, "analysis output");
  const std::size_t split = fft_size_ - hop_size_;
  std::span<float> frame = forward_scratch_.real();
  // The frame is the windowed memory of earlier samples followed by the windowed new hop.
  for (std::size_t i = 0; i < split; ++i) frame[i] = analysis_memory_[i] * window_[i];
  for (std::size_t j = 0; j < hop_size_; ++j) frame[split + j] = input[j] * window_[split + j];
  // When the memory is exactly one hop long, the copy below replaces all of it, so no shift is
  // needed.
  if (split > hop_size_) {
    std::rotate(analysis_memory_.begin(), analysis_memory_.begin() + hop_size_,
                analysis_memory_.end());
  }
  std::copy(input.begin(), input.end(), analysis_memory_.end() - hop_size_);
  fft_->forward(forward_scratch_);
  std::span<const Complex> bins = forward_scratch_.bins();
  for (std::size_t k = 0; k < freq_bins_; ++k) {
    // Scales every bin by window_norm_.
    output[k] = Complex(bins[k].real() * window_norm_, bins[k].imag() * window_norm_);
  }
}

void DFState::synthesise_hop(std::span<const Complex> input, std::span<float> output) {
  require_length(input.size(), freq_bins_, "synthesis input");
  require_length(output.size(), hop_size_, "synthesis output");
  std::copy(input.begin(), input.end(), inverse_scratch_.bins().begin());
  fft_->inverse(inverse_scratch_);
  std::span<float> x = inverse_scratch_.real();
  for (std::size_t i = 0; i < fft_size_; ++i) x[i] *= window_[i];
  // Overlap-add: the first hop of the windowed frame plus the memory head is the finished output
  // hop.
  for (std::size_t i = 0; i < hop_size_; ++i) output[i] = x[i] + synthesis_memory_[i];
  const std::size_t memory = synthesis_memory_.size();
  const std::size_t split = memory - hop_size_;
  // With fft = 2 * hop the memory is one hop, split is 0, and the memory simply becomes the
  // frame's last hop.
  if (split > 0) {
    std::rotate(synthesis_memory_.begin(), synthesis_memory_.begin() + hop_size_,
                synthesis_memory_.end());
    // After the shift, the frame's middle samples are added onto the accumulated tails of earlier
    // frames.
    for (std::size_t i = 0; i < split; ++i) synthesis_memory_[i] += x[hop_size_ + i];
  }
  std::copy(x.end() - hop_size_, x.end(), synthesis_memory_.end() - hop_size_);
}

// Each band takes the mean power of its bins, converts it to dB, subtracts the smoothed band mean
// and divides by 40, e.g. state -60, x -50 and alpha 0.99 give a state of -59.9 and an output of
// 9.9 / 40 = 0.2475.
void DFState::feat_erb(std::span<const Complex> spectrum, std::span<float> output, float alpha) {
  std::fill(output.begin(), output.end(), 0.0f);
  const std::size_t bands = std::min(output.size(), erb_widths_.size());
  std::size_t bin = 0;
  for (std::size_t band = 0; band < bands; ++band) {
    const std::uint64_t width = erb_widths_[band];
    if (width == 0) continue;
    require_at_least(spectrum.size(), bin + width, "spectrum");
    const float reciprocal = 1.0f / static_cast<float>(width);
    for (std::uint64_t k = 0; k < width; ++k, ++bin) {
      const float re = spectrum[bin].real();
      const float im = spectrum[bin].imag();
      output[band] += (re * re + im * im) * reciprocal;
    }
  }
  // The 1e-10 floor gives -100 dB for an empty band instead of minus infinity.
  for (float& value : output) value = 10.0f * std::log10(value + 1e-10f);
  const std::size_t normalised = std::min(mean_norm_state_.size(), output.size());
  for (std::size_t i = 0; i < normalised; ++i) {
    const float x = output[i];
    float& state = mean_norm_state_[i];
    state = x * (1.0f - alpha) + state * alpha;
    output[i] = (x - state) / 40.0f;
  }
}

void DFState::unit_norm_bins(std::span<const Complex> spectrum, std::span<Complex> output,
                             float alpha) {
  const std::size_t nb_df = unit_norm_state_.size();
  // The output must hold exactly as many bins as the state was seeded with.
  if (output.size() != nb_df) fatal("destination and source slices have different lengths");
  require_at_least(spectrum.size(), nb_df, "spectrum");
  std::copy_n(spectrum.begin(), nb_df, output.begin());
  for (std::size_t i = 0; i < nb_df; ++i) {
    const float magnitude = std::hypot(output[i].real(), output[i].imag());
    float& state = unit_norm_state_[i];
    // E.g. state 0.001, magnitude 0.01 and alpha 0.99 give 0.00099 + 0.0001 = 0.00109, and each
    // bin is divided by sqrt(0.00109) ≈ 0.033.
    state = state * alpha + magnitude * (1.0f - alpha);
    const float root = std::sqrt(state);
    output[i] = Complex(output[i].real() / root, output[i].imag() / root);
  }
}

}  // namespace vornix_enhance
