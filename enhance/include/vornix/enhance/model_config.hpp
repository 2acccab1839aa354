#pragma once

// The enhancer's reading of the model configuration. A missing section or key is fatal (the
// archive is part of the program); a malformed number is an error carrying the parser's text.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vornix/enhance/error.hpp"
#include "vornix/enhance/ini_config.hpp"

namespace vornix_enhance {

struct ModelSizes {
  std::uint64_t sr = 0;
  std::uint64_t hop_size = 0;
  std::uint64_t fft_size = 0;
  std::uint64_t min_nb_erb_freqs = 0;
  std::uint64_t nb_erb = 0;
  std::uint64_t nb_df = 0;
  std::uint64_t df_order = 0;
  std::uint64_t conv_lookahead = 0;
  std::uint64_t df_lookahead = 0;
  float norm_alpha = 0.0f;
};

// An unsigned key of `section`.
Result<std::uint64_t> read_unsigned(const IniSection& section, std::string_view key);

// The sizes from [df] and [deepfilternet] (df_order and df_lookahead fall back to
// [deepfilternet]) and the normalisation factor ([df] norm_alpha, else derived from norm_tau).
Result<ModelSizes> read_model_sizes(const IniConfig& config);

// [train] model must be "deepfilternet3".
Result<void> check_model_type(const IniConfig& config);

// The linear attenuation limit for a limit in dB (sign ignored): none from 100 dB up, 1.0 (no
// noise reduction) below 0.01 dB, else 10^(-|dB|/20).
std::optional<float> attenuation_limit_from_db(float db);

}  // namespace vornix_enhance
