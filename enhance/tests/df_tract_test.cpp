/*
 * Exercises DfTract end to end. Each test builds an enhancer from the built-in model archive,
 * sometimes with an edited configuration or changed InferenceOptions. It then feeds the enhancer
 * 480-sample hops through process or process_raw and checks sizes, queues, the reported local SNR
 * and the output samples. The helpers share one inflated archive and copy it for each enhancer,
 * and they turn creation and processing errors into exceptions so a failure stops the test. Seeded
 * Gaussian noise means differently configured tracts, each freshly made with empty state, can be
 * compared on identical input.
 */
#include "vornix/enhance/df_tract.hpp"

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

// Samples per hop of the built-in model (48 kHz, hop_size 480); the helpers slice signals by this,
// so it must match the tract's hop_size.
constexpr std::size_t kHop = 480;

// The built-in archive, inflated once for all tests; each enhancer consumes its own copy.
const DfParams& built_in() {
  // Function-local static, built on first call and then shared; callers copy it because make and
  // with_config take DfParams by value and move it into the tract.
  static const DfParams params = DfParams::default_model();
  return params;
}

// Copies the built-in archive and swaps only its configuration, so the networks stay those of the
// built-in model; a configuration that fails to parse throws and ends the test.
DfParams with_config(const std::string& text) {
  DfParams params = built_in();
  auto config = IniConfig::parse(text);
  if (!config) throw std::runtime_error(config.error().describe());
  params.config = std::move(*config);
  return params;
}

// kFullConfig with one line replaced (removed when `replacement` is empty).
std::string edited(std::string text, const std::string& line, const std::string& replacement) {
  // Matching the line together with its newline finds the first whole line ending in this text;
  // the replacement gets a newline back so the following lines stay intact.
  const std::size_t at = text.find(line + "\n");
  // Throwing here catches a case whose line no longer appears in kFullConfig, which would
  // otherwise quietly test the unedited text.
  if (at == std::string::npos) throw std::runtime_error("no line " + line);
  text.replace(at, line.size() + 1, replacement.empty() ? "" : replacement + "\n");
  return text;
}

// Unwraps the creation result and throws with the error's description on failure; the default
// argument copies the shared archive.
DfTract make(const InferenceOptions& options, DfParams params = built_in()) {
  auto tract = DfTract::create(std::move(params), options);
  if (!tract) throw std::runtime_error(tract.error().describe());
  return std::move(*tract);
}

// The default options are what these tests treat as engine settings; the other tests change single
// fields of them.
InferenceOptions engine_like() {
  return InferenceOptions{};
}

// The fixed seed makes the noise identical across calls with the same arguments; level is the
// standard deviation, and the length is whole hops, e.g. 30 hops give 14400 samples.
std::vector<float> noise_signal(std::size_t hops, float level, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, level);
  std::vector<float> signal(hops * kHop);
  for (float& x : signal) x = noise(generator);
  return signal;
}

std::vector<float> run(DfTract& tract, const std::vector<float>& input,
                       std::vector<float>* lsnrs = nullptr) {
  std::vector<float> output(input.size(), 0.0f);
  // Only whole hops are processed, so a trailing partial hop stays zero in the output; each hop's
  // local SNR is appended to lsnrs when it is given.
  for (std::size_t at = 0; at + kHop <= input.size(); at += kHop) {
    auto lsnr =
        tract.process(std::span(input).subspan(at, kHop), std::span(output).subspan(at, kHop));
    if (!lsnr) throw std::runtime_error(lsnr.error().describe());
    if (lsnrs != nullptr) lsnrs->push_back(*lsnr);
  }
  return output;
}

TEST(DfTract, BuiltInModelSizes) {
  const DfTract tract = make(engine_like());
  EXPECT_EQ(tract.sr(), 48000u);
  EXPECT_EQ(tract.hop_size(), 480u);
  EXPECT_EQ(tract.fft_size(), 960u);
  EXPECT_EQ(tract.freq_bins(), 481u);
  EXPECT_EQ(tract.nb_erb(), 32u);
  EXPECT_EQ(tract.nb_df(), 96u);
  EXPECT_EQ(tract.df_order(), 5u);
  EXPECT_EQ(tract.lookahead(), 2u);
  // Built-in order 5 and lookahead 2 give seven queued gain spectra and five noisy spectra.
  EXPECT_EQ(tract.gain_queue().size(), 7u);
  EXPECT_EQ(tract.noisy_queue().size(), 5u);
  EXPECT_EQ(tract.channel_states().size(), 1u);
  EXPECT_EQ(tract.norm_alpha(), 0.99f);
  EXPECT_FALSE(tract.attenuation_limit().has_value());
  EXPECT_FALSE(tract.mask_channel_weight().has_value());
  EXPECT_EQ(tract.silent_hops(), 0u);
  // A fresh tract starts with every queued gain bin at zero.
  for (std::size_t i = 0; i < tract.gain_queue().size(); ++i) {
    for (const Complex& bin : tract.gain_queue().at(i)) ASSERT_EQ(bin, Complex());
  }
}

TEST(DfTract, AHopAllocatesNothing) {
  // Engine settings: both stages run on every hop.
  DfTract tract = make(engine_like());
  const std::vector<float> input = noise_signal(30, 0.1f, 2);
  std::vector<float> output(input.size());
  // Counting starts after construction and after the output buffer is allocated, so only the
  // process calls are measured.
  const std::size_t before = vornix_test::allocation_count();
  for (std::size_t at = 0; at < input.size(); at += kHop) {
    ASSERT_TRUE(
        tract.process(std::span(input).subspan(at, kHop), std::span(output).subspan(at, kHop))
            .has_value());
  }
  EXPECT_EQ(vornix_test::allocation_count(), before);
  // The counter does see allocations.
  auto counted = std::make_unique<int>(1);
  EXPECT_GT(vornix_test::allocation_count(), before);
}

TEST(DfTract, AttenuationLimitOption) {
  const struct {
    float db;
    std::optional<float> limit;
  } cases[] = {{-100.0f, std::nullopt}, {0.005f, 1.0f}, {6.0f, 0.50118723f}};
  for (const auto& c : cases) {
    InferenceOptions options = engine_like();
    options.attenuation_limit_db = c.db;
    const DfTract tract = make(options);
    ASSERT_EQ(tract.attenuation_limit().has_value(), c.limit.has_value()) << c.db;
    if (c.limit) {
      EXPECT_NEAR(*tract.attenuation_limit(), *c.limit, 1e-6f) << c.db;
    }
  }
}

TEST(DfTract, QueueLengthsFollowOrderAndLookahead) {
  std::string text = edited(testing::kFullConfig, "df_order = 5", "df_order = 2");
  text = edited(text, "df_lookahead = 2", "df_lookahead = 3");
  text = edited(text, "conv_lookahead = 2", "conv_lookahead = 1");
  InferenceOptions options = engine_like();
  options.max_lsnr_df_db = -100.0f;  // no deep filter, so the hop reaches the noisy reference
  DfTract tract = make(options, with_config(text));
  // The reported lookahead follows df_lookahead (3), not conv_lookahead (1), and both queues hold
  // three spectra.
  EXPECT_EQ(tract.lookahead(), 3u);
  EXPECT_EQ(tract.gain_queue().size(), 3u);
  EXPECT_EQ(tract.noisy_queue().size(), 3u);
  // Such a record cannot run: the noisy reference would lie before the oldest queued spectrum.
  std::vector<float> hop(kHop, 0.1f), out(kHop);
  // The failure is a thrown FatalError rather than an error result; the cast discards a result
  // that is never produced.
  EXPECT_THROW((void)tract.process(hop, out), vornix_base::FatalError);
}

TEST(DfTract, TwoChannelsAveragingTheMask) {
  InferenceOptions options = engine_like();
  options.channels = 2;
  options.mask_reduction = MaskReduction::Mean;
  DfTract tract = make(options);
  ASSERT_TRUE(tract.mask_channel_weight().has_value());
  // With two channels the mean weights each channel's mask by 0.5.
  EXPECT_EQ(*tract.mask_channel_weight(), 0.5f);
  EXPECT_EQ(tract.channel_states().size(), 2u);
  // Each queued gain entry holds both channels' 481 bins one after the other.
  EXPECT_EQ(tract.gain_queue().at(0).size(), 2u * 481u);
  // Two identical channels come out identical.
  const std::vector<float> mono = noise_signal(6, 0.05f, 11);
  for (std::size_t hop = 0; hop < 6; ++hop) {
    // Input and output are planar: the first kHop samples are channel 0 and the next kHop are
    // channel 1, as the copies below lay them out.
    std::vector<float> stereo(2 * kHop), out(2 * kHop);
    std::copy_n(mono.begin() + static_cast<std::ptrdiff_t>(hop * kHop), kHop, stereo.begin());
    std::copy_n(mono.begin() + static_cast<std::ptrdiff_t>(hop * kHop), kHop,
                stereo.begin() + kHop);
    auto lsnr = tract.process(stereo, out);
    ASSERT_TRUE(lsnr.has_value()) << lsnr.error().describe();
    for (std::size_t i = 0; i < kHop; ++i) ASSERT_FLOAT_EQ(out[i], out[kHop + i]) << hop;
  }
  // Any other reduction value acts as the mean.
  options.mask_reduction = static_cast<MaskReduction>(7);
  EXPECT_EQ(make(options).mask_channel_weight(), 0.5f);
}

// With one channel the maximum over channels is the mask itself.
TEST(DfTract, OneChannelMaskIsTheSameUnreducedAndReducedByMaximum) {
  const std::vector<float> input = noise_signal(10, 0.1f, 13);
  DfTract reduced = make(engine_like());
  InferenceOptions options = engine_like();
  options.mask_reduction = MaskReduction::None;
  DfTract unreduced = make(options);
  // Both runs see identical noise, and the outputs must match exactly, not just closely.
  EXPECT_EQ(run(reduced, input), run(unreduced, input));
}

// Returns the FatalError text thrown by create, or a fixed marker when create returns normally,
// whether with a value or an error; missing sections and keys surface this way rather than as
// error results.
std::string fatal_text(DfParams params) {
  try {
    (void)DfTract::create(std::move(params), InferenceOptions{});
  } catch (const vornix_base::FatalError& error) {
    return error.what();
  }
  return "no fatal error";
}

TEST(DfTract, ConfigurationFailures) {
  // Without [df] construction ends before the first network is loaded (an empty encoder would
  // otherwise fail to load); without [train] only after all three are built.
  DfParams no_df = with_config(edited(testing::kFullConfig, "[df]", "[dfx]"));
  no_df.encoder_onnx.clear();
  EXPECT_EQ(fatal_text(std::move(no_df)), "model configuration has no section [df]");
  DfParams no_train = with_config(edited(testing::kFullConfig, "[train]", "[training]"));
  // Passed as a copy, so no_train is still available for the next check.
  EXPECT_EQ(fatal_text(no_train), "model configuration has no section [train]");
  // With the decoder cleared, create returns an error while building the networks and never
  // reaches the later [train] check, so no exception escapes.
  no_train.df_decoder_onnx.clear();
  EXPECT_FALSE(DfTract::create(std::move(no_train), InferenceOptions{}).has_value());
  DfParams no_config = built_in();
  // Here create reports [deepfilternet] first, although [df] is missing as well.
  no_config.config = IniConfig();
  EXPECT_EQ(fatal_text(std::move(no_config)), "model configuration has no section [deepfilternet]");
  EXPECT_EQ(fatal_text(with_config(edited(testing::kFullConfig, "nb_erb = 32", ""))),
            "model configuration has no key `nb_erb` in section [df]");

  const struct {
    std::string line, replacement, message;
  } errors[] = {
      {"model = deepfilternet3", "model = deepfilternet2",
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {"model = deepfilternet3", "model = DeepFilterNet3", "Unsupported model type DeepFilterNet3"},
      {"nb_erb = 32", "nb_erb = 32.0", "invalid digit found in string"},
      {"hop_size = 480", "hop_size = -480", "invalid digit found in string"},
  };
  // Wrong model types and malformed numbers come back as error results carrying the message text,
  // unlike missing sections, which throw.
  for (const auto& c : errors) {
    auto tract =
        DfTract::create(with_config(edited(testing::kFullConfig, c.line, c.replacement)), {});
    ASSERT_FALSE(tract.has_value()) << c.replacement;
    EXPECT_EQ(tract.error().message(), c.message);
  }
}

TEST(DfTract, MissingNetworkFailsToBuild) {
  DfParams params = built_in();
  // Clearing one network's bytes makes create return an error instead of throwing.
  params.erb_decoder_onnx.clear();
  EXPECT_FALSE(DfTract::create(std::move(params), InferenceOptions{}).has_value());
}

// Every hop passes without gains: the output is the input three hops later.
TEST(DfTract, WithoutGainsTheOutputIsTheInputDelayedByThreeHops) {
  InferenceOptions options = engine_like();
  options.max_lsnr_erb_db = -100.0f;
  DfTract tract = make(options);
  const std::vector<float> input = noise_signal(20, 0.1f, 5);
  const std::vector<float> output = run(tract, input);
  // The first three hops are zero because the queues start empty; 3 × 480 = 1440 samples of delay.
  for (std::size_t i = 0; i < 3 * kHop; ++i) ASSERT_NEAR(output[i], 0.0f, 1e-6f) << i;
  for (std::size_t i = 3 * kHop; i < output.size(); ++i) {
    // The 1e-5 tolerance allows for rounding through analysis and synthesis.
    ASSERT_NEAR(output[i], input[i - 3 * kHop], 1e-5f) << i;
  }
}

// Below the lower bound every band gets gain 0 and nothing is deep-filtered.
TEST(DfTract, BelowTheLowerBoundTheHopIsSilenced) {
  InferenceOptions options = engine_like();
  options.min_lsnr_db = 100.0f;
  DfTract tract = make(options);
  const std::vector<float> output = run(tract, noise_signal(12, 0.1f, 6));
  for (std::size_t i = 0; i < output.size(); ++i) ASSERT_EQ(output[i], 0.0f) << i;
  // Zero gains are still gains, so these hops do not raise the silent-hop counter even though
  // every output sample is zero.
  EXPECT_EQ(tract.silent_hops(), 0u);
}

// Local SNR exactly on a bound keeps that stage on.
TEST(DfTract, StageBoundsAreInclusive) {
  DfTract probe = make(engine_like());
  // One hop on a fresh tract; every fresh tract reports this same local SNR, which each case below
  // reuses as a bound.
  auto first = probe.process_raw();
  ASSERT_TRUE(first.has_value()) << first.error().describe();
  const float lsnr = first->lsnr;
  // The neighbouring floats on either side of lsnr, so each case sits exactly one representable
  // step off the bound.
  const float below = std::nextafter(lsnr, -1000.0f);
  const float above = std::nextafter(lsnr, 1000.0f);
  // Min at lsnr keeps both stages, and min one step above gives all-zero gains and no
  // coefficients. Both maxima at lsnr keep both stages. An erb maximum just below drops gains and
  // coefficients together, and a df maximum just below drops only the coefficients.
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
    DfTract tract = make(options);
    auto raw = tract.process_raw();
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->lsnr, lsnr);
    const bool has_gains = raw->gains.has_value();
    // all_zero starts false when gains are absent, so the two checks below separate network gains,
    // zero gains and no gains.
    bool all_zero = has_gains;
    if (has_gains) {
      for (float g : raw->gains->values) all_zero = all_zero && g == 0.0f;
      EXPECT_EQ(raw->gains->values.size(), 32u);
    }
    EXPECT_EQ(has_gains && !all_zero, c.gains_from_network) << c.min << " " << c.max_erb;
    EXPECT_EQ(has_gains && all_zero, c.zero_gains) << c.min << " " << c.max_erb;
    EXPECT_EQ(raw->coefs.has_value(), c.coefs) << c.max_df;
    if (raw->coefs) {
      // nb_df 96 × df_order 5 × 2 values.
      EXPECT_EQ(raw->coefs->size(), 96u * 5u * 2u);
    }
  }
}

// A hop of 1e-4 constant has mean square 1e-8: silent.
std::vector<float> quiet_hop() {
  return std::vector<float>(kHop, 1e-4f);
}

TEST(DfTract, SilentHopsAreSkippedOnlyWhileNoGainsApply) {
  InferenceOptions no_gains = engine_like();
  no_gains.max_lsnr_erb_db = -100.0f;
  DfTract tract = make(no_gains);
  std::vector<float> out(kHop, 1.0f);
  // Each processed silent hop counts twice (silence, then no gains): 2, 4, 6, then skipping.
  const std::uint64_t expected_counts[] = {2, 4, 6, 7, 8, 9};
  for (std::size_t hop = 0; hop < std::size(expected_counts); ++hop) {
    // Snapshot of the newest queued gains before the call, used to show that a skipped hop leaves
    // the queue untouched.
    const std::vector<Complex> newest(tract.gain_queue().newest().begin(),
                                      tract.gain_queue().newest().end());
    auto lsnr = tract.process(quiet_hop(), out);
    ASSERT_TRUE(lsnr.has_value());
    EXPECT_EQ(tract.silent_hops(), expected_counts[hop]) << hop;
    // Skipping starts with the fourth hop, the first to begin with the count above 5; from then on
    // each hop adds only 1.
    const bool skipped = expected_counts[hop] > 5 && hop >= 3;
    if (skipped) {
      // A skipped hop reports -15 dB and overwrites the output with zeros; the buffer was filled
      // with 1.0 so that the overwrite shows.
      EXPECT_EQ(*lsnr, -15.0f);
      for (float x : out) ASSERT_EQ(x, 0.0f);
      const auto after = tract.gain_queue().newest();
      EXPECT_TRUE(std::equal(after.begin(), after.end(), newest.begin())) << hop;
    }
  }
  // A loud hop resets the count and is processed again.
  const std::vector<float> loud = noise_signal(1, 0.1f, 9);
  ASSERT_TRUE(tract.process(loud, out).has_value());
  EXPECT_EQ(tract.silent_hops(), 1u);  // reset, then +1 for passing without gains

  // With gains applied on every hop nothing is ever skipped.
  DfTract gained = make(engine_like());
  for (int hop = 0; hop < 20; ++hop) {
    ASSERT_TRUE(gained.process(quiet_hop(), out).has_value());
    // Gains applied on every hop keep the counter at 0 for all 20 quiet hops.
    ASSERT_EQ(gained.silent_hops(), 0u) << hop;
  }
}

TEST(DfTract, LimitOfOnePassesTheInputThroughUnchanged) {
  InferenceOptions options = engine_like();
  options.attenuation_limit_db = 0.005f;
  DfTract tract = make(options);
  const std::vector<float> input = noise_signal(4, 0.2f, 4);
  std::vector<float> lsnrs;
  const std::vector<float> output = run(tract, input, &lsnrs);
  // Exact equality: with the limit at 1 the output is the input itself, with no three-hop delay,
  // and every hop reports 35 dB.
  EXPECT_EQ(output, input);
  for (float lsnr : lsnrs) EXPECT_EQ(lsnr, 35.0f);
  // The analysis still moves: the newest queued spectrum is the last hop's.
  bool any = false;
  for (const Complex& bin : tract.noisy_queue().newest()) any = any || bin != Complex();
  EXPECT_TRUE(any);
}

// The limit mixes the noisy reference back in: with it the output is (1 - lim) times the
// unlimited output plus lim times the plainly delayed input.
TEST(DfTract, AttenuationLimitMixesEnhancedAndNoisy) {
  const std::vector<float> input = noise_signal(16, 0.1f, 8);
  DfTract unlimited = make(engine_like());
  const std::vector<float> enhanced = run(unlimited, input);
  InferenceOptions limited_options = engine_like();
  limited_options.attenuation_limit_db = 6.0f;
  DfTract limited = make(limited_options);
  // The factor for 6 dB, about 0.501.
  const float lim = *limited.attenuation_limit();
  const std::vector<float> mixed = run(limited, input);
  // Starts at three hops because earlier outputs have no delayed input to mix in; 2e-5 covers
  // rounding between the two separate runs.
  for (std::size_t i = 3 * kHop; i < input.size(); ++i) {
    const float expected = (1.0f - lim) * enhanced[i] + lim * input[i - 3 * kHop];
    ASSERT_NEAR(mixed[i], expected, 2e-5f) << i;
  }
}

TEST(DfTract, PostFilterWithBetaZeroChangesNothing) {
  const std::vector<float> input = noise_signal(10, 0.1f, 12);
  DfTract plain = make(engine_like());
  InferenceOptions options = engine_like();
  options.post_filter_enabled = true;
  options.post_filter_beta = 0.0f;
  DfTract filtered = make(options);
  const std::vector<float> a = run(plain, input);
  const std::vector<float> b = run(filtered, input);
  // Both tracts start fresh and see the same input, so any difference can only come from the
  // post-filter.
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6f) << i;
  // A real beta does change the enhanced signal.
  options.post_filter_beta = 0.5f;
  DfTract strong = make(options);
  const std::vector<float> c = run(strong, input);
  double difference = 0.0;
  // The summed absolute difference over all samples; the small threshold only shows that the
  // filter acts.
  for (std::size_t i = 0; i < a.size(); ++i) difference += std::fabs(a[i] - c[i]);
  EXPECT_GT(difference, 1e-3);
}

// Speech-like bursts of a harmonic tone between gaps, plus white noise: the noise in the gaps
// falls by more than 10 dB and the voice comes out 1440 samples later.
TEST(DfTract, RemovesNoiseFromASyntheticVoice) {
  const std::size_t rate = 48000;
  const std::size_t total = 4 * rate;
  std::vector<float> clean(total, 0.0f);
  std::vector<bool> voiced(total, false);
  // A gliding pitch, as in speech, so that the voice matches itself at one lag only.
  double phase = 0.0;
  for (std::size_t i = 0; i < total; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The pitch glides between 100 and 180 Hz at 1.3 Hz; accumulating the phase keeps the glide
    // continuous.
    const double f0 = 140.0 + 40.0 * std::sin(2 * M_PI * 1.3 * t);
    phase += 2 * M_PI * f0 / rate;
    const double cycle = std::fmod(t, 0.8);  // 0.45 s of voice, 0.35 s of gap
    if (cycle >= 0.45) continue;
    const double envelope =
        std::sin(M_PI * cycle / 0.45) * (0.7 + 0.3 * std::sin(2 * M_PI * 4 * t));
    double tone = 0.0;
    // Twelve harmonics, each with amplitude 1/h.
    for (int h = 1; h <= 12; ++h) tone += std::sin(h * phase) / h;
    clean[i] = static_cast<float>(0.15 * envelope * tone);
    voiced[i] = true;
  }
  // total is 192000 samples, exactly 400 hops, so the noise covers every sample.
  std::vector<float> noise = noise_signal(total / kHop, 0.02f, 21);
  std::vector<float> noisy(total);
  for (std::size_t i = 0; i < total; ++i) noisy[i] = clean[i] + noise[i];

  DfTract tract = make(engine_like());
  const std::vector<float> output = run(tract, noisy);
  const std::size_t delay = 3 * kHop;

  // Noise energy in the gaps (away from their edges), from the second second on.
  double noise_in = 0.0, noise_out = 0.0;
  // Starting at one second skips the warm-up, and i + delay < total keeps the delayed output index
  // in range.
  for (std::size_t i = rate; i + delay < total; ++i) {
    const double cycle = std::fmod(static_cast<double>(i) / rate, 0.8);
    // Keeps only 0.5–0.75 s of each 0.8 s cycle: the gap runs from 0.45 to 0.8, trimmed by 0.05 s
    // at each end so burst tails are not counted as noise.
    if (cycle < 0.5 || cycle > 0.75) continue;
    noise_in += static_cast<double>(noisy[i]) * noisy[i];
    noise_out += static_cast<double>(output[i + delay]) * output[i + delay];
  }
  // Input over output gap energy in dB; a tenfold drop gives exactly the 10 dB the test must beat.
  const double reduction_db = 10.0 * std::log10(noise_in / noise_out);
  EXPECT_GT(reduction_db, 10.0);
  RecordProperty("gap_noise_reduction_db", std::to_string(reduction_db));

  // The voice survives, and it lines up with the clean voice at the enhancer's delay.
  std::size_t best_lag = 0;
  double best = -1.0;
  // Searches lags 0 to 2880; the inner bound i + 2*delay < total keeps output[i + lag] in range
  // for every lag.
  for (std::size_t lag = 0; lag <= 2 * delay; ++lag) {
    double correlation = 0.0;
    for (std::size_t i = rate; i + 2 * delay < total; ++i) {
      correlation += static_cast<double>(clean[i]) * output[i + lag];
    }
    // The strict comparison keeps the earliest lag when correlations tie.
    if (correlation > best) best = correlation, best_lag = lag;
  }
  EXPECT_EQ(best_lag, delay);
  double voice_in = 0.0, voice_out = 0.0;
  for (std::size_t i = rate; i + delay < total; ++i) {
    if (!voiced[i]) continue;
    voice_in += static_cast<double>(clean[i]) * clean[i];
    voice_out += static_cast<double>(output[i + delay]) * output[i + delay];
  }
  // At least 30 % of the voiced energy must survive at the expected delay.
  EXPECT_GT(voice_out, 0.3 * voice_in);
  std::printf("gap noise down %.1f dB, voice energy kept %.0f %%\n", reduction_db,
              100.0 * voice_out / voice_in);
}

}  // namespace
}  // namespace vornix_enhance
