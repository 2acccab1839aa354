/*
 * Direct nested loops compute grouped, strided, dilated and padded 2-D convolution and transposed
 * convolution over NCHW floats. ConvOp and ConvTransposeOp run them when no packed kernel was
 * prepared. The output extents come from the ConvShape instead of being recomputed here. Padding
 * is realised by skipping every tap that falls outside the input (for convolution) or the output
 * (for the transpose). Sums accumulate in float.
 */
#include "ops/conv_kernels.hpp"

#include <algorithm>

namespace vornix_infer {

void conv2d_reference(const ConvShape& s, const float* x, const float* w, const float* b,
                      float* y) {
  const std::int64_t n_batch = s.x[0], c_in = s.x[1], h_in = s.x[2], w_in = s.x[3];
  const std::int64_t m_out = s.y[1], h_out = s.y[2], w_out = s.y[3];
  // The channels split evenly into groups. For example, 8 input and 4 output channels with 2
  // groups give 4 input and 2 output channels per group.
  const std::int64_t c_group = c_in / s.group, m_group = m_out / s.group;
  for (std::int64_t n = 0; n < n_batch; ++n) {
    for (std::int64_t m = 0; m < m_out; ++m) {
      // Output channel m reads only the input channels of its own group, m / m_group.
      const std::int64_t g = m / m_group;
      const float* wm = w + m * c_group * s.kh * s.kw;
      float* ym = y + (n * m_out + m) * h_out * w_out;
      for (std::int64_t oh = 0; oh < h_out; ++oh) {
        for (std::int64_t ow = 0; ow < w_out; ++ow) {
          float sum = b ? b[m] : 0.0F;
          for (std::int64_t c = 0; c < c_group; ++c) {
            const float* xc = x + (n * c_in + g * c_group + c) * h_in * w_in;
            const float* wc = wm + c * s.kh * s.kw;
            for (std::int64_t i = 0; i < s.kh; ++i) {
              // The input row for output row oh and tap i goes negative in the front padding. For
              // example, stride 2, pad 1 and dilation 1 at oh 0, i 0 give -1, so that tap is
              // skipped.
              std::int64_t ih = oh * s.stride_h - s.pad_top + i * s.dilation_h;
              if (ih < 0 || ih >= h_in) continue;
              for (std::int64_t j = 0; j < s.kw; ++j) {
                std::int64_t iw = ow * s.stride_w - s.pad_left + j * s.dilation_w;
                if (iw < 0 || iw >= w_in) continue;
                sum += xc[ih * w_in + iw] * wc[i * s.kw + j];
              }
            }
          }
          ym[oh * w_out + ow] = sum;
        }
      }
    }
  }
}

void conv_transpose2d_reference(const ConvShape& s, const float* x, const float* w, const float* b,
                                float* y) {
  const std::int64_t n_batch = s.x[0], c_in = s.x[1], h_in = s.x[2], w_in = s.x[3];
  const std::int64_t m_out = s.y[1], h_out = s.y[2], w_out = s.y[3];
  const std::int64_t c_group = c_in / s.group, m_group = m_out / s.group;
  for (std::int64_t n = 0; n < n_batch; ++n) {
    for (std::int64_t m = 0; m < m_out; ++m)
      std::fill_n(y + (n * m_out + m) * h_out * w_out, h_out * w_out, b ? b[m] : 0.0F);
    for (std::int64_t c = 0; c < c_in; ++c) {
      // Here the group comes from the input channel, and the channel scatters into the m_group
      // outputs of that group.
      const std::int64_t g = c / c_group;
      const float* xc = x + (n * c_in + c) * h_in * w_in;
      for (std::int64_t mg = 0; mg < m_group; ++mg) {
        const std::int64_t m = g * m_group + mg;
        const float* wk = w + (c * m_group + mg) * s.kh * s.kw;
        float* ym = y + (n * m_out + m) * h_out * w_out;
        for (std::int64_t ih = 0; ih < h_in; ++ih) {
          for (std::int64_t iw = 0; iw < w_in; ++iw) {
            const float v = xc[ih * w_in + iw];
            for (std::int64_t i = 0; i < s.kh; ++i) {
              // Each input position scatters into the output position that a forward convolution
              // would have read it from. Targets outside the output, such as the padding, are
              // dropped.
              std::int64_t oh = ih * s.stride_h - s.pad_top + i * s.dilation_h;
              if (oh < 0 || oh >= h_out) continue;
              for (std::int64_t j = 0; j < s.kw; ++j) {
                std::int64_t ow = iw * s.stride_w - s.pad_left + j * s.dilation_w;
                if (ow < 0 || ow >= w_out) continue;
                ym[oh * w_out + ow] += v * wk[i * s.kw + j];
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace vornix_infer
