#pragma once

// Compute kernels for one streaming step (one frame, batch 1).
//
// Weights are packed once, at plan time, by the `pack_*` functions (which allocate and validate);
// the step functions then only read the packed weights, take their inputs and outputs as plain
// pointers sized by the packed geometry, and never allocate, lock or throw. Every step function
// has a portable reference version and an AVX2/FMA one; the free functions call the best one the
// CPU supports (decided once, at start-up). Both read the same packed layout, so a plan made on
// one machine runs with either.
//
// Matrix-vector (and so GRU) weights may be packed as 16-bit integers with one scale per output
// (WeightPrecision::Fixed16): the kernels widen them to f32 as they load them, sum in f32 and
// apply the scale once per output, so a step reads half the weight bytes.
//
// Layouts (row-major, float32 unless packed in 16 bits):
//   matrix-vector   x[groups][k]  ->  y[groups][n]
//   conv frame      one frame is [channels][frequency]; the time window is given as `kt`
//                   frame pointers, oldest first (tap t of the kernel reads frames[t])
//   GRU             x[input], h[hidden] (updated in place)

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vornix/infer/error.hpp"
#include "vornix/infer/plan.hpp"

namespace vornix_infer::kernels {

// Outputs of a matrix-vector product are packed in panels of this many lanes, and panels in
// blocks of up to kBlockPanels whose weights are interleaved input by input, so that one pass
// over the inputs reads a single sequential stream.
inline constexpr std::size_t kPanel = 8;
inline constexpr std::size_t kBlockPanels = 4;

// Panels in the block that starts at panel `first` of `panels`.
inline std::size_t block_width(std::size_t first, std::size_t panels) {
  return panels - first < kBlockPanels ? panels - first : kBlockPanels;
}

// ---- matrix-vector product ------------------------------------------------------------------

// How the unpacked weights of one group are laid out.
enum class WeightOrder {
  OutputMajor,  // w[n][k]: ONNX GRU weights, Gemm with transB
  InputMajor,   // w[k][n]: MatMul right operand, Einsum "btgi,gih->btgh" per group g
};

// y[g][j] = sum_i w[g](i, j) x[g][i] + bias[g][j], for every group g.
struct PackedMatVec {
  std::size_t groups = 0;
  std::size_t k = 0;         // inputs per group
  std::size_t n = 0;         // outputs per group
  std::size_t n_padded = 0;  // n rounded up to kPanel
  WeightPrecision precision = WeightPrecision::Full;
  // Per group, per block (the one starting at panel p begins at p * k * kPanel and is
  // width = block_width(p, n_padded / kPanel) panels wide), per input i: width * kPanel
  // weights, output j of the block at lane j (zero beyond n). In `weights` (Full) or in
  // `fixed_weights` (Fixed16, weight = fixed * scale of its output); the other one is empty.
  std::vector<float> weights;
  std::vector<std::int16_t> fixed_weights;
  std::vector<float> scales;  // Fixed16: groups * n_padded, laid out like `bias`; else empty
  std::vector<float> bias;    // groups * n_padded, zeros when the product has no bias

  std::size_t input_size() const { return groups * k; }
  std::size_t output_size() const { return groups * n; }
  // Bytes one product reads from its packed weights, scales and bias.
  std::size_t bytes() const {
    return (weights.size() + scales.size() + bias.size()) * sizeof(float) +
           fixed_weights.size() * sizeof(std::int16_t);
  }
};

// `weights` holds groups blocks of k*n values in `order`; `bias` is empty or groups*n values.
Result<PackedMatVec> pack_matvec(std::size_t groups, std::size_t k, std::size_t n,
                                 WeightOrder order, std::span<const float> weights,
                                 std::span<const float> bias,
                                 WeightPrecision precision = WeightPrecision::Full);

// x has input_size() values, y output_size(); they must not overlap.
void matvec(const PackedMatVec& packed, const float* x, float* y);

// ---- GRU step (ONNX gate order z, r, h; forward direction; batch 1) ---------------------------

struct PackedGru {
  std::size_t input_size = 0;
  std::size_t hidden_size = 0;
  bool linear_before_reset = false;
  PackedMatVec
      input_gates;  // W x + (Wb + Rb for z, r; Wb, plus Rb unless linear_before_reset, for h)
  PackedMatVec reset_update;  // Rz, Rr applied to h (no bias)
  PackedMatVec candidate;     // Rh applied to h (or to r*h), with Rbh when linear_before_reset

  // Floats of scratch space `gru_step` needs.
  std::size_t scratch_size() const { return 6 * hidden_size; }
  std::size_t bytes() const {
    return input_gates.bytes() + reset_update.bytes() + candidate.bytes();
  }
};

// w: [3*hidden][input], r: [3*hidden][hidden], bias: empty or [6*hidden] (Wb then Rb), all in
// ONNX gate order z, r, h (one direction of the ONNX W, R and B inputs).
Result<PackedGru> pack_gru(std::size_t input_size, std::size_t hidden_size,
                           bool linear_before_reset, std::span<const float> w,
                           std::span<const float> r, std::span<const float> bias,
                           WeightPrecision precision = WeightPrecision::Full);

// h <- GRU(x, h). x has input_size values, h hidden_size, scratch scratch_size(); none overlap.
void gru_step(const PackedGru& packed, const float* x, float* h, float* scratch);

// ---- 2-D convolution of one frame over frequency, with a window of kt frames in time ----------

struct ConvGeometry {
  std::size_t c_in = 0;
  std::size_t c_out = 0;
  std::size_t groups = 1;
  std::size_t kt = 1;  // kernel taps in time (frames in the window)
  std::size_t kf = 1;  // kernel taps in frequency
  std::size_t f_in = 0;
  std::size_t stride_f = 1;
  std::size_t dilation_f = 1;
  std::size_t pad_f_begin = 0;  // zero bins in front of the frequency axis
  std::size_t pad_f_end = 0;

  std::size_t f_out() const;  // 0 when the kernel does not fit
};

enum class ConvKind { General, Depthwise, Pointwise };

struct PackedConv {
  ConvGeometry geometry;
  ConvKind kind = ConvKind::General;
  bool relu = false;
  // General, Depthwise: [c_out][c_in/groups][kt][kf] as given.
  // Pointwise (kt = kf = 1, groups = 1, stride 1, no padding): [c_in][c_out] (transposed).
  std::vector<float> weights;
  std::vector<float> bias;  // c_out values, zeros when the convolution has no bias

  std::size_t output_size() const { return geometry.c_out * geometry.f_out(); }
  std::size_t bytes() const { return (weights.size() + bias.size()) * sizeof(float); }
};

// weights: ONNX Conv layout [c_out][c_in/groups][kt][kf]; bias empty or c_out values; `relu`
// fuses a following Relu.
Result<PackedConv> pack_conv(const ConvGeometry& geometry, std::span<const float> weights,
                             std::span<const float> bias, bool relu);

// frames: geometry.kt pointers, oldest first, each to [c_in][f_in]. out: [c_out][f_out], not
// overlapping any frame.
void conv_frame(const PackedConv& packed, const float* const* frames, float* out);

// ---- transposed convolution over frequency (one frame, kernel of one frame in time) -----------

struct ConvTransposeGeometry {
  std::size_t c_in = 0;
  std::size_t c_out = 0;
  std::size_t groups = 1;
  std::size_t kf = 1;
  std::size_t f_in = 0;
  std::size_t stride_f = 1;
  std::size_t dilation_f = 1;
  std::size_t pad_f_begin = 0;  // bins cut from the front of the full output
  std::size_t pad_f_end = 0;
  std::size_t output_padding_f = 0;

  std::size_t f_out() const;  // 0 when nothing remains
};

struct PackedConvTranspose {
  ConvTransposeGeometry geometry;
  bool relu = false;
  std::vector<float> weights;  // [c_in][c_out/groups][kf] as given
  std::vector<float> bias;     // c_out values

  std::size_t output_size() const { return geometry.c_out * geometry.f_out(); }
  std::size_t bytes() const { return (weights.size() + bias.size()) * sizeof(float); }
};

// weights: ONNX ConvTranspose layout [c_in][c_out/groups][1][kf] (time kernel of one frame).
Result<PackedConvTranspose> pack_conv_transpose(const ConvTransposeGeometry& geometry,
                                                std::span<const float> weights,
                                                std::span<const float> bias, bool relu);

// in: [c_in][f_in]; out: [c_out][f_out], not overlapping in.
void conv_transpose_frame(const PackedConvTranspose& packed, const float* in, float* out);

// ---- element-wise activations, in place -------------------------------------------------------

void sigmoid(float* values, std::size_t count);
void tanh(float* values, std::size_t count);

// ---- implementation choice --------------------------------------------------------------------

// One implementation of every step function.
struct KernelSet {
  const char* name;
  void (*matvec)(const PackedMatVec&, const float*, float*);
  void (*gru_step)(const PackedGru&, const float*, float*, float*);
  void (*conv_frame)(const PackedConv&, const float* const*, float*);
  void (*conv_transpose_frame)(const PackedConvTranspose&, const float*, float*);
  void (*sigmoid)(float*, std::size_t);
  void (*tanh)(float*, std::size_t);
};

const KernelSet& reference_kernels();
// The AVX2/FMA set, or nullptr when this CPU lacks AVX2 or FMA.
const KernelSet* avx2_kernels();
// The set the free functions above use.
const KernelSet& active_kernels();

}  // namespace vornix_infer::kernels
