/*
 * Checks the engine's denoiser against the enhancer it wraps. It covers the model rate and hop, a
 * warm-up of exactly eight silent hops, the handling of blocks longer or shorter than a hop, error
 * text from configurations the enhancer rejects, and the inference options the engine uses.
 * noisy_tone builds a repeatable input, and through_denoiser and through_enhancer run it hop by
 * hop through each side so the outputs can be compared exactly.
 */
#include "vornix/engine/denoiser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "deep_filter.hpp"
#include "vornix/base/fatal.hpp"

namespace vornix_engine::denoiser {
namespace {

using vornix_enhance::DfEnhancer;
using vornix_enhance::DfParams;

constexpr std::size_t kHop = 480;

// The same seed always gives the same signal: a 0.2-amplitude tone plus Gaussian noise with a
// standard deviation of 0.03, `hops` × 480 samples long.
std::vector<float> noisy_tone(std::size_t hops, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, 0.03f);
  std::vector<float> signal(hops * kHop);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    signal[i] = 0.2f * std::sin(0.04f * static_cast<float>(i)) + noise(generator);
  }
  return signal;
}

// Each step takes a full hop, so the input length must be a whole number of hops.
std::vector<float> through_denoiser(Denoiser& denoiser, const std::vector<float>& input) {
  std::vector<float> output(input.size());
  for (std::size_t at = 0; at < input.size(); at += kHop) {
    denoiser.process(std::span(input).subspan(at, kHop), std::span(output).subspan(at, kHop));
  }
  return output;
}

// The enhancer with the engine's settings, fed `silent_hops` hops of zeros and then `input`.
std::vector<float> through_enhancer(int silent_hops, const std::vector<float>& input) {
  // A new enhancer for each call, so runs share no history.
  auto enhancer = DfEnhancer::create(DfParams::default_model(), engine_options());
  // Throwing fails the calling test with the enhancer's description.
  if (!enhancer) throw std::runtime_error(enhancer.error().describe());
  std::vector<float> zeros(kHop, 0.0f), scratch(kHop);
  // The warm-up output goes to scratch and is discarded.
  for (int hop = 0; hop < silent_hops; ++hop) (void)enhancer->process(zeros, scratch);
  std::vector<float> output(input.size());
  for (std::size_t at = 0; at < input.size(); at += kHop) {
    (void)enhancer->process(std::span(input).subspan(at, kHop),
                            std::span(output).subspan(at, kHop));
  }
  return output;
}

TEST(Denoiser, BuiltInModelRateAndHop) {
  auto denoiser = make_denoiser();
  ASSERT_TRUE(denoiser.has_value()) << denoiser.error();
  EXPECT_EQ((*denoiser)->sample_rate(), 48000.0);
  EXPECT_EQ((*denoiser)->hop_size(), kHop);
}

TEST(Denoiser, ComesWarmedUpByEightSilentHopsOfItsOwn) {
  const std::vector<float> input = noisy_tone(12, 1);
  auto first = make_denoiser();
  ASSERT_TRUE(first.has_value());
  (void)through_denoiser(**first, noisy_tone(5, 2));  // history of the first must not leak
  auto second = make_denoiser();
  ASSERT_TRUE(second.has_value());
  const std::vector<float> output = through_denoiser(**second, input);
  // Exact equality with 8 silent hops, and inequality with 7 and 9, pins the warm-up count to
  // eight.
  EXPECT_EQ(output, through_enhancer(8, input));
  EXPECT_NE(output, through_enhancer(7, input));
  EXPECT_NE(output, through_enhancer(9, input));
}

TEST(Denoiser, BlocksLongerThanAHopUseTheirFirstHopOnly) {
  auto denoiser = make_denoiser();
  ASSERT_TRUE(denoiser.has_value());
  auto reference = make_denoiser();
  ASSERT_TRUE(reference.has_value());
  const std::vector<float> signal = noisy_tone(6, 3);
  for (std::size_t at = 0; at < signal.size(); at += kHop) {
    // Input padded with 5.0 and output pre-filled with -7.0 show that samples past the first hop
    // are neither read nor written. The reference gets exactly one hop of the same signal.
    std::vector<float> input(kHop + 100, 5.0f), output(kHop + 100, -7.0f), expected(kHop);
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(at), kHop, input.begin());
    (*denoiser)->process(input, output);
    (*reference)->process(std::span(signal).subspan(at, kHop), expected);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), output.begin()));
    for (std::size_t i = kHop; i < output.size(); ++i) ASSERT_EQ(output[i], -7.0f);
  }
}

TEST(Denoiser, ShortBlocksAreFatal) {
  auto denoiser = make_denoiser();
  ASSERT_TRUE(denoiser.has_value());
  std::vector<float> hop(kHop), short_block(kHop - 1);
  // Returns the FatalError text, or "no fatal error" when the call goes through.
  const auto message = [&](std::span<const float> in, std::span<float> out) -> std::string {
    try {
      (*denoiser)->process(in, out);
    } catch (const vornix_base::FatalError& error) {
      return error.what();
    }
    return "no fatal error";
  };
  EXPECT_EQ(message(short_block, hop), "block matches the hop size");
  EXPECT_EQ(message(hop, short_block), "block matches the hop size");
  // An empty input is short as well.
  EXPECT_EQ(message({}, hop), "block matches the hop size");
}

TEST(Denoiser, EnhancerFailureIsTheOutermostMessage) {
  const struct {
    const char* model;
    const char* message;
  } cases[] = {
      {"deepfilternet2",
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {"tiny", "Unsupported model type tiny"},
  };
  for (const auto& c : cases) {
    DfParams params = DfParams::default_model();
    // Only the model type differs between cases; the rest is a full configuration, so the error
    // comes from the model type alone.
    auto config = vornix_enhance::IniConfig::parse(
        std::string("[train]\nmodel = ") + c.model +
        "\n[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\nnb_df = 96\n"
        "norm_tau = 1\nmin_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\n"
        "[deepfilternet]\nconv_lookahead = 2\nconv_ch = 64\n");
    ASSERT_TRUE(config.has_value());
    params.config = std::move(*config);
    auto denoiser = make_deep_filter(std::move(params), engine_options());
    ASSERT_FALSE(denoiser.has_value()) << c.model;
    // The denoiser passes the enhancer's outermost message through unchanged.
    EXPECT_EQ(denoiser.error(), c.message);
  }
}

// Pins every engine inference setting, so a change to engine_options shows up here.
TEST(Denoiser, EngineSettings) {
  const vornix_enhance::InferenceOptions options = engine_options();
  EXPECT_EQ(options.channels, 1u);
  EXPECT_EQ(options.post_filter_beta, 0.0f);
  EXPECT_EQ(options.attenuation_limit_db, 100.0f);
  EXPECT_EQ(options.min_lsnr_db, -15.0f);
  EXPECT_EQ(options.max_lsnr_erb_db, 35.0f);
  EXPECT_EQ(options.max_lsnr_df_db, 35.0f);
  EXPECT_EQ(options.mask_reduction, vornix_enhance::MaskReduction::Max);
  EXPECT_FALSE(options.post_filter_enabled);
}

}  // namespace
}  // namespace vornix_engine::denoiser
