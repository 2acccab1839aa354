#pragma once

#include <cstddef>

namespace vornix_infer {

// One direction's weights in ONNX layout: W [3H, I], R [3H, H], B [6H] (Wb then Rb), gates z, r, h.
struct GruWeights {
  const float* w;
  const float* r;
  const float* b;
  std::size_t input;
  std::size_t hidden;
  bool linear_before_reset;
};

// Advances `h` by one input vector `x`; `scratch` holds 6 * hidden floats.
void gru_step_reference(const GruWeights& weights, const float* x, float* h, float* scratch);

}  // namespace vornix_infer
