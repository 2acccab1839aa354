#pragma once

// The model archive: a gzip-compressed tar holding the three networks ("enc.onnx",
// "erb_dec.onnx", "df_dec.onnx") and their configuration ("config.ini"), and optionally a model
// identifier ("version.txt"). Members are recognised by the last component of their path.
// Runs on the thread that builds the enhancer; nothing is cached between loads.

#include <cstddef>
#include <span>
#include <vector>

#include "vornix/enhance/error.hpp"
#include "vornix/enhance/ini_config.hpp"

namespace vornix_enhance {

struct DfParams {
  IniConfig config;  // empty when the archive has no "config.ini"
  std::vector<std::byte> encoder_onnx;
  std::vector<std::byte> erb_decoder_onnx;
  std::vector<std::byte> df_decoder_onnx;

  // Reads a whole archive once, front to back. No member is required here.
  static Result<DfParams> from_bytes(std::span<const std::byte> archive);
  // The archive compiled into the program. Its failure is fatal ("Could not load model config").
  static DfParams default_model();
};

}  // namespace vornix_enhance
