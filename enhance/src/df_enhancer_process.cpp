/*
 * Runs each block of audio through the three streaming networks and turns the result back into
 * audio. process reads the block as rows of hop_size_ samples, one row per channel, and tracks
 * silence. It analyses each row into spec_work_ and pushes that spectrum into the gain and noisy
 * queues. It then calls process_raw, which builds the encoder features, runs the encoder, and runs
 * each decoder only when the encoder's lsnr falls in that decoder's range. Finally it applies the
 * gains and deep filter, optionally post-filters and limits attenuation against a noisy reference,
 * and synthesises each row. spec_work_ holds the analysed spectrum until both queues have taken
 * it, then holds the enhanced one.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "df_enhancer_networks.hpp"
#include "vornix/base/fatal.hpp"
#include "vornix/base/log.hpp"
#include "vornix/enhance/df_enhancer.hpp"
#include "vornix/enhance/spectral_filters.hpp"

namespace vornix_enhance {
namespace {

namespace log = vornix_base::log;
namespace infer = vornix_infer;
constexpr std::string_view kLogTarget = "vornix_enhance::df_enhancer";

// Mean square below this counts as silence.
constexpr float kSilenceMeanSquare = 1e-7f;
// Silent hops in a row after which hops are skipped outright.
constexpr std::uint64_t kSilentHopsBeforeSkipping = 5;
// Lsnr returned for a block skipped as silence.
constexpr float kSkippedHopLsnr = -15.0f;
// Lsnr returned when an attenuation limit of exactly 1 passes the input through unchanged.
constexpr float kPassThroughLsnr = 35.0f;

// Product of the dimensions; an empty shape gives 1, as for a scalar.
std::size_t element_count(std::span<const std::int64_t> shape) {
  std::size_t count = 1;
  for (std::int64_t length : shape) count *= static_cast<std::size_t>(length);
  return count;
}

// Copies a network output into the next network's input of the same size.
Result<void> feed(const infer::State& from, std::size_t output, infer::State& to,
                  std::size_t input) {
  std::span<const float> source = from.output(output);
  std::span<float> target = to.input(input);
  // The sizes must match exactly, so a shape change in either network gives an error instead of a
  // partial copy.
  if (source.size() != target.size()) {
    return fail(fmt::format("network output {} holds {} values where the next input takes {}",
                            output, source.size(), target.size()));
  }
  std::copy(source.begin(), source.end(), target.begin());
  return {};
}

// Channel c is the c-th run of freq_bins complex values, e.g. with 481 bins channel 1 covers
// complex indices 481 to 961.
std::span<Complex> channel_row(std::span<float> spectrum, std::size_t channel,
                               std::size_t freq_bins) {
  return as_complex(spectrum).subspan(channel * freq_bins, freq_bins);
}

}  // namespace

// Returns newest_room - lookahead_ - 1, e.g. df_order_ 5 and lookahead_ 2 give 5 - 2 - 1 = 2; a
// lookahead_ of newest_room or more would underflow, so it is fatal instead.
std::size_t DfEnhancer::noisy_reference_index() const {
  const std::uint64_t newest_room = std::max(df_order_, lookahead_);
  if (lookahead_ + 1 > newest_room) {
    vornix_base::fatal(fmt::format("lookahead {} leaves no noisy reference in a queue of {}",
                                   lookahead_, newest_room));
  }
  return newest_room - lookahead_ - 1;
}

Result<float> DfEnhancer::process(std::span<const float> input, std::span<float> output) {
  // A mismatched, empty or ragged block is a caller error and ends the program rather than
  // returning an error.
  if (input.size() != output.size() || input.size() % hop_size_ != 0 || input.empty()) {
    vornix_base::fatal(fmt::format("blocks of {} and {} samples are not rows of {}", input.size(),
                                   output.size(), hop_size_));
  }
  const std::size_t rows = input.size() / hop_size_;

  float peak = 0.0f;
  float energy = 0.0f;
  for (std::size_t row = 0; row < rows; ++row) {
    float row_energy = 0.0f;
    for (float x : input.subspan(row * hop_size_, hop_size_)) {
      // NaN samples are left out of the peak but still enter the energy, so a NaN makes
      // mean_square NaN, the comparison below fails and the silence count resets.
      if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
      row_energy += x * x;
    }
    energy += row_energy;
  }
  const float mean_square = energy / static_cast<float>(input.size());
  // Silence is judged over the whole block, e.g. one 480-sample row is silent below a summed
  // energy of 480 * 1e-7 = 4.8e-5.
  silent_hops_ = mean_square < kSilenceMeanSquare ? silent_hops_ + 1 : 0;
  // The sixth silent block in a row is the first one skipped; it returns before analysis, so no
  // channel state or queue advances.
  if (silent_hops_ > kSilentHopsBeforeSkipping) {
    std::fill(output.begin(), output.end(), 0.0f);
    return kSkippedHopLsnr;
  }
  if (peak > 0.9999f) log::warn(kLogTarget, "Possible clipping detected ({:.3f}).", peak);

  // Input row c belongs to channel c; only as many channels are analysed as there are rows,
  // channels and channel states.
  const std::size_t analysed = std::min({rows, channels_, channel_states_.size()});
  for (std::size_t c = 0; c < analysed; ++c) {
    channel_states_[c].analyse_hop(input.subspan(c * hop_size_, hop_size_),
                                   channel_row(spec_work_, c, freq_bins_));
  }
  // gain_queue_ supplies the spectrum the gains are applied to, and noisy_queue_ supplies the
  // history for the deep filter and the noisy reference.
  gain_queue_.rotate_in(as_complex(std::span<const float>(spec_work_)));
  noisy_queue_.rotate_in(as_complex(std::span<const float>(spec_work_)));

  // An attenuation limit of 1 skips the networks, but the analysis above has already run, so the
  // STFT memories and queues stay current.
  if (attenuation_limit_ == 1.0f) {
    std::copy(input.begin(), input.end(), output.begin());
    return kPassThroughLsnr;
  }

  auto raw = process_raw();
  if (!raw) return std::unexpected(std::move(raw.error()));

  // The gain target is entry df_order_ - 1, so df_order_ must lie between 1 and the queue size.
  if (df_order_ == 0 || df_order_ > gain_queue_.size()) {
    vornix_base::fatal("df_order leaves no gain target in the queue");
  }
  std::span<Complex> target = gain_queue_.at(df_order_ - 1);
  if (raw->gains) {
    apply_gains(*raw->gains, target, rows);
    // Any gains, including the zero gains for an lsnr below the range, reset the silence count.
    silent_hops_ = 0;
  } else {
    // Gains are absent only when lsnr is above the ERB range; that block still counts as silent.
    ++silent_hops_;
  }
  // The enhanced spectrum is built in spec_work_, which both queues have already taken.
  std::span<Complex> enhanced = as_complex(std::span<float>(spec_work_));
  std::copy(target.begin(), target.end(), enhanced.begin());

  // Coefficients exist only when stage 2 ran; the deep filter then works from the noisy queue into
  // enhanced.
  if (raw->coefs) {
    auto filtered = apply_deep_filter(noisy_queue_, as_complex(*raw->coefs), nb_df_, df_order_,
                                      freq_bins_, enhanced);
    if (!filtered) return std::unexpected(std::move(filtered.error()));
  }

  std::span<const Complex> noisy = noisy_queue_.at(noisy_reference_index());
  const float lsnr = raw->lsnr;
  // Uses the same lsnr window as stage 1; the negated comparisons let a NaN lsnr through.
  if (post_filter_enabled_ && !(lsnr < min_lsnr_db_) && !(lsnr > max_lsnr_erb_db_)) {
    post_filter(noisy, enhanced, post_filter_beta_);
  }
  // The limit of exactly 1 already returned above, so here the limit scales enhanced and sets how
  // much noisy is mixed back.
  if (attenuation_limit_) {
    attenuate_enhanced(enhanced, *attenuation_limit_);
    mix_in_noisy(enhanced, noisy, *attenuation_limit_);
  }

  // Row c of output gets channel c; rows beyond the channels or channel states keep whatever the
  // caller passed in.
  const std::size_t synthesised = std::min(channel_states_.size(), rows);
  for (std::size_t c = 0; c < synthesised && c < channels_; ++c) {
    channel_states_[c].synthesise_hop(enhanced.subspan(c * freq_bins_, freq_bins_),
                                      output.subspan(c * hop_size_, hop_size_));
  }
  return lsnr;
}

// Scales each channel's run of target band by band, using the ERB widths of the first channel
// state for all channels.
void DfEnhancer::apply_gains(const GainsView& gains, std::span<Complex> target, std::size_t rows) {
  if (channel_states_.empty()) vornix_base::fatal("no channel state for the ERB widths");
  if (gains.rows == 0) vornix_base::fatal("gains without rows");
  const std::span<const std::uint64_t> widths = channel_states_.front().erb_widths();
  // A mask with fewer rows than the block, e.g. one row for a two-row block, is passed whole to
  // every channel; apply_erb_gains reads only as many values as there are bands.
  if (gains.rows < rows) {
    // One gain list (e.g. the mask reduced over channels) serves every channel.
    for (std::size_t c = 0; c < channels_; ++c) {
      apply_erb_gains(target.subspan(c * freq_bins_, freq_bins_), gains.values, widths);
    }
    return;
  }
  // Otherwise each mask row pairs with one channel, e.g. 64 values over 2 rows give 32 gains per
  // channel.
  const std::size_t per_row = gains.values.size() / gains.rows;
  const std::size_t paired = std::min<std::size_t>(gains.rows, channels_);
  for (std::size_t c = 0; c < paired; ++c) {
    apply_erb_gains(target.subspan(c * freq_bins_, freq_bins_),
                    gains.values.subspan(c * per_row, per_row), widths);
  }
}

// Returns the encoder lsnr together with optional gains and coefficients, which are views into the
// decoder outputs.
Result<RawOutput> DfEnhancer::process_raw() {
  const std::span<const Complex> spectrum = as_complex(std::span<const float>(spec_work_));
  const std::span<Complex> cplx_features = as_complex(std::span<float>(cplx_feature_buf_));
  // Each channel's ERB features and normalised low bins update that channel's smoothing state, so
  // they are computed once per block.
  const std::size_t featured = std::min<std::size_t>(channels_, channel_states_.size());
  for (std::size_t c = 0; c < featured; ++c) {
    const auto channel_spectrum = spectrum.subspan(c * freq_bins_, freq_bins_);
    channel_states_[c].feat_erb(
        channel_spectrum, std::span(erb_feature_buf_).subspan(c * nb_erb_, nb_erb_), norm_alpha_);
    channel_states_[c].unit_norm_bins(channel_spectrum, cplx_features.subspan(c * nb_df_, nb_df_),
                                      norm_alpha_);
  }

  infer::State& encoder = networks_->encoder.state;
  std::span<float> feat_erb = encoder.input(0);
  // The whole feature buffer is copied, so the encoder's first input must hold at least channels_
  // * nb_erb_ floats.
  std::copy(erb_feature_buf_.begin(), erb_feature_buf_.end(), feat_erb.begin());
  // [channels, 1, nb_df, 2] -> [channels, 2, 1, nb_df]: all real parts, then all imaginary parts.
  std::span<float> feat_spec = encoder.input(1);
  // E.g. with nb_df_ 96, channel 0's real parts go to 0..95 and its imaginary parts to 96..191,
  // and channel 1 starts at 192.
  for (std::size_t c = 0; c < channels_; ++c) {
    for (std::size_t f = 0; f < nb_df_; ++f) {
      const Complex value = cplx_features[c * nb_df_ + f];
      feat_spec[c * 2 * nb_df_ + f] = value.real();
      feat_spec[c * 2 * nb_df_ + nb_df_ + f] = value.imag();
    }
  }
  if (auto ran = encoder.run(); !ran) return std::unexpected(from_infer(ran.error()));

  const std::span<const float> lsnr_values = encoder.output(kLsnr);
  if (lsnr_values.empty()) return fail("the encoder gave an empty lsnr");
  const float lsnr = lsnr_values.front();
  // With, say, min -10, max_erb 30 and max_df 20: an lsnr of 25 runs only the ERB decoder, 10 runs
  // both, and -15 runs neither but gets zero gains.
  const bool stage1 = !(lsnr < min_lsnr_db_) && !(lsnr > max_lsnr_erb_db_);
  const bool stage2 = stage1 && !(lsnr > max_lsnr_df_db_);
  log::trace(kLogTarget,
             "Enhancing frame with lsnr {:>5.1f} dB. Applying stage 1: {} and stage 2: {}.", lsnr,
             stage1, stage2);

  RawOutput result;
  result.lsnr = lsnr;
  if (stage1) {
    infer::State& decoder = networks_->erb_decoder.state;
    // The ERB decoder's inputs 0 to 4 take these encoder outputs in this order, so the order must
    // match the decoder's input order.
    static constexpr std::size_t kFromEncoder[] = {kEmb, kE3, kE2, kE1, kE0};
    for (std::size_t i = 0; i < 5; ++i) {
      if (auto fed = feed(encoder, kFromEncoder[i], decoder, i); !fed) {
        return std::unexpected(std::move(fed.error()));
      }
    }
    if (auto ran = decoder.run(); !ran) return std::unexpected(from_infer(ran.error()));
    const std::span<const std::int64_t> shape = decoder.output_shape(0);
    // The leading dimension becomes GainsView.rows, which apply_gains compares with the block's
    // row count.
    if (shape.size() != 4 || shape[1] != 1 || shape[2] != 1 || shape[0] < 1) {
      return fail("the gain mask is not [rows, 1, 1, bands]");
    }
    result.gains = GainsView{decoder.output(0), static_cast<std::size_t>(shape[0])};
  } else if (lsnr < min_lsnr_db_) {
    result.gains = GainsView{zero_gains_, channels_};
  }

  if (stage2) {
    infer::State& decoder = networks_->df_decoder.state;
    if (auto fed = feed(encoder, kEmb, decoder, 0); !fed) return std::unexpected(fed.error());
    if (auto fed = feed(encoder, kC0, decoder, 1); !fed) return std::unexpected(fed.error());
    if (auto ran = decoder.run(); !ran) return std::unexpected(from_infer(ran.error()));
    // Only the element count is checked, not the layout, e.g. 1 channel * 96 * 5 * 2 = 960 values.
    const std::size_t expected = channels_ * nb_df_ * df_order_ * 2;
    if (element_count(decoder.output_shape(0)) != expected) {
      return fail(
          fmt::format("deep-filter coefficients of {} values do not reshape to [{}, {}, {}, 2]",
                      element_count(decoder.output_shape(0)), channels_, nb_df_, df_order_));
    }
    result.coefs = decoder.output(0);
  }
  return result;
}

}  // namespace vornix_enhance
