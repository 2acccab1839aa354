#include "vornix/engine/denoiser.hpp"

#include <utility>
#include <vector>

#include "deep_filter.hpp"
#include "vornix/base/fatal.hpp"

namespace vornix_engine::denoiser {
namespace {

using vornix_enhance::DfEnhancer;
using vornix_enhance::InferenceOptions;
using vornix_enhance::MaskReduction;
using vornix_enhance::WeightPrecision;

// The engine's one denoiser: the streaming enhancer over blocks of exactly one hop.
class DeepFilter final : public Denoiser {
 public:
  explicit DeepFilter(DfEnhancer enhancer)
      : enhancer_(std::move(enhancer)),
        hop_size_(enhancer_.hop_size()),
        sample_rate_(static_cast<double>(static_cast<std::uint32_t>(enhancer_.sr()))) {}

  double sample_rate() const override { return sample_rate_; }
  std::size_t hop_size() const override { return hop_size_; }

  void process(std::span<const float> input, std::span<float> output) override {
    if (input.size() < hop_size_) vornix_base::fatal("block matches the hop size");
    if (output.size() < hop_size_) vornix_base::fatal("block matches the hop size");
    // A failed hop leaves the output as it was; the next hop goes on as usual.
    (void)enhancer_.process(input.first(hop_size_), output.first(hop_size_));
  }

 private:
  DfEnhancer enhancer_;
  std::size_t hop_size_;
  double sample_rate_;
};

}  // namespace

InferenceOptions engine_options() {
  InferenceOptions options;
  options.channels = 1;
  options.post_filter_beta = 0.0f;
  options.attenuation_limit_db = 100.0f;
  options.min_lsnr_db = -15.0f;
  options.max_lsnr_erb_db = 35.0f;
  options.max_lsnr_df_db = 35.0f;
  options.mask_reduction = MaskReduction::Max;
  options.post_filter_enabled = false;
  options.weight_precision = WeightPrecision::Fixed16;
  return options;
}

std::expected<std::unique_ptr<Denoiser>, std::string> make_denoiser() {
  return make_deep_filter(vornix_enhance::DfParams::default_model(), engine_options());
}

std::expected<std::unique_ptr<Denoiser>, std::string> make_deep_filter(
    vornix_enhance::DfParams params, const InferenceOptions& options) {
  auto enhancer = DfEnhancer::create(std::move(params), options);
  if (!enhancer) return std::unexpected(enhancer.error().message());
  auto filter = std::make_unique<DeepFilter>(std::move(*enhancer));
  // The first live hop should not pay for cold caches and first-touch page faults.
  const std::vector<float> silence(filter->hop_size(), 0.0f);
  std::vector<float> discarded(filter->hop_size(), 0.0f);
  for (int hop = 0; hop < kWarmUpHops; ++hop) filter->process(silence, discarded);
  return filter;
}

}  // namespace vornix_engine::denoiser
