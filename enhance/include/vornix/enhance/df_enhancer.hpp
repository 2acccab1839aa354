#pragma once

// The streaming speech enhancer: the three networks of the model (encoder, ERB decoder, DF
// decoder), each turned into a step-wise network that advances one frame per call, with the
// spectral state of every channel, two queues of recent spectra and the thresholds that decide
// how a hop is enhanced. Built once per pipeline on the "denoiser" worker thread, then owned by
// that thread; `process` allocates nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vornix/enhance/df_params.hpp"
#include "vornix/enhance/df_state.hpp"
#include "vornix/enhance/error.hpp"
#include "vornix/enhance/spectrum_queue.hpp"
#include "vornix/infer/plan.hpp"

namespace vornix_enhance {

// How the ERB decoder's gain mask is reduced over the channel axis. Values other than None and
// Max act as Mean.
enum class MaskReduction : std::uint8_t { None = 0, Max = 1, Mean = 2 };

using WeightPrecision = vornix_infer::WeightPrecision;

struct InferenceOptions {
  std::uint64_t channels = 1;
  float post_filter_beta = 0.0f;
  // Largest attenuation in dB, sign ignored: 100 or more means no limit, below 0.01 no noise
  // reduction at all.
  float attenuation_limit_db = 100.0f;
  // A hop whose local SNR lies below this gets zero ERB gains.
  float min_lsnr_db = -15.0f;
  // Upper local-SNR bounds of the ERB gains (and the post filter) and of deep filtering.
  float max_lsnr_erb_db = 35.0f;
  float max_lsnr_df_db = 35.0f;
  MaskReduction mask_reduction = MaskReduction::Max;
  bool post_filter_enabled = false;
  // Storage of the decoders' weights (the encoder's stay f32): Full reproduces the reference
  // outputs; Fixed16 reads 40 % fewer weight bytes per hop, with an output that stays more than
  // 60 dB below the f32 output's energy away from it.
  WeightPrecision weight_precision = WeightPrecision::Full;
};

// Per-band gains, `rows` rows of values.size() / rows bands.
struct GainsView {
  std::span<const float> values;
  std::size_t rows = 0;
};

// What the networks say about one hop. The views stay valid until the next hop.
struct RawOutput {
  std::optional<GainsView> gains;  // absent when the hop passes without gains
  float lsnr = 0.0f;
  // Deep-filter coefficients [channels, nb_df, df_order, 2]; absent when stage 2 is off.
  std::optional<std::span<const float>> coefs;
};

class DfEnhancer {
 public:
  // Consumes the archive's contents. A missing configuration section or key is fatal.
  static Result<DfEnhancer> create(DfParams params, const InferenceOptions& options);

  DfEnhancer(DfEnhancer&&) noexcept;
  DfEnhancer& operator=(DfEnhancer&&) noexcept;
  ~DfEnhancer();

  // Fills the queues with zero spectra and completes the per-channel states and work buffers.
  Result<void> init();

  // Enhances one hop: input and output hold `channels` rows of hop_size samples. Returns the
  // hop's local SNR in dB (-15 for a skipped silent hop, 35 when the limit passes every hop).
  // On an error the output is left as it was.
  Result<float> process(std::span<const float> input, std::span<float> output);
  // The network part of a hop, on the newest spectrum in the working buffer.
  Result<RawOutput> process_raw();

  std::uint64_t sr() const { return sr_; }
  std::uint64_t hop_size() const { return hop_size_; }
  std::uint64_t fft_size() const { return fft_size_; }
  std::uint64_t freq_bins() const { return freq_bins_; }
  std::uint64_t nb_erb() const { return nb_erb_; }
  std::uint64_t nb_df() const { return nb_df_; }
  std::uint64_t df_order() const { return df_order_; }
  std::uint64_t conv_lookahead() const { return conv_lookahead_; }
  std::uint64_t lookahead() const { return lookahead_; }
  std::uint64_t channels() const { return channels_; }
  float norm_alpha() const { return norm_alpha_; }
  std::optional<float> attenuation_limit() const { return attenuation_limit_; }
  std::uint64_t silent_hops() const { return silent_hops_; }
  const SpectrumQueue& gain_queue() const { return gain_queue_; }
  const SpectrumQueue& noisy_queue() const { return noisy_queue_; }
  std::span<const DFState> channel_states() const { return channel_states_; }
  // Bytes of network weights that one hop reads.
  std::size_t weight_bytes() const;
  // The ERB decoder's reduction constant "ch" (1 / channels) when the mask is averaged.
  std::optional<float> mask_channel_weight() const { return mask_channel_weight_; }

  // The three streaming networks; defined inside the library.
  struct Networks;

 private:
  DfEnhancer() = default;
  void apply_gains(const GainsView& gains, std::span<Complex> target, std::size_t rows);
  std::size_t noisy_reference_index() const;

  std::unique_ptr<Networks> networks_;
  std::vector<DFState> channel_states_;
  std::vector<float> spec_work_;         // [channels, 1, 1, freq_bins, 2]
  std::vector<float> erb_feature_buf_;   // [channels, 1, 1, nb_erb]
  std::vector<float> cplx_feature_buf_;  // [channels, 1, nb_df, 2]
  std::vector<float> zero_gains_;        // [channels, nb_erb]
  SpectrumQueue gain_queue_;
  SpectrumQueue noisy_queue_;
  std::uint64_t sr_ = 0;
  std::uint64_t fft_size_ = 0;
  std::uint64_t hop_size_ = 0;
  std::uint64_t nb_erb_ = 0;
  std::uint64_t min_nb_erb_freqs_ = 0;
  std::uint64_t nb_df_ = 0;
  std::uint64_t df_order_ = 0;
  std::uint64_t conv_lookahead_ = 0;
  std::uint64_t lookahead_ = 0;
  std::uint64_t freq_bins_ = 0;
  std::uint64_t channels_ = 0;
  float norm_alpha_ = 0.0f;
  float post_filter_beta_ = 0.0f;
  float min_lsnr_db_ = 0.0f;
  float max_lsnr_erb_db_ = 0.0f;
  float max_lsnr_df_db_ = 0.0f;
  bool post_filter_enabled_ = false;
  std::optional<float> attenuation_limit_;
  std::optional<float> mask_channel_weight_;
  std::uint64_t silent_hops_ = 0;
};

}  // namespace vornix_enhance
