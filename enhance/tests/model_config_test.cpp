/*
 * Checks the model configuration layer: INI parsing and lookups, reading model sizes, checking the
 * model type and converting an attenuation limit from dB. Most tests start from the archive's full
 * configuration text, edit one line, and compare the outcome with an expected value or message.
 * Missing sections and keys are thrown as FatalError, while malformed numbers and wrong model
 * types come back as error results carrying the parser's text.
 */
#include "vornix/enhance/model_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "archive_builder.hpp"
#include "vornix/base/fatal.hpp"

namespace vornix_enhance {
namespace {

// Unwraps the parse result; a parse failure throws so the test stops.
IniConfig parse(const std::string& text) {
  auto config = IniConfig::parse(text);
  if (!config) throw std::runtime_error(config.error().describe());
  return std::move(*config);
}

// The full configuration with one line replaced (or removed when `replacement` is empty).
std::string edited(const std::string& line, const std::string& replacement) {
  std::string text = testing::kFullConfig;
  // First occurrence of the whole line with its newline; a missing line throws so an outdated case
  // cannot pass on the unedited text.
  const std::size_t at = text.find(line + "\n");
  if (at == std::string::npos) throw std::runtime_error("no line " + line);
  text.replace(at, line.size() + 1, replacement.empty() ? "" : replacement + "\n");
  return text;
}

// Runs both checks in order and returns the first FatalError text, or an empty string when neither
// throws; error results are ignored, so only thrown failures show up here.
std::string fatal_message(const std::string& text) {
  const IniConfig config = parse(text);
  try {
    (void)read_model_sizes(config);
    (void)check_model_type(config);
  } catch (const vornix_base::FatalError& error) {
    return error.what();
  }
  return "";
}

TEST(ModelConfig, BuiltInValues) {
  const auto sizes = read_model_sizes(parse(testing::kFullConfig));
  ASSERT_TRUE(sizes.has_value()) << sizes.error().describe();
  EXPECT_EQ(sizes->sr, 48000u);
  EXPECT_EQ(sizes->fft_size, 960u);
  EXPECT_EQ(sizes->hop_size, 480u);
  EXPECT_EQ(sizes->nb_erb, 32u);
  EXPECT_EQ(sizes->nb_df, 96u);
  EXPECT_EQ(sizes->min_nb_erb_freqs, 2u);
  EXPECT_EQ(sizes->df_order, 5u);
  EXPECT_EQ(sizes->df_lookahead, 2u);
  EXPECT_EQ(sizes->conv_lookahead, 2u);
  // Derived from norm_tau = 1 in the full text.
  EXPECT_EQ(sizes->norm_alpha, 0.99f);
  EXPECT_TRUE(check_model_type(parse(testing::kFullConfig)).has_value());
}

TEST(ModelConfig, MissingSectionsAndKeysAreFatalAndNamed) {
  const struct {
    std::string line, replacement, message;
  } cases[] = {
      {"[df]", "[dfx]", "model configuration has no section [df]"},
      {"[deepfilternet]", "[other]", "model configuration has no section [deepfilternet]"},
      {"[train]", "[training]", "model configuration has no section [train]"},
      {"sr = 48000", "", "model configuration has no key `sr` in section [df]"},
      {"nb_df = 96", "", "model configuration has no key `nb_df` in section [df]"},
      {"conv_lookahead = 2", "",
       "model configuration has no key `conv_lookahead` in section [deepfilternet]"},
      {"df_order = 5", "", "model configuration has no key `df_order` in section [deepfilternet]"},
      {"df_lookahead = 2", "",
       "model configuration has no key `df_lookahead` in section [deepfilternet]"},
      {"norm_tau = 1", "", "model configuration has no key `norm_tau` in section [df]"},
      {"model = deepfilternet3", "", "model configuration has no key `model` in section [train]"},
  };
  // Each case renames or removes exactly one line, and the message names that key and a section.
  for (const auto& c : cases) {
    EXPECT_EQ(fatal_message(edited(c.line, c.replacement)), c.message) << c.line;
  }
  // Empty text fails on [df] first.
  EXPECT_EQ(fatal_message(""), "model configuration has no section [df]");
}

TEST(ModelConfig, MalformedNumbersReturnTheParserText) {
  // Overflow and empty values have their own messages; the last case replaces norm_tau with a
  // comma-decimal norm_alpha, which is refused as a float.
  const struct {
    std::string line, replacement, message;
  } cases[] = {
      {"hop_size = 480", "hop_size = -15", "invalid digit found in string"},
      {"sr = 48000", "sr = 48000.0", "invalid digit found in string"},
      {"nb_erb = 32", "nb_erb =", "cannot parse integer from empty string"},
      {"fft_size = 960", "fft_size = 99999999999999999999",
       "number too large to fit in target type"},
      {"conv_lookahead = 2", "conv_lookahead = two", "invalid digit found in string"},
      {"norm_tau = 1", "norm_tau = 1 s", "invalid float literal"},
      {"norm_tau = 1", "norm_tau =", "cannot parse float from empty string"},
      {"norm_tau = 1", "norm_alpha = 0,9", "invalid float literal"},
  };
  for (const auto& c : cases) {
    const auto sizes = read_model_sizes(parse(edited(c.line, c.replacement)));
    ASSERT_FALSE(sizes.has_value()) << c.replacement;
    EXPECT_EQ(sizes.error().message(), c.message) << c.replacement;
  }
  // A plus sign is accepted.
  const auto plus = read_model_sizes(parse(edited("hop_size = 480", "hop_size = +480")));
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->hop_size, 480u);
}

TEST(ModelConfig, DfOrderAndLookaheadFallBackToTheNetworkSection) {
  std::string text = testing::kFullConfig;
  // 13 and 17 are the lengths of the two lines including their newlines; the appended keys land in
  // the text's last section.
  text.replace(text.find("df_order = 5\n"), 13, "");
  text.replace(text.find("df_lookahead = 2\n"), 17, "");
  text += "df_order = 3\ndf_lookahead = 1\n";
  const auto sizes = read_model_sizes(parse(text));
  ASSERT_TRUE(sizes.has_value()) << sizes.error().describe();
  EXPECT_EQ(sizes->df_order, 3u);
  EXPECT_EQ(sizes->df_lookahead, 1u);
  // [df] wins when both have the key, and the fallback text is parsed like any other.
  const auto both = read_model_sizes(parse(std::string(testing::kFullConfig) + "df_order = 9\n"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->df_order, 5u);
  // Removing df_order from [df] and appending a negative one shows that the fallback value goes
  // through the same unsigned parser.
  text = edited("df_order = 5", "") + "df_order = -1\n";
  const auto malformed = read_model_sizes(parse(text));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message(), "invalid digit found in string");
}

TEST(ModelConfig, NormAlphaIsUsedAsWrittenElseDerivedFromTau) {
  // A written norm_alpha is taken as is.
  const auto written = read_model_sizes(parse(edited("norm_tau = 1", "norm_alpha = 0.9")));
  ASSERT_TRUE(written.has_value()) << written.error().describe();
  EXPECT_EQ(written->norm_alpha, 0.9f);
  const auto half = read_model_sizes(parse(edited("norm_tau = 1", "norm_tau = 0.5")));
  ASSERT_TRUE(half.has_value());
  // A tau of 0.5 gives 0.98, against 0.99 for a tau of 1.
  EXPECT_EQ(half->norm_alpha, 0.98f);
  // A tau that leaves no factor below 1 would make the normalisations diverge.
  const auto negative = read_model_sizes(parse(edited("norm_tau = 1", "norm_tau = -1")));
  ASSERT_FALSE(negative.has_value());
}

TEST(ModelConfig, ModelTypeCheck) {
  const struct {
    std::string model;
    std::string error;
  } cases[] = {
      {"deepfilternet3", ""},
      {"deepfilternet2",
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {"DeepFilterNet3", "Unsupported model type DeepFilterNet3"},
      {"deepfilternet", "Unsupported model type deepfilternet"},
      {"", "Unsupported model type "},
  };
  for (const auto& c : cases) {
    const auto checked =
        check_model_type(parse(edited("model = deepfilternet3", "model = " + c.model)));
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.model;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.model;
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

// The tested values at ±100 dB and 1000 dB give no limit, and magnitudes under 0.01 give 1. Values
// in between give 10^(-|db|/20), so the sign is ignored: 20 dB gives 0.1, and 6 or -6 dB gives
// 0.501.
TEST(AttenuationLimit, ThreeWayRule) {
  EXPECT_FALSE(attenuation_limit_from_db(100.0f).has_value());
  EXPECT_FALSE(attenuation_limit_from_db(-100.0f).has_value());
  EXPECT_FALSE(attenuation_limit_from_db(1000.0f).has_value());
  EXPECT_EQ(attenuation_limit_from_db(0.005f), 1.0f);
  EXPECT_EQ(attenuation_limit_from_db(0.0f), 1.0f);
  EXPECT_EQ(attenuation_limit_from_db(-0.0099f), 1.0f);
  const struct {
    float db;
    float factor;
  } limited[] = {{6.0f, 0.50118723f},
                 {-6.0f, 0.50118723f},
                 {0.01f, 0.99884936f},
                 {99.99f, 1.0011519e-05f},
                 {20.0f, 0.1f}};
  for (const auto& c : limited) {
    const auto factor = attenuation_limit_from_db(c.db);
    ASSERT_TRUE(factor.has_value()) << c.db;
    // The tolerance is relative, 1e-5 of each factor, so the tiny 99.99 dB factor is checked as
    // tightly as the rest.
    EXPECT_NEAR(*factor, c.factor, c.factor * 1e-5f) << c.db;
  }
}

TEST(IniConfig, DialectAndLookups) {
  // Lines starting with ; or # are comments, and a key with nothing after = has an empty value.
  const IniConfig config = parse(
      "; comment\n[a]\nkey = value with blanks  \nempty =\n# another\n[b]\nx=1\n[a]\nkey = "
      "again\n");
  const IniSection* a = config.find_section("a");
  ASSERT_NE(a, nullptr);
  // The repeated [a] section merges with the first: its key replaces the earlier value while empty
  // is still found.
  EXPECT_EQ(a->find("key"), "again");
  EXPECT_EQ(a->find("empty"), "");
  // Key and section lookups are both case-sensitive.
  EXPECT_FALSE(a->find("Key").has_value());
  EXPECT_EQ(config.find_section("b")->find("x"), "1");
  EXPECT_EQ(config.find_section("A"), nullptr);
  // The explicit length keeps the embedded NUL inside the string; such input fails to parse.
  EXPECT_FALSE(IniConfig::parse(std::string("[a]\nk = v\0w\n", 11)).has_value());
  // A section without keys still exists.
  const IniConfig bare = parse("[empty]\n[full]\nk = 1\n");
  ASSERT_NE(bare.find_section("empty"), nullptr);
  EXPECT_FALSE(bare.find_section("empty")->find("k").has_value());
}

}  // namespace
}  // namespace vornix_enhance
