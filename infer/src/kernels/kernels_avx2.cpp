// The AVX2/FMA kernel set. This file is compiled with -mavx2 -mfma; nothing in it may run
// before `avx2_kernels` (built without those flags) has checked the CPU.

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/kernels.hpp"
#include "kernels/portable_steps.hpp"

namespace vornix_infer::kernels {
namespace {

static_assert(kPanel == 8, "one AVX2 register holds one panel");

// Lanes [0, count) set, for loads and stores of a row's tail.
__m256i tail_mask(std::size_t count) {
  alignas(32) static constexpr std::int32_t kLanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                          0,  0,  0,  0,  0,  0,  0,  0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes + 8 - count));
}

void store_outputs(float* y, __m256 value, std::size_t count) {
  if (count == kPanel) {
    _mm256_storeu_ps(y, value);
  } else {
    _mm256_maskstore_ps(y, tail_mask(count), value);
  }
}

// How far ahead of the FMAs a matrix-vector block asks for its weight stream (2 KiB). The
// networks' weights are streamed once per frame, and with the hardware prefetcher alone the
// per-frame benchmark showed this loop waiting on memory; 2 KiB ahead measured best of 1-8 KiB.
// A prefetch never faults, so asking past the end of the weights is harmless.
constexpr std::size_t kPrefetchBytes = 2048;
constexpr std::size_t kCacheLine = 64;

// One panel of weights as floats: loaded as they are, or widened from 16-bit integers (not yet
// scaled).
__m256 load_panel(const float* w) {
  return _mm256_loadu_ps(w);
}
__m256 load_panel(const std::int16_t* w) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w))));
}

// One block of Width panels: Chains independent sums over alternate inputs keep enough FMAs in
// flight to hide their latency (Width * Chains = 8 accumulators), summed at the end.
// Fixed-point sums start at zero and are scaled (`scale`, one per output) before the bias joins.
template <std::size_t Width, std::size_t Chains, class Weight>
void matvec_block(const Weight* block, const float* bias, const float* scale, const float* x,
                  std::size_t k, float* y, std::size_t outputs) {
  constexpr bool fixed = std::is_same_v<Weight, std::int16_t>;
  constexpr std::size_t stride = Width * kPanel;
  __m256 acc[Chains][Width];
#pragma GCC unroll 8
  for (std::size_t q = 0; q < Width; ++q) {
    acc[0][q] = fixed ? _mm256_setzero_ps() : _mm256_loadu_ps(bias + q * kPanel);
#pragma GCC unroll 8
    for (std::size_t c = 1; c < Chains; ++c) acc[c][q] = _mm256_setzero_ps();
  }
  std::size_t i = 0;
  for (; i + Chains <= k; i += Chains) {
#pragma GCC unroll 8
    for (std::size_t l = 0; l < Chains * stride * sizeof(Weight); l += kCacheLine) {
      // The address as an integer: near the end it lies past the weights, where no pointer may
      // be formed.
      const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(block) +
                                   i * stride * sizeof(Weight) + kPrefetchBytes + l;
      _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    }
#pragma GCC unroll 8
    for (std::size_t c = 0; c < Chains; ++c) {
      const __m256 xi = _mm256_broadcast_ss(x + i + c);
      const Weight* w = block + (i + c) * stride;
#pragma GCC unroll 8
      for (std::size_t q = 0; q < Width; ++q) {
        acc[c][q] = _mm256_fmadd_ps(load_panel(w + q * kPanel), xi, acc[c][q]);
      }
    }
  }
  for (; i < k; ++i) {
    const __m256 xi = _mm256_broadcast_ss(x + i);
#pragma GCC unroll 8
    for (std::size_t q = 0; q < Width; ++q) {
      acc[0][q] = _mm256_fmadd_ps(load_panel(block + i * stride + q * kPanel), xi, acc[0][q]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t q = 0; q < Width; ++q) {
    __m256 sum = acc[0][q];
#pragma GCC unroll 8
    for (std::size_t c = 1; c < Chains; ++c) sum = _mm256_add_ps(sum, acc[c][q]);
    if constexpr (fixed) {
      sum = _mm256_fmadd_ps(sum, _mm256_loadu_ps(scale + q * kPanel),
                            _mm256_loadu_ps(bias + q * kPanel));
    }
    if (q * kPanel < outputs) {
      store_outputs(y + q * kPanel, sum, std::min(kPanel, outputs - q * kPanel));
    }
  }
}

template <class Weight>
void avx2_matvec_of(const PackedMatVec& packed, const Weight* weights, const float* x, float* y) {
  const std::size_t k = packed.k;
  const std::size_t panels = packed.n_padded / kPanel;
  for (std::size_t g = 0; g < packed.groups; ++g) {
    const Weight* group = weights + g * k * packed.n_padded;
    const float* bias = packed.bias.data() + g * packed.n_padded;
    const float* scales =
        packed.scales.empty() ? nullptr : packed.scales.data() + g * packed.n_padded;
    const float* xg = x + g * k;
    float* yg = y + g * packed.n;
    for (std::size_t first = 0; first < panels; first += kBlockPanels) {
      const Weight* block = group + first * k * kPanel;
      const float* block_bias = bias + first * kPanel;
      const float* block_scales = scales == nullptr ? nullptr : scales + first * kPanel;
      float* out = yg + first * kPanel;
      const std::size_t outputs = packed.n - first * kPanel;
      switch (block_width(first, panels)) {
        case 4:
          matvec_block<4, 2>(block, block_bias, block_scales, xg, k, out, outputs);
          break;
        case 3:
          matvec_block<3, 2>(block, block_bias, block_scales, xg, k, out, outputs);
          break;
        case 2:
          matvec_block<2, 4>(block, block_bias, block_scales, xg, k, out, outputs);
          break;
        default:
          matvec_block<1, 4>(block, block_bias, block_scales, xg, k, out, outputs);
          break;
      }
    }
  }
}

void avx2_matvec(const PackedMatVec& packed, const float* x, float* y) {
  if (packed.precision == WeightPrecision::Fixed16) {
    avx2_matvec_of(packed, packed.fixed_weights.data(), x, y);
  } else {
    avx2_matvec_of(packed, packed.weights.data(), x, y);
  }
}

// e^x for x in [-87, 88] (clamped, so that 2^n stays a normal float), relative error about 2e-7:
// Cody-Waite reduction to
// [-ln2/2, ln2/2] and a degree-6 polynomial.
__m256 exp_ps(__m256 x) {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // 2^n built in the exponent field; n stays within [-126, 127] after the clamp.
  const __m256i exponent =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(exponent));
}

__m256 sigmoid_ps(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(one, _mm256_add_ps(one, exp_ps(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// tanh x = sign(x) (1 - 2 / (e^{2|x|} + 1)) where that subtraction loses little; below 0.625 an
// odd polynomial keeps the relative error near float rounding instead.
__m256 tanh_ps(__m256 x) {
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const __m256 ax = _mm256_andnot_ps(sign_bit, x);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 e = exp_ps(_mm256_add_ps(ax, ax));
  const __m256 large =
      _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
  const __m256 z = _mm256_mul_ps(ax, ax);
  __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.06390887954e-2f));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-5.37397155531e-2f));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.33314422036e-1f));
  p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-3.33332819422e-1f));
  const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, z), ax, ax);
  const __m256 use_small = _mm256_cmp_ps(ax, _mm256_set1_ps(0.625f), _CMP_LT_OQ);
  const __m256 magnitude = _mm256_blendv_ps(large, small, use_small);
  return _mm256_or_ps(magnitude, _mm256_and_ps(sign_bit, x));
}

template <__m256 (*Function)(__m256)>
void apply(float* values, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(values + i, Function(_mm256_loadu_ps(values + i)));
  if (i < count) {
    const __m256i mask = tail_mask(count - i);
    _mm256_maskstore_ps(values + i, mask, Function(_mm256_maskload_ps(values + i, mask)));
  }
}

void avx2_sigmoid(float* values, std::size_t count) {
  apply<sigmoid_ps>(values, count);
}
void avx2_tanh(float* values, std::size_t count) {
  apply<tanh_ps>(values, count);
}

void avx2_gru_step(const PackedGru& packed, const float* x, float* h, float* scratch) {
  gru_step_with(packed, x, h, scratch, avx2_matvec, avx2_sigmoid, avx2_tanh);
}

// Pointwise convolution: out[co][f] = sum_ci w[ci][co] in[ci][f], for Rows output channels
// from co0 and Vectors vectors of bins from f0 (the last one possibly partial). Every input
// vector feeds Rows FMAs; Rows * Vectors = 8 accumulators hide the FMA latency.
template <std::size_t Rows, std::size_t Vectors>
void pointwise_block(const PackedConv& packed, const float* in, float* out, std::size_t co0,
                     std::size_t f0) {
  const ConvGeometry& g = packed.geometry;
  const std::size_t f = g.f_in;
  const float* w = packed.weights.data() + co0;
  const std::size_t count = std::min<std::size_t>(Vectors * 8, f - f0);
  const __m256i mask = tail_mask(count - (Vectors - 1) * 8);
  const bool whole = count == Vectors * 8;
  __m256 acc[Rows][Vectors];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) {
#pragma GCC unroll 4
    for (std::size_t v = 0; v < Vectors; ++v) acc[r][v] = _mm256_set1_ps(packed.bias[co0 + r]);
  }
  for (std::size_t ci = 0; ci < g.c_in; ++ci) {
    const float* row = in + ci * f + f0;
    __m256 x[Vectors];
#pragma GCC unroll 4
    for (std::size_t v = 0; v + 1 < Vectors; ++v) x[v] = _mm256_loadu_ps(row + v * 8);
    x[Vectors - 1] = whole ? _mm256_loadu_ps(row + (Vectors - 1) * 8)
                           : _mm256_maskload_ps(row + (Vectors - 1) * 8, mask);
    const float* wc = w + ci * g.c_out;
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
      const __m256 wr = _mm256_broadcast_ss(wc + r);
#pragma GCC unroll 4
      for (std::size_t v = 0; v < Vectors; ++v) acc[r][v] = _mm256_fmadd_ps(wr, x[v], acc[r][v]);
    }
  }
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) {
    float* dest = out + (co0 + r) * f + f0;
#pragma GCC unroll 4
    for (std::size_t v = 0; v < Vectors; ++v) {
      const __m256 value = packed.relu ? _mm256_max_ps(acc[r][v], zero) : acc[r][v];
      if (v + 1 < Vectors || whole) {
        _mm256_storeu_ps(dest + v * 8, value);
      } else {
        _mm256_maskstore_ps(dest + v * 8, mask, value);
      }
    }
  }
}

// Output channels co0 .. co0 + Rows - 1 over every bin.
template <std::size_t Rows>
void pointwise_rows(const PackedConv& packed, const float* in, float* out, std::size_t co0) {
  const std::size_t f = packed.geometry.f_in;
  std::size_t f0 = 0;
  if constexpr (Rows <= 4) {
    for (; f0 + 8 < f; f0 += 16) pointwise_block<Rows, 2>(packed, in, out, co0, f0);
  }
  for (; f0 < f; f0 += 8) pointwise_block<Rows, 1>(packed, in, out, co0, f0);
}

void avx2_pointwise(const PackedConv& packed, const float* in, float* out) {
  const std::size_t c_out = packed.geometry.c_out;
  std::size_t co = 0;
  if (packed.geometry.f_in <= 8) {
    for (; co + 8 <= c_out; co += 8) pointwise_rows<8>(packed, in, out, co);
  }
  for (; co + 4 <= c_out; co += 4) pointwise_rows<4>(packed, in, out, co);
  for (; co < c_out; ++co) pointwise_rows<1>(packed, in, out, co);
}

// Eight input bins, in[first + l * Stride] for lanes l = 0..7, all inside the row.
template <std::size_t Stride>
__m256 load_bins(const float* in) {
  if constexpr (Stride == 1) {
    return _mm256_loadu_ps(in);
  } else {
    // Every other bin of sixteen: even lanes of both halves, then the halves put in order.
    const __m256 low = _mm256_loadu_ps(in);
    const __m256 high = _mm256_loadu_ps(in + 8);
    const __m256 evens = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(evens), 0xd8));
  }
}

// The same near the ends of the row, where bins outside it read as zero: a masked gather,
// which touches only the lanes inside the row.
template <std::size_t Stride>
__m256 load_bins_clipped(const float* in, std::size_t f_in, std::ptrdiff_t first) {
  const __m256i lanes = _mm256_setr_epi32(0, Stride, 2 * Stride, 3 * Stride, 4 * Stride, 5 * Stride,
                                          6 * Stride, 7 * Stride);
  const __m256i index = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first)), lanes);
  const __m256i inside =
      _mm256_and_si256(_mm256_cmpgt_epi32(index, _mm256_set1_epi32(-1)),
                       _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(f_in)), index));
  return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), in, index, _mm256_castsi256_ps(inside), 4);
}

// Eight bins at in[first + l * Stride], choosing the plain load where the row allows it.
template <std::size_t Stride>
__m256 load_bins_anywhere(const float* in, std::size_t f_in, std::ptrdiff_t first) {
  const std::ptrdiff_t last = first + static_cast<std::ptrdiff_t>(7 * Stride);
  if (first >= 0 && last < static_cast<std::ptrdiff_t>(f_in)) return load_bins<Stride>(in + first);
  return load_bins_clipped<Stride>(in, f_in, first);
}

// The input rows of one group as a block reads them: row t * channels + cl is input channel cl
// of the group in frame t; bin b of the padded axis is row[b - pad_begin], zero outside [0,
// length).
struct GroupRows {
  const float* const* rows = nullptr;
  std::size_t length = 0;
  std::ptrdiff_t pad_begin = 0;
};

// Output channels co0 .. co0 + Rows - 1 (one group) at bins f0 .. f0 + 8 * Vectors (the last
// vector possibly partial), summed in registers over every tap of the group's input channels and
// time window. Each loaded input vector feeds Rows FMAs; the counts are template arguments so
// that the Rows * Vectors accumulators stay in registers.
// Applies the fused ReLU and writes a block of accumulators to its output rows.
template <std::size_t Rows, std::size_t Vectors>
void store_block(const PackedConv& packed, const __m256 (&acc)[Rows][Vectors], std::size_t f_out,
                 std::size_t co0, std::size_t f0, float* out) {
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 4
  for (std::size_t r = 0; r < Rows; ++r) {
    float* row = out + (co0 + r) * f_out;
#pragma GCC unroll 4
    for (std::size_t v = 0; v < Vectors; ++v) {
      const __m256 value = packed.relu ? _mm256_max_ps(acc[r][v], zero) : acc[r][v];
      const std::size_t bin = f0 + v * 8;
      if (bin + 8 <= f_out) {
        _mm256_storeu_ps(row + bin, value);
      } else {
        _mm256_maskstore_ps(row + bin, tail_mask(f_out - bin), value);
      }
    }
  }
}

// Clipped: some tap of the block reaches past an end of the rows, so its vectors are assembled
// lane by lane; otherwise every load is a plain one (a separate loop, so that the accumulators
// stay in registers).
template <std::size_t Stride, std::size_t Rows, std::size_t Vectors, bool Clipped>
void conv_block(const PackedConv& packed, const GroupRows& rows, std::size_t f_out, std::size_t co0,
                std::size_t f0, float* out) {
  const ConvGeometry& g = packed.geometry;
  const std::size_t c_in_group = g.c_in / g.groups;
  const std::size_t taps = c_in_group * g.kt * g.kf;  // weights per output channel
  const float* weights = packed.weights.data() + co0 * taps;
  __m256 acc[Rows][Vectors];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < Rows; ++r) {
#pragma GCC unroll 4
    for (std::size_t v = 0; v < Vectors; ++v) acc[r][v] = _mm256_set1_ps(packed.bias[co0 + r]);
  }
  // One frequency tap (pointwise in frequency, any time window): a single loop over the rows.
  if constexpr (!Clipped) {
    if (g.kf == 1) {
      const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(f0 * Stride) - rows.pad_begin;
      for (std::size_t j = 0, t = 0, cl = 0; j < c_in_group * g.kt; ++j) {
        const float* in = rows.rows[j] + first;
        const float* w = weights + cl * g.kt + t;
        if (++cl == c_in_group) {
          cl = 0;
          ++t;
        }
#pragma GCC unroll 8
        for (std::size_t v = 0; v < Vectors; ++v) {
          const __m256 x = load_bins<Stride>(in + v * 8 * Stride);
#pragma GCC unroll 8
          for (std::size_t r = 0; r < Rows; ++r) {
            acc[r][v] = _mm256_fmadd_ps(_mm256_broadcast_ss(w + r * taps), x, acc[r][v]);
          }
        }
      }
      store_block<Rows, Vectors>(packed, acc, f_out, co0, f0, out);
      return;
    }
  }
  // Rows run frame by frame (consecutive rows adjacent in memory); weights channel by channel.
  for (std::size_t j = 0, t = 0, cl = 0; j < c_in_group * g.kt; ++j) {
    const float* in = rows.rows[j];
    std::size_t tap = (cl * g.kt + t) * g.kf;
    if (++cl == c_in_group) {
      cl = 0;
      ++t;
    }
    for (std::size_t k = 0; k < g.kf; ++k, ++tap) {
      const std::ptrdiff_t first =
          static_cast<std::ptrdiff_t>(f0 * Stride + k * g.dilation_f) - rows.pad_begin;
      // The weights first, then one input vector at a time: Rows + 1 + Rows * Vectors
      // registers at most.
      __m256 w[Rows];
#pragma GCC unroll 8
      for (std::size_t r = 0; r < Rows; ++r) w[r] = _mm256_broadcast_ss(weights + r * taps + tap);
#pragma GCC unroll 8
      for (std::size_t v = 0; v < Vectors; ++v) {
        const std::ptrdiff_t at = first + static_cast<std::ptrdiff_t>(v * 8 * Stride);
        __m256 x;
        if constexpr (Clipped) {
          x = load_bins_anywhere<Stride>(in, rows.length, at);
        } else {
          x = load_bins<Stride>(in + at);
        }
#pragma GCC unroll 8
        for (std::size_t r = 0; r < Rows; ++r) acc[r][v] = _mm256_fmadd_ps(w[r], x, acc[r][v]);
      }
    }
  }
  store_block<Rows, Vectors>(packed, acc, f_out, co0, f0, out);
}

// One block, with plain loads when none of its taps reaches past an end of the rows.
template <std::size_t Stride, std::size_t Rows, std::size_t Vectors>
void conv_block_at(const PackedConv& packed, const GroupRows& rows, std::size_t f_out,
                   std::size_t co0, std::size_t f0, float* out) {
  const ConvGeometry& g = packed.geometry;
  // Bins the block reads, from its first tap's first lane to its last tap's last lane (stride 2
  // loads sixteen bins per vector).
  const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(f0 * Stride) - rows.pad_begin;
  const std::ptrdiff_t last =
      first + static_cast<std::ptrdiff_t>((g.kf - 1) * g.dilation_f + Vectors * 8 * Stride - 1);
  if (first >= 0 && last < static_cast<std::ptrdiff_t>(rows.length)) {
    conv_block<Stride, Rows, Vectors, false>(packed, rows, f_out, co0, f0, out);
  } else {
    conv_block<Stride, Rows, Vectors, true>(packed, rows, f_out, co0, f0, out);
  }
}

// All bins of output channels co0 .. co0 + Rows - 1, in blocks of Vectors vectors and a tail.
template <std::size_t Stride, std::size_t Rows, std::size_t Vectors>
void conv_rows(const PackedConv& packed, const GroupRows& rows, std::size_t f_out, std::size_t co0,
               float* out) {
  std::size_t f0 = 0;
  for (; f0 + Vectors * 8 <= f_out; f0 += Vectors * 8) {
    conv_block_at<Stride, Rows, Vectors>(packed, rows, f_out, co0, f0, out);
  }
  constexpr std::size_t kHalf = Vectors / 2 + Vectors % 2;
  if constexpr (Vectors > 1) {
    if ((f_out - f0 + 7) / 8 >= kHalf && kHalf > 1) {
      conv_block_at<Stride, Rows, kHalf>(packed, rows, f_out, co0, f0, out);
      f0 += kHalf * 8;
    }
  }
  for (; f0 < f_out; f0 += 8) conv_block_at<Stride, Rows, 1>(packed, rows, f_out, co0, f0, out);
}

// Room for a group's padded rows on the stack: small groups (depthwise, few input channels) are
// copied once with their zero padding so that every tap loads whole vectors.
constexpr std::size_t kPaddedFloats = 4096;
// Input rows (channels of a group times frames of the window) that the register kernel takes.
constexpr std::size_t kMaxGroupRows = 1024;

// Grouped and depthwise convolution: four output channels at a time where a group has them
// (they share every input load), else one channel at a time with more bins in flight.
template <std::size_t Stride>
void conv_by_taps_in_registers(const PackedConv& packed, const float* const* frames, float* out) {
  const ConvGeometry& g = packed.geometry;
  if ((g.c_in / g.groups) * g.kt > kMaxGroupRows) {
    conv_frame_by_taps(packed, frames, out);
    return;
  }
  const std::size_t f_out = g.f_out();
  const std::size_t c_in_group = g.c_in / g.groups;
  const std::size_t c_out_group = g.c_out / g.groups;
  // Bins a block may read on the padded axis: whole vectors past the last output bin, and the
  // sixteen-bin loads of stride 2.
  const std::size_t reach = ((f_out + 7) / 8 * 8 - 1) * Stride + (g.kf - 1) * g.dilation_f + Stride;
  const std::size_t padded = std::max(reach, g.pad_f_begin + g.f_in);
  const bool copy =
      (g.pad_f_begin > 0 || reach > g.f_in) && c_in_group * g.kt * padded <= kPaddedFloats;
  alignas(32) float buffer[kPaddedFloats];
  const float* row_pointers[kMaxGroupRows];
  for (std::size_t group = 0; group < g.groups; ++group) {
    GroupRows rows{.rows = row_pointers,
                   .length = g.f_in,
                   .pad_begin = static_cast<std::ptrdiff_t>(g.pad_f_begin)};
    for (std::size_t cl = 0; cl < c_in_group; ++cl) {
      for (std::size_t t = 0; t < g.kt; ++t) {
        const float* source = frames[t] + (group * c_in_group + cl) * g.f_in;
        if (!copy) {
          row_pointers[t * c_in_group + cl] = source;
          continue;
        }
        float* row = buffer + (t * c_in_group + cl) * padded;
        std::fill_n(row, g.pad_f_begin, 0.0f);
        std::copy_n(source, g.f_in, row + g.pad_f_begin);
        std::fill(row + g.pad_f_begin + g.f_in, row + padded, 0.0f);
        row_pointers[t * c_in_group + cl] = row;
      }
    }
    if (copy) rows = GroupRows{.rows = row_pointers, .length = padded, .pad_begin = 0};
    const std::size_t end = (group + 1) * c_out_group;
    std::size_t co = group * c_out_group;
    for (; co + 4 <= end; co += 4) conv_rows<Stride, 4, 2>(packed, rows, f_out, co, out);
    for (; co < end; ++co) conv_rows<Stride, 1, 4>(packed, rows, f_out, co, out);
  }
}

// Depthwise convolution (one input channel per output channel): each channel's rows are copied
// into a zero-padded buffer whose padding is written once, then every tap loads whole vectors.
template <std::size_t Stride>
bool depthwise_padded(const PackedConv& packed, const float* const* frames, float* out) {
  const ConvGeometry& g = packed.geometry;
  const std::size_t f_out = g.f_out();
  const std::size_t reach = ((f_out + 7) / 8 * 8 - 1) * Stride + (g.kf - 1) * g.dilation_f + Stride;
  const std::size_t padded = (std::max(reach, g.pad_f_begin + g.f_in) + 7) / 8 * 8;
  if (g.kt * padded > kPaddedFloats) return false;
  alignas(32) float buffer[kPaddedFloats];
  std::fill_n(buffer, g.kt * padded, 0.0f);
  const std::size_t taps = g.kt * g.kf;
  const __m256 zero = _mm256_setzero_ps();
  const __m256i row_tail = tail_mask(g.f_in % 8 == 0 ? 8 : g.f_in % 8);
  for (std::size_t c = 0; c < g.c_out; ++c) {
    for (std::size_t t = 0; t < g.kt; ++t) {
      const float* source = frames[t] + c * g.f_in;
      float* target = buffer + t * padded + g.pad_f_begin;
      std::size_t i = 0;
      for (; i + 8 < g.f_in; i += 8) _mm256_storeu_ps(target + i, _mm256_loadu_ps(source + i));
      _mm256_maskstore_ps(target + i, row_tail, _mm256_maskload_ps(source + i, row_tail));
    }
    const float* w = packed.weights.data() + c * taps;
    const __m256 bias = _mm256_set1_ps(packed.bias[c]);
    float* row = out + c * f_out;
    for (std::size_t f0 = 0; f0 < f_out; f0 += 8) {
      __m256 acc = bias;
      for (std::size_t t = 0; t < g.kt; ++t) {
        const float* in = buffer + t * padded + f0 * Stride;
        for (std::size_t k = 0; k < g.kf; ++k) {
          acc = _mm256_fmadd_ps(_mm256_broadcast_ss(w + t * g.kf + k),
                                load_bins<Stride>(in + k * g.dilation_f), acc);
        }
      }
      if (packed.relu) acc = _mm256_max_ps(acc, zero);
      if (f0 + 8 <= f_out) {
        _mm256_storeu_ps(row + f0, acc);
      } else {
        _mm256_maskstore_ps(row + f0, tail_mask(f_out - f0), acc);
      }
    }
  }
  return true;
}

void avx2_conv_frame(const PackedConv& packed, const float* const* frames, float* out) {
  if (packed.kind == ConvKind::Pointwise) {
    avx2_pointwise(packed, frames[0], out);
  } else if (packed.geometry.stride_f == 1) {
    if (packed.kind != ConvKind::Depthwise || !depthwise_padded<1>(packed, frames, out)) {
      conv_by_taps_in_registers<1>(packed, frames, out);
    }
  } else if (packed.geometry.stride_f == 2) {
    if (packed.kind != ConvKind::Depthwise || !depthwise_padded<2>(packed, frames, out)) {
      conv_by_taps_in_registers<2>(packed, frames, out);
    }
  } else {
    conv_frame_by_taps(packed, frames, out);
  }
}

// Depthwise transposed convolution with stride 2, computed as two stride-1 correlations: output
// bin 2m + p (phase p) sums w[k] in[m + (p + pad_begin - k * dilation) / 2] over the taps k whose
// numerator is even. Each channel's row is copied into a zero-margined buffer so that every tap
// loads whole vectors; the two phases are then interleaved into sixteen output bins.
constexpr std::size_t kTransposeRowFloats = 1024;

bool depthwise_transpose_stride2(const PackedConvTranspose& packed, const float* in, float* out) {
  const ConvTransposeGeometry& g = packed.geometry;
  if (g.stride_f != 2 || g.groups != g.c_in || g.c_out != g.c_in) return false;
  const std::size_t f_out = g.f_out();
  const std::ptrdiff_t pad = static_cast<std::ptrdiff_t>(g.pad_f_begin);
  const std::ptrdiff_t reach = static_cast<std::ptrdiff_t>((g.kf - 1) * g.dilation_f);
  // Input offsets d = (p + pad - k * dilation) / 2 lie in [(-reach + pad) / 2 - 1, (pad + 1) / 2].
  const std::ptrdiff_t margin = std::max<std::ptrdiff_t>(0, (reach - pad) / 2 + 1);
  const std::size_t pairs = (f_out + 15) / 16;  // blocks of eight bins of each phase
  const std::size_t length =
      static_cast<std::size_t>(margin) + pairs * 8 + static_cast<std::size_t>(pad + 1) / 2 + 1;
  const std::size_t row_floats = std::max(length, static_cast<std::size_t>(margin) + g.f_in);
  if (g.kf > 32 || row_floats > kTransposeRowFloats) return false;
  // Per phase: the taps that reach it and the offsets they read at.
  std::size_t tap_count[2] = {0, 0};
  std::size_t tap_index[2][32];
  std::ptrdiff_t tap_offset[2][32];
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t k = 0; k < g.kf; ++k) {
      const std::ptrdiff_t numerator =
          static_cast<std::ptrdiff_t>(p) + pad - static_cast<std::ptrdiff_t>(k * g.dilation_f);
      if (numerator % 2 != 0) continue;
      tap_index[p][tap_count[p]] = k;
      tap_offset[p][tap_count[p]] = margin + numerator / 2;
      ++tap_count[p];
    }
  }
  alignas(32) float buffer[kTransposeRowFloats];
  std::fill_n(buffer, row_floats, 0.0f);
  const __m256 zero = _mm256_setzero_ps();
  for (std::size_t c = 0; c < g.c_in; ++c) {
    std::copy_n(in + c * g.f_in, g.f_in, buffer + margin);
    const float* w = packed.weights.data() + c * g.kf;
    const __m256 bias = _mm256_set1_ps(packed.bias[c]);
    float* row = out + c * f_out;
    for (std::size_t m = 0; m < pairs * 8; m += 8) {
      __m256 phase[2];
#pragma GCC unroll 2
      for (std::size_t p = 0; p < 2; ++p) {
        __m256 acc = bias;
        for (std::size_t j = 0; j < tap_count[p]; ++j) {
          acc = _mm256_fmadd_ps(_mm256_broadcast_ss(w + tap_index[p][j]),
                                _mm256_loadu_ps(buffer + m + tap_offset[p][j]), acc);
        }
        phase[p] = packed.relu ? _mm256_max_ps(acc, zero) : acc;
      }
      // Lanes e0 o0 e1 o1 ... : unpack within 128-bit halves, then put the halves in order.
      const __m256 low = _mm256_unpacklo_ps(phase[0], phase[1]);
      const __m256 high = _mm256_unpackhi_ps(phase[0], phase[1]);
      const __m256 first = _mm256_permute2f128_ps(low, high, 0x20);
      const __m256 second = _mm256_permute2f128_ps(low, high, 0x31);
      const std::size_t bin = 2 * m;
      if (bin + 16 <= f_out) {
        _mm256_storeu_ps(row + bin, first);
        _mm256_storeu_ps(row + bin + 8, second);
      } else {
        store_outputs(row + bin, first, std::min<std::size_t>(8, f_out - bin));
        if (bin + 8 < f_out) store_outputs(row + bin + 8, second, f_out - bin - 8);
      }
    }
    // Clear the copied bins again so the next channel's margins stay zero.
    std::fill_n(buffer + margin, g.f_in, 0.0f);
  }
  return true;
}

void avx2_conv_transpose_frame(const PackedConvTranspose& packed, const float* in, float* out) {
  if (!depthwise_transpose_stride2(packed, in, out)) conv_transpose_by_taps(packed, in, out);
}

constexpr KernelSet kAvx2{
    .name = "avx2",
    .matvec = avx2_matvec,
    .gru_step = avx2_gru_step,
    .conv_frame = avx2_conv_frame,
    .conv_transpose_frame = avx2_conv_transpose_frame,
    .sigmoid = avx2_sigmoid,
    .tanh = avx2_tanh,
};

}  // namespace

namespace detail {
const KernelSet& avx2_kernels_unchecked() {
  return kAvx2;
}
}  // namespace detail

}  // namespace vornix_infer::kernels
