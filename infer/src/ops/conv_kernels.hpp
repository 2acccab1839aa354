#pragma once

// Plain loops for 2-D convolutions (NCHW); the reference that faster kernels must match.

#include <array>
#include <cstdint>

namespace vornix_infer {

struct ConvShape {
  std::array<std::int64_t, 4> x;  // N, C, H, W of the input
  std::array<std::int64_t, 4> y;  // N, M, H, W of the output
  std::int64_t kh, kw;
  std::int64_t stride_h, stride_w;
  std::int64_t dilation_h, dilation_w;
  std::int64_t pad_top, pad_left;
  std::int64_t group;
};

// y = conv(x, w) + b with w [M, C/group, kh, kw]; `b` may be null.
void conv2d_reference(const ConvShape& s, const float* x, const float* w, const float* b, float* y);
// Transposed: w [C, M/group, kh, kw].
void conv_transpose2d_reference(const ConvShape& s, const float* x, const float* w, const float* b,
                                float* y);

}  // namespace vornix_infer
