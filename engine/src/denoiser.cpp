#include "vornix/engine/denoiser.hpp"

#include <utility>
#include <vector>

#include "vornix/base/fatal.hpp"
#include "vornix/enhance/df_params.hpp"
#include "vornix/enhance/df_tract.hpp"

namespace vornix_engine::denoiser {
namespace {

using vornix_enhance::DfTract;
using vornix_enhance::InferenceOptions;
using vornix_enhance::MaskReduction;

// Hops of silence run through a new enhancer before it is handed out, so that the first live
// hop does not pay for cold caches and first-touch page faults.
constexpr int kWarmUpHops = 8;

// The engine's fixed run-time settings: one channel, no post filter, no attenuation limit, and the
// local-SNR bounds of the built-in model.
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
  return options;
}

class DeepFilter final : public Denoiser {
 public:
  explicit DeepFilter(DfTract enhancer)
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
  DfTract enhancer_;
  std::size_t hop_size_;
  double sample_rate_;
};

}  // namespace

std::expected<std::unique_ptr<Denoiser>, std::string> make_denoiser() {
  const InferenceOptions options = engine_options();
  auto enhancer = DfTract::create(vornix_enhance::DfParams::default_model(), options);
  if (!enhancer) return std::unexpected(enhancer.error().message());
  auto filter = std::make_unique<DeepFilter>(std::move(*enhancer));
  const std::vector<float> silence(filter->hop_size(), 0.0f);
  std::vector<float> discarded(filter->hop_size(), 0.0f);
  for (int hop = 0; hop < kWarmUpHops; ++hop) filter->process(silence, discarded);
  return filter;
}

}  // namespace vornix_engine::denoiser
