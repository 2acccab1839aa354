/*
 * Turns a parsed model configuration into the model's sizes, checks the model type and converts an
 * attenuation limit in decibels into a linear factor. Sizes are read from [df], with df_order and
 * df_lookahead falling back to [deepfilternet], and conv_lookahead is taken from [deepfilternet]
 * only. Missing sections or keys end the call through fatal. Text that does not parse as a number,
 * an unusable norm_tau or an unknown model comes back as a Result error instead.
 */
#include "vornix/enhance/model_config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "vornix/base/log.hpp"
#include "vornix/enhance/df_state.hpp"
#include "vornix/enhance/number_parse.hpp"

namespace vornix_enhance {
namespace {

namespace log = vornix_base::log;
// Target name passed with each log message of this file.
constexpr std::string_view kLogTarget = "vornix_enhance::model_config";

// A [df] key that older configurations keep in [deepfilternet] instead.
Result<std::uint64_t> read_unsigned_with_fallback(const IniSection& df,
                                                  const IniSection& deepfilternet,
                                                  std::string_view key) {
  // A key present in [df] wins even when its value fails to parse; [deepfilternet] is read only
  // when [df] lacks the key, and then the key must be there.
  if (const auto text = df.find(key)) return parse_unsigned(*text);
  return parse_unsigned(require_key(deepfilternet, key));
}

Result<float> read_norm_alpha(const IniSection& df, const ModelSizes& sizes) {
  // An explicit norm_alpha takes precedence and is not range-checked; otherwise alpha is derived
  // from norm_tau, the sample rate and the hop size.
  if (const auto alpha = df.find("norm_alpha")) return parse_real(*alpha);
  const auto tau = parse_real(require_key(df, "norm_tau"));
  if (!tau) return std::unexpected(tau.error());
  // The built-in configuration (sr 48000, hop_size 480, norm_tau 1) yields 0.99, as the enhancer
  // tests expect.
  const float alpha = alpha_from_time_constant(sizes.sr, sizes.hop_size, *tau);
  // A factor of 1 freezes the normalisations and one above 1 makes them diverge.
  if (!(alpha < 1.0f)) {
    // Written as !(alpha < 1) so that a NaN alpha, which fails every comparison, is rejected too.
    return fail(
        fmt::format("norm_tau {} gives the normalisation factor {}, not below 1", *tau, alpha));
  }
  return alpha;
}

}  // namespace

// A missing key is fatal; a value that is not plain decimal digits, such as "32.0" or "-480",
// returns parse_unsigned's error.
Result<std::uint64_t> read_unsigned(const IniSection& section, std::string_view key) {
  return parse_unsigned(require_key(section, key));
}

Result<ModelSizes> read_model_sizes(const IniConfig& config) {
  const IniSection& df = require_section(config, "df");
  const IniSection& deepfilternet = require_section(config, "deepfilternet");
  ModelSizes sizes;
  // Each row ties a field of sizes to its section and key; rows are read in order and the first
  // failing one returns its error.
  const struct {
    std::uint64_t* field;
    const IniSection* section;
    std::string_view key;
  } plain_keys[] = {
      {&sizes.sr, &df, "sr"},
      {&sizes.hop_size, &df, "hop_size"},
      {&sizes.fft_size, &df, "fft_size"},
      {&sizes.min_nb_erb_freqs, &df, "min_nb_erb_freqs"},
      {&sizes.nb_erb, &df, "nb_erb"},
      {&sizes.nb_df, &df, "nb_df"},
  };
  for (const auto& key : plain_keys) {
    auto value = read_unsigned(*key.section, key.key);
    if (!value) return std::unexpected(value.error());
    *key.field = *value;
  }
  // The fallback keys are read after the plain ones, so their errors surface only once all six
  // plain keys have parsed.
  auto df_order = read_unsigned_with_fallback(df, deepfilternet, "df_order");
  if (!df_order) return std::unexpected(df_order.error());
  sizes.df_order = *df_order;
  auto conv_lookahead = read_unsigned(deepfilternet, "conv_lookahead");
  if (!conv_lookahead) return std::unexpected(conv_lookahead.error());
  sizes.conv_lookahead = *conv_lookahead;
  auto df_lookahead = read_unsigned_with_fallback(df, deepfilternet, "df_lookahead");
  if (!df_lookahead) return std::unexpected(df_lookahead.error());
  sizes.df_lookahead = *df_lookahead;
  // Must run after sr and hop_size are filled above, since the time-constant conversion uses them.
  auto alpha = read_norm_alpha(df, sizes);
  if (!alpha) return std::unexpected(alpha.error());
  sizes.norm_alpha = *alpha;
  return sizes;
}

Result<void> check_model_type(const IniConfig& config) {
  // The comparison is exact and case-sensitive, so "DeepFilterNet3" is reported as an unsupported
  // type.
  const std::string_view model = require_key(require_section(config, "train"), "model");
  if (model == "deepfilternet3") return {};
  if (model == "deepfilternet2") {
    return fail(
        "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
  }
  return fail(fmt::format("Unsupported model type {}", model));
}

// Only the magnitude counts, so -6 and 6 dB give the same factor. At 100 dB or more there is no
// limit (nullopt), and below 0.01 dB the factor is 1. Otherwise it is 10^(-|db|/20), so 6 dB gives
// about 0.501.
std::optional<float> attenuation_limit_from_db(float db) {
  const float magnitude = std::fabs(db);
  if (magnitude >= 100.0f) return std::nullopt;
  if (magnitude < 0.01f) {
    log::warn(kLogTarget, "Attenuation limit too strong. No noise reduction will be performed");
    // A factor of 1 is the strongest limit; the enhancer tests show the input then passes through
    // unchanged.
    return 1.0f;
  }
  log::info(kLogTarget, "Running with an attenuation limit of {:.0f} dB", magnitude);
  return std::pow(10.0f, magnitude / -20.0f);
}

}  // namespace vornix_enhance
