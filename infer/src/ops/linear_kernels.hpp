#pragma once

#include <cstddef>

namespace vornix_infer {

// y [rows, groups, out] = x [rows, groups, in] times w [groups, in, out], group by group.
void grouped_linear_reference(const float* x, const float* w, float* y, std::size_t rows,
                              std::size_t groups, std::size_t in, std::size_t out);
// y [m, n] = a [m, k] b [k, n].
void matmul_reference(const float* a, const float* b, float* y, std::size_t m, std::size_t k,
                      std::size_t n);

}  // namespace vornix_infer
