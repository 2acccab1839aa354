#pragma once

// Step code written once in plain C++ and compiled into each kernel set: the reference set and
// the AVX2 set (whose translation unit is built with -mavx2 -mfma, so the compiler vectorises
// these loops there). Everything here has internal linkage on purpose: an inline function
// emitted from the AVX2 unit must never be the copy that the reference set links to.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "kernels/kernels.hpp"

namespace vornix_infer::kernels {
namespace {

void finish_row(float* row, std::size_t count, float bias, bool relu) {
  for (std::size_t i = 0; i < count; ++i) {
    const float value = row[i] + bias;
    row[i] = relu ? std::max(value, 0.0f) : value;
  }
}

// out[fo] += w * in[fo * stride + offset] for every fo whose input index lies in [0, f_in).
void accumulate_tap(float* out, std::size_t f_out, const float* in, std::size_t f_in,
                    std::size_t stride, std::ptrdiff_t offset, float w) {
  // First fo with fo*stride + offset >= 0, and one past the last with index < f_in.
  std::size_t first = 0;
  if (offset < 0) first = (static_cast<std::size_t>(-offset) + stride - 1) / stride;
  const std::ptrdiff_t room = static_cast<std::ptrdiff_t>(f_in) - offset;
  if (room <= 0) return;
  const std::size_t last = std::min(f_out, (static_cast<std::size_t>(room) + stride - 1) / stride);
  if (first >= last) return;
  // Starts at the first bin read, which lies inside the row (no pointer before it is formed).
  const float* base = in + (static_cast<std::ptrdiff_t>(first * stride) + offset);
  if (stride == 1) {
    for (std::size_t fo = first; fo < last; ++fo) out[fo] += w * base[fo - first];
  } else {
    for (std::size_t fo = first; fo < last; ++fo) out[fo] += w * base[(fo - first) * stride];
  }
}

// Grouped (and depthwise) convolution of one frame, tap by tap.
void conv_frame_by_taps(const PackedConv& packed, const float* const* frames, float* out) {
  const ConvGeometry& g = packed.geometry;
  const std::size_t f_out = g.f_out();
  const std::size_t c_in_group = g.c_in / g.groups;
  const std::size_t c_out_group = g.c_out / g.groups;
  for (std::size_t co = 0; co < g.c_out; ++co) {
    float* row = out + co * f_out;
    std::fill(row, row + f_out, 0.0f);
    const std::size_t group = co / c_out_group;
    for (std::size_t cl = 0; cl < c_in_group; ++cl) {
      const std::size_t ci = group * c_in_group + cl;
      const float* w = packed.weights.data() + ((co * c_in_group + cl) * g.kt) * g.kf;
      for (std::size_t t = 0; t < g.kt; ++t) {
        const float* in = frames[t] + ci * g.f_in;
        for (std::size_t k = 0; k < g.kf; ++k) {
          const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(k * g.dilation_f) -
                                        static_cast<std::ptrdiff_t>(g.pad_f_begin);
          accumulate_tap(row, f_out, in, g.f_in, g.stride_f, offset, w[t * g.kf + k]);
        }
      }
    }
    finish_row(row, f_out, packed.bias[co], packed.relu);
  }
}

void conv_transpose_by_taps(const PackedConvTranspose& packed, const float* in, float* out) {
  const ConvTransposeGeometry& g = packed.geometry;
  const std::size_t f_out = g.f_out();
  const std::size_t c_in_group = g.c_in / g.groups;
  const std::size_t c_out_group = g.c_out / g.groups;
  std::fill(out, out + g.c_out * f_out, 0.0f);
  for (std::size_t ci = 0; ci < g.c_in; ++ci) {
    const std::size_t group = ci / c_in_group;
    const float* row_in = in + ci * g.f_in;
    for (std::size_t ol = 0; ol < c_out_group; ++ol) {
      const std::size_t co = group * c_out_group + ol;
      float* row = out + co * f_out;
      const float* w = packed.weights.data() + (ci * c_out_group + ol) * g.kf;
      for (std::size_t k = 0; k < g.kf; ++k) {
        // Input bin fi lands on output bin fi*stride + k*dilation - pad_begin.
        const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(k * g.dilation_f) -
                                     static_cast<std::ptrdiff_t>(g.pad_f_begin);
        // Input bins whose output bin lies in [0, f_out): fi from `first` up to `last`.
        const auto stride = static_cast<std::ptrdiff_t>(g.stride_f);
        const std::ptrdiff_t first = shift >= 0 ? 0 : (-shift + stride - 1) / stride;
        const std::ptrdiff_t room = static_cast<std::ptrdiff_t>(f_out) - shift;
        const std::ptrdiff_t last =
            room <= 0 ? 0
                      : std::min(static_cast<std::ptrdiff_t>(g.f_in), (room + stride - 1) / stride);
        for (std::ptrdiff_t fi = first; fi < last; ++fi) {
          row[fi * stride + shift] += w[k] * row_in[fi];
        }
      }
    }
  }
  for (std::size_t co = 0; co < g.c_out; ++co) {
    finish_row(out + co * f_out, f_out, packed.bias[co], packed.relu);
  }
}

// One GRU step given this set's matrix-vector product and activations.
template <class MatVec, class Sigmoid, class Tanh>
void gru_step_with(const PackedGru& packed, const float* x, float* h, float* scratch,
                   MatVec matvec_fn, Sigmoid sigmoid_fn, Tanh tanh_fn) {
  const std::size_t n = packed.hidden_size;
  float* gates = scratch;              // 3n: input products of z, r, h (with biases)
  float* recurrent = scratch + 3 * n;  // 2n: Rz h, Rr h; then z, r
  float* candidate = scratch + 5 * n;  // n
  matvec_fn(packed.input_gates, x, gates);
  matvec_fn(packed.reset_update, h, recurrent);
  for (std::size_t j = 0; j < 2 * n; ++j) recurrent[j] += gates[j];
  sigmoid_fn(recurrent, 2 * n);
  const float* z = recurrent;
  float* r = recurrent + n;
  if (packed.linear_before_reset) {
    matvec_fn(packed.candidate, h, candidate);
    for (std::size_t j = 0; j < n; ++j) candidate[j] = gates[2 * n + j] + r[j] * candidate[j];
  } else {
    for (std::size_t j = 0; j < n; ++j) r[j] *= h[j];  // r becomes r*h, no longer needed alone
    matvec_fn(packed.candidate, r, candidate);
    for (std::size_t j = 0; j < n; ++j) candidate[j] += gates[2 * n + j];
  }
  tanh_fn(candidate, n);
  for (std::size_t j = 0; j < n; ++j) h[j] = (1.0f - z[j]) * candidate[j] + z[j] * h[j];
}

}  // namespace
}  // namespace vornix_infer::kernels
