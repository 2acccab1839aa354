/*
 * Tests the streaming enhancer built from the built-in model. They cover its sizes as read from
 * configuration, the stages switched by local SNR bounds, silence skipping, the attenuation limit,
 * the post-filter and the absence of heap allocation per hop. Helpers build enhancers from copies
 * of one inflated default model, optionally with an edited configuration, and feed signals through
 * process() hop by hop. Two end-to-end tests run a synthetic voice with noise through the model
 * and compare 16-bit with full-precision weights by output energy.
 */
#include "vornix/enhance/df_enhancer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "archive_builder.hpp"
#include "vornix/test_support/allocation_counter.hpp"
#include "vornix/base/fatal.hpp"

namespace vornix_enhance {
namespace {

// Equals the built-in model's hop_size of 480 samples, 10 ms at 48 kHz; run() and the signal
// helpers use it as the hop boundary.
constexpr std::size_t kHop = 480;

// The built-in archive, inflated once for all tests; each enhancer consumes its own copy.
const DfParams& built_in() {
  static const DfParams params = DfParams::default_model();
  return params;
}

// Keeps the built-in networks and replaces only the configuration; text that inih rejects throws,
// so a test fails before any enhancer is built.
DfParams with_config(const std::string& text) {
  DfParams params = built_in();
  auto config = IniConfig::parse(text);
  if (!config) throw std::runtime_error(config.error().describe());
  params.config = std::move(*config);
  return params;
}

// kFullConfig with one line replaced (removed when `replacement` is empty).
std::string edited(std::string text, const std::string& line, const std::string& replacement) {
  // Only the first occurrence of the line followed by '\n' is edited, and a missing line throws
  // instead of leaving the text unchanged.
  const std::size_t at = text.find(line + "\n");
  if (at == std::string::npos) throw std::runtime_error("no line " + line);
  text.replace(at, line.size() + 1, replacement.empty() ? "" : replacement + "\n");
  return text;
}

// The default argument copies the built-in parameters; a creation error throws with its full cause
// chain.
DfEnhancer make(const InferenceOptions& options, DfParams params = built_in()) {
  auto enhancer = DfEnhancer::create(std::move(params), options);
  if (!enhancer) throw std::runtime_error(enhancer.error().describe());
  return std::move(*enhancer);
}

// Default options, which the tests treat as the settings the engine runs with.
InferenceOptions engine_like() {
  return InferenceOptions{};
}

// Gaussian noise with standard deviation `level`, a whole number of hops long and repeatable for a
// given seed.
std::vector<float> noise_signal(std::size_t hops, float level, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, level);
  std::vector<float> signal(hops * kHop);
  for (float& x : signal) x = noise(generator);
  return signal;
}

// Feeds whole hops only, so a trailing partial hop stays zero in the output. Any hop error throws
// with its description, and each hop's local SNR is appended to lsnrs when given.
std::vector<float> run(DfEnhancer& enhancer, const std::vector<float>& input,
                       std::vector<float>* lsnrs = nullptr) {
  std::vector<float> output(input.size(), 0.0f);
  for (std::size_t at = 0; at + kHop <= input.size(); at += kHop) {
    auto lsnr =
        enhancer.process(std::span(input).subspan(at, kHop), std::span(output).subspan(at, kHop));
    if (!lsnr) throw std::runtime_error(lsnr.error().describe());
    if (lsnrs != nullptr) lsnrs->push_back(*lsnr);
  }
  return output;
}

TEST(DfEnhancer, BuiltInModelSizes) {
  const DfEnhancer enhancer = make(engine_like());
  EXPECT_EQ(enhancer.sr(), 48000u);
  EXPECT_EQ(enhancer.hop_size(), 480u);
  EXPECT_EQ(enhancer.fft_size(), 960u);
  // 481 bins is fft_size / 2 + 1 for an FFT of 960.
  EXPECT_EQ(enhancer.freq_bins(), 481u);
  EXPECT_EQ(enhancer.nb_erb(), 32u);
  EXPECT_EQ(enhancer.nb_df(), 96u);
  EXPECT_EQ(enhancer.df_order(), 5u);
  EXPECT_EQ(enhancer.lookahead(), 2u);
  EXPECT_EQ(enhancer.gain_queue().size(), 7u);
  EXPECT_EQ(enhancer.noisy_queue().size(), 5u);
  EXPECT_EQ(enhancer.channel_states().size(), 1u);
  // Derived from norm_tau 1 at 48000 Hz with hops of 480.
  EXPECT_EQ(enhancer.norm_alpha(), 0.99f);
  EXPECT_FALSE(enhancer.attenuation_limit().has_value());
  EXPECT_FALSE(enhancer.mask_channel_weight().has_value());
  EXPECT_EQ(enhancer.silent_hops(), 0u);
  // The gain queue starts out filled with zero spectra.
  for (std::size_t i = 0; i < enhancer.gain_queue().size(); ++i) {
    for (const Complex& bin : enhancer.gain_queue().at(i)) ASSERT_EQ(bin, Complex());
  }
}

TEST(DfEnhancer, AHopAllocatesNothing) {
  const std::vector<float> input = noise_signal(30, 0.1f, 2);
  std::vector<float> output(input.size());
  // Ends up holding the count taken before the last enhancer's hops, which the closing check
  // compares against.
  std::size_t before = 0;
  for (const WeightPrecision precision : {WeightPrecision::Full, WeightPrecision::Fixed16}) {
    // Engine settings: both stages run on every hop.
    InferenceOptions options = engine_like();
    options.weight_precision = precision;
    DfEnhancer enhancer = make(options);
    // Counted after construction, so only allocations made while processing hops are seen.
    before = vornix_test::allocation_count();
    for (std::size_t at = 0; at < input.size(); at += kHop) {
      ASSERT_TRUE(
          enhancer.process(std::span(input).subspan(at, kHop), std::span(output).subspan(at, kHop))
              .has_value());
    }
    EXPECT_EQ(vornix_test::allocation_count(), before)
        << (precision == WeightPrecision::Full ? "f32" : "fixed16") << " weights";
  }
  // The counter does see allocations.
  auto counted = std::make_unique<int>(1);
  EXPECT_GT(vornix_test::allocation_count(), before);
}

TEST(DfEnhancer, AttenuationLimitOption) {
  // -100 dB lies on the 100 dB magnitude bound and gives no limit; 0.005 dB is below 0.01 and
  // gives 1; 6 dB gives 10^(-6/20).
  const struct {
    float db;
    std::optional<float> limit;
  } cases[] = {{-100.0f, std::nullopt}, {0.005f, 1.0f}, {6.0f, 0.50118723f}};
  for (const auto& c : cases) {
    InferenceOptions options = engine_like();
    options.attenuation_limit_db = c.db;
    const DfEnhancer enhancer = make(options);
    ASSERT_EQ(enhancer.attenuation_limit().has_value(), c.limit.has_value()) << c.db;
    if (c.limit) {
      EXPECT_NEAR(*enhancer.attenuation_limit(), *c.limit, 1e-6f) << c.db;
    }
  }
}

TEST(DfEnhancer, QueueLengthsFollowOrderAndLookahead) {
  std::string text = edited(testing::kFullConfig, "df_order = 5", "df_order = 2");
  text = edited(text, "df_lookahead = 2", "df_lookahead = 3");
  text = edited(text, "conv_lookahead = 2", "conv_lookahead = 1");
  InferenceOptions options = engine_like();
  options.max_lsnr_df_db = -100.0f;  // no deep filter, so the hop reaches the noisy reference
  DfEnhancer enhancer = make(options, with_config(text));
  EXPECT_EQ(enhancer.lookahead(), 3u);
  EXPECT_EQ(enhancer.gain_queue().size(), 3u);
  EXPECT_EQ(enhancer.noisy_queue().size(), 3u);
  // Such a record cannot run: the noisy reference would lie before the oldest queued spectrum.
  std::vector<float> hop(kHop, 0.1f), out(kHop);
  EXPECT_THROW((void)enhancer.process(hop, out), vornix_base::FatalError);
}

TEST(DfEnhancer, TwoChannelsAveragingTheMask) {
  InferenceOptions options = engine_like();
  options.channels = 2;
  options.mask_reduction = MaskReduction::Mean;
  DfEnhancer enhancer = make(options);
  ASSERT_TRUE(enhancer.mask_channel_weight().has_value());
  // With two channels the mean gives each channel's mask the weight 0.5.
  EXPECT_EQ(*enhancer.mask_channel_weight(), 0.5f);
  EXPECT_EQ(enhancer.channel_states().size(), 2u);
  EXPECT_EQ(enhancer.gain_queue().at(0).size(), 2u * 481u);
  // Two identical channels come out identical.
  const std::vector<float> mono = noise_signal(6, 0.05f, 11);
  for (std::size_t hop = 0; hop < 6; ++hop) {
    // Input and output hold the two channels one after the other, 480 samples each.
    std::vector<float> stereo(2 * kHop), out(2 * kHop);
    std::copy_n(mono.begin() + static_cast<std::ptrdiff_t>(hop * kHop), kHop, stereo.begin());
    std::copy_n(mono.begin() + static_cast<std::ptrdiff_t>(hop * kHop), kHop,
                stereo.begin() + kHop);
    auto lsnr = enhancer.process(stereo, out);
    ASSERT_TRUE(lsnr.has_value()) << lsnr.error().describe();
    for (std::size_t i = 0; i < kHop; ++i) ASSERT_FLOAT_EQ(out[i], out[kHop + i]) << hop;
  }
  // Any other reduction value acts as the mean.
  options.mask_reduction = static_cast<MaskReduction>(7);
  EXPECT_EQ(make(options).mask_channel_weight(), 0.5f);
}

// With one channel the maximum over channels is the mask itself.
TEST(DfEnhancer, OneChannelMaskIsTheSameUnreducedAndReducedByMaximum) {
  const std::vector<float> input = noise_signal(10, 0.1f, 13);
  DfEnhancer reduced = make(engine_like());
  InferenceOptions options = engine_like();
  options.mask_reduction = MaskReduction::None;
  DfEnhancer unreduced = make(options);
  // The two outputs must match exactly, sample for sample.
  EXPECT_EQ(run(reduced, input), run(unreduced, input));
}

// Returns the message of the FatalError thrown while creating, or "no fatal error" when creation
// returns either a value or an ordinary error.
std::string fatal_text(DfParams params) {
  try {
    (void)DfEnhancer::create(std::move(params), InferenceOptions{});
  } catch (const vornix_base::FatalError& error) {
    return error.what();
  }
  return "no fatal error";
}

TEST(DfEnhancer, ConfigurationFailures) {
  // Without [df] construction ends before the first network is loaded (an empty encoder would
  // otherwise fail to load); without [train] only after all three are built.
  DfParams no_df = with_config(edited(testing::kFullConfig, "[df]", "[dfx]"));
  no_df.encoder_onnx.clear();
  EXPECT_EQ(fatal_text(std::move(no_df)), "model configuration has no section [df]");
  DfParams no_train = with_config(edited(testing::kFullConfig, "[train]", "[training]"));
  // no_train goes in as a copy here so that it can be reused below.
  EXPECT_EQ(fatal_text(no_train), "model configuration has no section [train]");
  // With a decoder missing, creation fails as an ordinary error before the [train] check could end
  // the call.
  no_train.df_decoder_onnx.clear();
  EXPECT_FALSE(DfEnhancer::create(std::move(no_train), InferenceOptions{}).has_value());
  DfParams no_config = built_in();
  // An empty configuration lacks every section; the first one asked for is [deepfilternet].
  no_config.config = IniConfig();
  EXPECT_EQ(fatal_text(std::move(no_config)), "model configuration has no section [deepfilternet]");
  // Deleting the line removes the key entirely, so it is fatal rather than a parse error.
  EXPECT_EQ(fatal_text(with_config(edited(testing::kFullConfig, "nb_erb = 32", ""))),
            "model configuration has no key `nb_erb` in section [df]");

  // Each case edits one line and expects create() to return this exact message: "32.0" fails on
  // the '.', and "-480" fails on the '-', since only '+' may lead an integer.
  const struct {
    std::string line, replacement, message;
  } errors[] = {
      {"model = deepfilternet3", "model = deepfilternet2",
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {"model = deepfilternet3", "model = DeepFilterNet3", "Unsupported model type DeepFilterNet3"},
      {"nb_erb = 32", "nb_erb = 32.0", "invalid digit found in string"},
      {"hop_size = 480", "hop_size = -480", "invalid digit found in string"},
  };
  for (const auto& c : errors) {
    auto enhancer =
        DfEnhancer::create(with_config(edited(testing::kFullConfig, c.line, c.replacement)), {});
    ASSERT_FALSE(enhancer.has_value()) << c.replacement;
    EXPECT_EQ(enhancer.error().message(), c.message);
  }
}

TEST(DfEnhancer, MissingNetworkFailsToBuild) {
  DfParams params = built_in();
  params.erb_decoder_onnx.clear();
  EXPECT_FALSE(DfEnhancer::create(std::move(params), InferenceOptions{}).has_value());
}

// Every hop passes without gains: the output is the input three hops later.
TEST(DfEnhancer, WithoutGainsTheOutputIsTheInputDelayedByThreeHops) {
  InferenceOptions options = engine_like();
  // An upper bound below any local SNR switches the gain stage off on every hop.
  options.max_lsnr_erb_db = -100.0f;
  DfEnhancer enhancer = make(options);
  const std::vector<float> input = noise_signal(20, 0.1f, 5);
  const std::vector<float> output = run(enhancer, input);
  // The lag is three hops, 1440 samples, and the output starts from zeros.
  for (std::size_t i = 0; i < 3 * kHop; ++i) ASSERT_NEAR(output[i], 0.0f, 1e-6f) << i;
  for (std::size_t i = 3 * kHop; i < output.size(); ++i) {
    ASSERT_NEAR(output[i], input[i - 3 * kHop], 1e-5f) << i;
  }
}

// Below the lower bound every band gets gain 0 and nothing is deep-filtered.
TEST(DfEnhancer, BelowTheLowerBoundTheHopIsSilenced) {
  InferenceOptions options = engine_like();
  // A lower bound of 100 dB puts every hop below it, so every hop gets zero gains.
  options.min_lsnr_db = 100.0f;
  DfEnhancer enhancer = make(options);
  const std::vector<float> output = run(enhancer, noise_signal(12, 0.1f, 6));
  for (std::size_t i = 0; i < output.size(); ++i) ASSERT_EQ(output[i], 0.0f) << i;
  // The count stays at 0 because gains, even zero ones, are applied on every hop.
  EXPECT_EQ(enhancer.silent_hops(), 0u);
}

// Local SNR exactly on a bound keeps that stage on.
TEST(DfEnhancer, StageBoundsAreInclusive) {
  DfEnhancer probe = make(engine_like());
  // The first raw hop of a fresh enhancer gives the local SNR that each case below must reproduce.
  auto first = probe.process_raw();
  ASSERT_TRUE(first.has_value()) << first.error().describe();
  const float lsnr = first->lsnr;
  // The nearest floats just below and just above that SNR, to probe each bound from both sides.
  const float below = std::nextafter(lsnr, -1000.0f);
  const float above = std::nextafter(lsnr, 1000.0f);
  // Raising the lower bound past the SNR gives all-zero gains and no coefficients. An ERB upper
  // bound just below it removes both gains and coefficients. A deep-filter upper bound just below
  // it removes only the coefficients.
  const struct {
    float min, max_erb, max_df;
    bool gains_from_network, zero_gains, coefs;
  } cases[] = {
      {lsnr, 35.0f, 35.0f, true, false, true},    {above, 35.0f, 35.0f, false, true, false},
      {-15.0f, lsnr, lsnr, true, false, true},    {-15.0f, below, 35.0f, false, false, false},
      {-15.0f, 35.0f, below, true, false, false},
  };
  for (const auto& c : cases) {
    InferenceOptions options = engine_like();
    options.min_lsnr_db = c.min;
    options.max_lsnr_erb_db = c.max_erb;
    options.max_lsnr_df_db = c.max_df;
    DfEnhancer enhancer = make(options);
    auto raw = enhancer.process_raw();
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->lsnr, lsnr);
    const bool has_gains = raw->gains.has_value();
    bool all_zero = has_gains;
    if (has_gains) {
      for (float g : raw->gains->values) all_zero = all_zero && g == 0.0f;
      // One gain per ERB band, nb_erb 32.
      EXPECT_EQ(raw->gains->values.size(), 32u);
    }
    EXPECT_EQ(has_gains && !all_zero, c.gains_from_network) << c.min << " " << c.max_erb;
    EXPECT_EQ(has_gains && all_zero, c.zero_gains) << c.min << " " << c.max_erb;
    EXPECT_EQ(raw->coefs.has_value(), c.coefs) << c.max_df;
    if (raw->coefs) {
      // 96 deep-filter bins × order 5 × real and imaginary parts, counted as floats.
      EXPECT_EQ(raw->coefs->size(), 96u * 5u * 2u);
    }
  }
}

// A hop of 1e-4 constant has mean square 1e-8: silent.
std::vector<float> quiet_hop() {
  return std::vector<float>(kHop, 1e-4f);
}

TEST(DfEnhancer, SilentHopsAreSkippedOnlyWhileNoGainsApply) {
  InferenceOptions no_gains = engine_like();
  no_gains.max_lsnr_erb_db = -100.0f;
  DfEnhancer enhancer = make(no_gains);
  std::vector<float> out(kHop, 1.0f);
  // Each processed silent hop counts twice (silence, then no gains): 2, 4, 6, then skipping.
  const std::uint64_t expected_counts[] = {2, 4, 6, 7, 8, 9};
  for (std::size_t hop = 0; hop < std::size(expected_counts); ++hop) {
    // Copy of the newest gain spectrum before the hop, to show that a skipped hop leaves the queue
    // untouched.
    const std::vector<Complex> newest(enhancer.gain_queue().newest().begin(),
                                      enhancer.gain_queue().newest().end());
    auto lsnr = enhancer.process(quiet_hop(), out);
    ASSERT_TRUE(lsnr.has_value());
    EXPECT_EQ(enhancer.silent_hops(), expected_counts[hop]) << hop;
    // Skipping starts once the count has reached 6, so hops 3, 4 and 5 are skipped and add one
    // each.
    const bool skipped = expected_counts[hop] > 5 && hop >= 3;
    if (skipped) {
      // A skipped hop reports -15 dB and writes zeros.
      EXPECT_EQ(*lsnr, -15.0f);
      for (float x : out) ASSERT_EQ(x, 0.0f);
      const auto after = enhancer.gain_queue().newest();
      EXPECT_TRUE(std::equal(after.begin(), after.end(), newest.begin())) << hop;
    }
  }
  // A loud hop resets the count and is processed again.
  const std::vector<float> loud = noise_signal(1, 0.1f, 9);
  ASSERT_TRUE(enhancer.process(loud, out).has_value());
  EXPECT_EQ(enhancer.silent_hops(), 1u);  // reset, then +1 for passing without gains

  // With gains applied on every hop nothing is ever skipped.
  DfEnhancer gained = make(engine_like());
  for (int hop = 0; hop < 20; ++hop) {
    ASSERT_TRUE(gained.process(quiet_hop(), out).has_value());
    ASSERT_EQ(gained.silent_hops(), 0u) << hop;
  }
}

TEST(DfEnhancer, LimitOfOnePassesTheInputThroughUnchanged) {
  InferenceOptions options = engine_like();
  // 0.005 dB gives a limit factor of 1.
  options.attenuation_limit_db = 0.005f;
  DfEnhancer enhancer = make(options);
  const std::vector<float> input = noise_signal(4, 0.2f, 4);
  std::vector<float> lsnrs;
  const std::vector<float> output = run(enhancer, input, &lsnrs);
  // The output equals the input exactly, with no three-hop delay, and every hop reports 35 dB.
  EXPECT_EQ(output, input);
  for (float lsnr : lsnrs) EXPECT_EQ(lsnr, 35.0f);
  // The analysis still moves: the newest queued spectrum is the last hop's.
  bool any = false;
  for (const Complex& bin : enhancer.noisy_queue().newest()) any = any || bin != Complex();
  EXPECT_TRUE(any);
}

// The limit mixes the noisy reference back in: with it the output is (1 - lim) times the
// unlimited output plus lim times the plainly delayed input.
TEST(DfEnhancer, AttenuationLimitMixesEnhancedAndNoisy) {
  const std::vector<float> input = noise_signal(16, 0.1f, 8);
  DfEnhancer unlimited = make(engine_like());
  const std::vector<float> enhanced = run(unlimited, input);
  InferenceOptions limited_options = engine_like();
  limited_options.attenuation_limit_db = 6.0f;
  DfEnhancer limited = make(limited_options);
  // About 0.501 for 6 dB.
  const float lim = *limited.attenuation_limit();
  const std::vector<float> mixed = run(limited, input);
  // Starts at the three-hop delay so that input[i - 3 * kHop] exists.
  for (std::size_t i = 3 * kHop; i < input.size(); ++i) {
    const float expected = (1.0f - lim) * enhanced[i] + lim * input[i - 3 * kHop];
    ASSERT_NEAR(mixed[i], expected, 2e-5f) << i;
  }
}

TEST(DfEnhancer, PostFilterWithBetaZeroChangesNothing) {
  const std::vector<float> input = noise_signal(10, 0.1f, 12);
  DfEnhancer plain = make(engine_like());
  InferenceOptions options = engine_like();
  options.post_filter_enabled = true;
  options.post_filter_beta = 0.0f;
  DfEnhancer filtered = make(options);
  const std::vector<float> a = run(plain, input);
  const std::vector<float> b = run(filtered, input);
  // With beta 0 the post-filter factor is exactly 1, so only rounding may differ.
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6f) << i;
  // A real beta does change the enhanced signal.
  options.post_filter_beta = 0.5f;
  DfEnhancer strong = make(options);
  const std::vector<float> c = run(strong, input);
  double difference = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) difference += std::fabs(a[i] - c[i]);
  EXPECT_GT(difference, 1e-3);
}

// Sample rate of the built-in model, used by the synthetic voice.
constexpr std::size_t kRate = 48000;

// Speech-like bursts of a harmonic tone (0.45 s) between gaps (0.35 s), `seconds` long.
struct SyntheticVoice {
  std::vector<float> clean;
  std::vector<bool> voiced;
};

SyntheticVoice synthetic_voice(std::size_t seconds) {
  const std::size_t total = seconds * kRate;
  SyntheticVoice voice{std::vector<float>(total, 0.0f), std::vector<bool>(total, false)};
  // A gliding pitch, as in speech, so that the voice matches itself at one lag only.
  double phase = 0.0;
  for (std::size_t i = 0; i < total; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The pitch swings between 100 and 180 Hz at 1.3 Hz; the phase keeps advancing through the
    // gaps, so each burst starts where the glide has reached.
    const double f0 = 140.0 + 40.0 * std::sin(2 * M_PI * 1.3 * t);
    phase += 2 * M_PI * f0 / kRate;
    // Each 0.8 s cycle has 0.45 s of voice and 0.35 s that stays zero and unvoiced.
    const double cycle = std::fmod(t, 0.8);
    if (cycle >= 0.45) continue;
    // A half-sine swell over the burst, with a 4 Hz tremor between 0.7 and 1.0 of full level.
    const double envelope =
        std::sin(M_PI * cycle / 0.45) * (0.7 + 0.3 * std::sin(2 * M_PI * 4 * t));
    double tone = 0.0;
    // Twelve harmonics at amplitudes 1/h, scaled by 0.15 below.
    for (int h = 1; h <= 12; ++h) tone += std::sin(h * phase) / h;
    voice.clean[i] = static_cast<float>(0.15 * envelope * tone);
    voice.voiced[i] = true;
  }
  return voice;
}

// Element-wise sum over a's length; b must be at least as long as a.
std::vector<float> plus(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> sum(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) sum[i] = a[i] + b[i];
  return sum;
}

// Speech-like bursts plus white noise: the noise in the gaps falls by more than 10 dB and the
// voice comes out 1440 samples later.
TEST(DfEnhancer, RemovesNoiseFromASyntheticVoice) {
  const std::size_t rate = kRate;
  const std::size_t total = 4 * rate;
  const SyntheticVoice voice = synthetic_voice(4);
  const std::vector<float>& clean = voice.clean;
  const std::vector<bool>& voiced = voice.voiced;
  // Four seconds are 400 whole hops, so the noise is exactly as long as the voice.
  const std::vector<float> noisy = plus(clean, noise_signal(total / kHop, 0.02f, 21));

  DfEnhancer enhancer = make(engine_like());
  const std::vector<float> output = run(enhancer, noisy);
  // Three hops, 1440 samples, the same delay as in the pass-through test.
  const std::size_t delay = 3 * kHop;

  // Noise energy in the gaps (away from their edges), from the second second on.
  double noise_in = 0.0, noise_out = 0.0;
  for (std::size_t i = rate; i + delay < total; ++i) {
    const double cycle = std::fmod(static_cast<double>(i) / rate, 0.8);
    // Keeps 0.5 s to 0.75 s of each cycle: 50 ms after a burst ends and 50 ms before the next one
    // begins.
    if (cycle < 0.5 || cycle > 0.75) continue;
    noise_in += static_cast<double>(noisy[i]) * noisy[i];
    noise_out += static_cast<double>(output[i + delay]) * output[i + delay];
  }
  // Ratio of input to output gap energy in dB; 10 dB means the noise energy fell to a tenth.
  const double reduction_db = 10.0 * std::log10(noise_in / noise_out);
  EXPECT_GT(reduction_db, 10.0);
  RecordProperty("gap_noise_reduction_db", std::to_string(reduction_db));

  // The voice survives, and it lines up with the clean voice at the enhancer's delay.
  std::size_t best_lag = 0;
  double best = -1.0;
  // Searches lags from 0 to twice the delay, 0 to 2880 samples, for the strongest match with the
  // clean voice.
  for (std::size_t lag = 0; lag <= 2 * delay; ++lag) {
    double correlation = 0.0;
    for (std::size_t i = rate; i + 2 * delay < total; ++i) {
      correlation += static_cast<double>(clean[i]) * output[i + lag];
    }
    if (correlation > best) best = correlation, best_lag = lag;
  }
  EXPECT_EQ(best_lag, delay);
  double voice_in = 0.0, voice_out = 0.0;
  for (std::size_t i = rate; i + delay < total; ++i) {
    if (!voiced[i]) continue;
    voice_in += static_cast<double>(clean[i]) * clean[i];
    voice_out += static_cast<double>(output[i + delay]) * output[i + delay];
  }
  // The voiced parts must keep at least 30 % of the clean voice's energy.
  EXPECT_GT(voice_out, 0.3 * voice_in);
  std::printf("gap noise down %.1f dB, voice energy kept %.0f %%\n", reduction_db,
              100.0 * voice_out / voice_in);
}

// 16-bit weights change the output by far less than anything audible: on each recording the
// difference from the f32 output stays 60 dB below the f32 output's energy. The quiet voice and
// the noise alone are the hard cases (rounding all three networks' weights to binary16 gave -45
// and -55 dB there).
TEST(DfEnhancer, Fixed16WeightsStayWithinMinus60DecibelsOfFullPrecision) {
  struct Recording {
    const char* name;
    std::vector<float> samples;
  };
  const SyntheticVoice voice = synthetic_voice(6);
  // Six seconds give 600 whole hops.
  const std::size_t hops = voice.clean.size() / kHop;
  std::vector<float> quiet_voice = voice.clean;
  for (float& x : quiet_voice) x *= 0.1f;
  const Recording recordings[] = {
      {"voice in white noise", plus(voice.clean, noise_signal(hops, 0.02f, 31))},
      {"quiet voice in faint noise", plus(quiet_voice, noise_signal(hops, 0.002f, 32))},
      {"loud noise alone", noise_signal(hops, 0.2f, 33)},
  };
  for (const Recording& recording : recordings) {
    InferenceOptions options = engine_like();
    // Fresh enhancers for each recording, so no state carries over between recordings.
    DfEnhancer full = make(options);
    options.weight_precision = WeightPrecision::Fixed16;
    DfEnhancer fixed = make(options);
    const std::vector<float> reference = run(full, recording.samples);
    const std::vector<float> reduced = run(fixed, recording.samples);
    double signal = 0.0, difference = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      signal += static_cast<double>(reference[i]) * reference[i];
      const double d = static_cast<double>(reduced[i]) - reference[i];
      difference += d * d;
    }
    ASSERT_GT(signal, 0.0) << recording.name;
    // -60 dB means the difference carries less than a millionth of the output's energy.
    const double relative_db = 10.0 * std::log10(difference / signal);
    EXPECT_LT(relative_db, -60.0) << recording.name;
    std::printf("%s: fixed16 weights differ by %.1f dB\n", recording.name, relative_db);
  }
}

}  // namespace
}  // namespace vornix_enhance
