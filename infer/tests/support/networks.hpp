#pragma once

// The three networks of the compiled-in model archive and the reference outputs computed for
// them by an independent engine.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornix_infer::testing {

// The bytes of an archive member ("enc.onnx", "erb_dec.onnx", "df_dec.onnx").
std::vector<std::byte> network_bytes(std::string_view member);

struct GoldenTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// A tensor of the reference set, e.g. ("encoder", "output", "e0").
GoldenTensor golden_tensor(std::string_view network, std::string_view role, std::string_view name);

}  // namespace vornix_infer::testing
