#include "ops/gru_kernels.hpp"

#include <cmath>

#include "ops/elementwise.hpp"

namespace vornix_infer {

void gru_step_reference(const GruWeights& g, const float* x, float* h, float* scratch) {
  const std::size_t H = g.hidden;
  float* wx = scratch;          // W x + Wb, 3H
  float* rh = scratch + 3 * H;  // R h + Rb, 3H (the h gate's row uses r * h when not linear)
  for (std::size_t i = 0; i < 3 * H; ++i) {
    float sum = g.b[i];
    const float* row = g.w + i * g.input;
    for (std::size_t k = 0; k < g.input; ++k) sum += row[k] * x[k];
    wx[i] = sum;
  }
  for (std::size_t i = 0; i < 2 * H; ++i) {
    float sum = g.b[3 * H + i];
    const float* row = g.r + i * H;
    for (std::size_t k = 0; k < H; ++k) sum += row[k] * h[k];
    rh[i] = sum;
  }
  float* z = wx;
  float* r = wx + H;
  for (std::size_t i = 0; i < 2 * H; ++i) wx[i] = sigmoid(wx[i] + rh[i]);
  if (g.linear_before_reset) {
    for (std::size_t i = 0; i < H; ++i) {
      float sum = g.b[5 * H + i];
      const float* row = g.r + (2 * H + i) * H;
      for (std::size_t k = 0; k < H; ++k) sum += row[k] * h[k];
      rh[2 * H + i] = r[i] * sum;
    }
  } else {
    // r * h goes through the recurrence; keep it apart from h, which is still needed.
    float* rh_prod = rh;  // the z and r rows of rh are no longer needed
    for (std::size_t k = 0; k < H; ++k) rh_prod[k] = r[k] * h[k];
    for (std::size_t i = 0; i < H; ++i) {
      float sum = g.b[5 * H + i];
      const float* row = g.r + (2 * H + i) * H;
      for (std::size_t k = 0; k < H; ++k) sum += row[k] * rh_prod[k];
      rh[2 * H + i] = sum;
    }
  }
  for (std::size_t i = 0; i < H; ++i) {
    float candidate = std::tanh(wx[2 * H + i] + rh[2 * H + i]);
    h[i] = (1.0F - z[i]) * candidate + z[i] * h[i];
  }
}

}  // namespace vornix_infer
