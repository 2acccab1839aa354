/*
 * Reference loops for row-major float products, used by the Einsum and MatMul ops when no packed
 * weight applies. The grouped product multiplies each group's input slice by that group's own
 * weight matrix. Both kernels clear an output row, then accumulate one input element times a whole
 * contiguous weight row, in i, k, j order.
 */
#include "ops/linear_kernels.hpp"

#include <algorithm>

namespace vornix_infer {

void grouped_linear_reference(const float* x, const float* w, float* y, std::size_t rows,
                              std::size_t groups, std::size_t in, std::size_t out) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t g = 0; g < groups; ++g) {
      const float* xg = x + (r * groups + g) * in;
      const float* wg = w + g * in * out;
      float* yg = y + (r * groups + g) * out;
      // Clearing first lets the loop below accumulate; with in = 0 the group's output stays zero.
      std::fill_n(yg, out, 0.0F);
      for (std::size_t i = 0; i < in; ++i) {
        const float v = xg[i];
        const float* row = wg + i * out;
        for (std::size_t h = 0; h < out; ++h) yg[h] += v * row[h];
      }
    }
  }
}

void matmul_reference(const float* a, const float* b, float* y, std::size_t m, std::size_t k,
                      std::size_t n) {
  for (std::size_t i = 0; i < m; ++i) {
    float* row = y + i * n;
    std::fill_n(row, n, 0.0F);
    for (std::size_t p = 0; p < k; ++p) {
      const float v = a[i * k + p];
      const float* brow = b + p * n;
      for (std::size_t j = 0; j < n; ++j) row[j] += v * brow[j];
    }
  }
}

}  // namespace vornix_infer
