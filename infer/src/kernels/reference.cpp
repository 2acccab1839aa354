// The portable kernel set: straightforward loops that define the results every other set must
// reproduce within float rounding.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/kernels.hpp"
#include "kernels/portable_steps.hpp"

namespace vornix_infer::kernels {
namespace {

// The weights of input i of a block as floats: the packed row itself, or its integers widened
// into `row` (still to be scaled).
const float* block_row(const float* block, std::size_t i, std::size_t width, float*) {
  // Float weights are read in place, and the scratch row goes unused.
  return block + i * width;
}
// Integer weights are widened into `row`, which must hold `width` floats; scaling waits until the
// whole sum is done.
const float* block_row(const std::int16_t* block, std::size_t i, std::size_t width, float* row) {
  for (std::size_t lane = 0; lane < width; ++lane)
    row[lane] = static_cast<float>(block[i * width + lane]);
  return row;
}

template <class Weight>
void reference_matvec_of(const PackedMatVec& packed, const Weight* weights, const float* x,
                         float* y) {
  const std::size_t panels = packed.n_padded / kPanel;
  for (std::size_t g = 0; g < packed.groups; ++g) {
    const Weight* group = weights + g * packed.k * packed.n_padded;
    const float* xg = x + g * packed.k;
    float* yg = y + g * packed.n;
    for (std::size_t first = 0; first < panels; first += kBlockPanels) {
      const std::size_t width = block_width(first, panels) * kPanel;
      constexpr bool fixed = std::is_same_v<Weight, std::int16_t>;
      // Index of the block's first lane in the bias and scale arrays, which both hold n_padded
      // values per group.
      const std::size_t at = g * packed.n_padded + first * kPanel;
      float acc[kBlockPanels * kPanel];
      float widened[kBlockPanels * kPanel];
      // A fixed-point sum is scaled before the bias joins it.
      if (fixed) {
        std::fill_n(acc, width, 0.0f);
      } else {
        std::copy_n(packed.bias.data() + at, width, acc);
      }
      const Weight* block = group + first * packed.k * kPanel;
      for (std::size_t i = 0; i < packed.k; ++i) {
        const float* row = block_row(block, i, width, widened);
        for (std::size_t lane = 0; lane < width; ++lane) acc[lane] += row[lane] * xg[i];
      }
      // Example: a lane sum of 1000 with scale 0.001 and bias 0.5 gives 1.5; if the bias had been
      // added first it would have been scaled as well.
      if (fixed) {
        for (std::size_t lane = 0; lane < width; ++lane) {
          acc[lane] = acc[lane] * packed.scales[at + lane] + packed.bias[at + lane];
        }
      }
      // Only real outputs are copied, so the padded lanes of the last block never reach y, which
      // holds n values per group, just as x holds k per group.
      const std::size_t count = std::min(width, packed.n - first * kPanel);
      std::copy_n(acc, count, yg + first * kPanel);
    }
  }
}

void reference_matvec(const PackedMatVec& packed, const float* x, float* y) {
  // The precision set by pack_matvec decides which array holds the weights, since quantise clears
  // the float weights.
  if (packed.precision == WeightPrecision::Fixed16) {
    reference_matvec_of(packed, packed.fixed_weights.data(), x, y);
  } else {
    reference_matvec_of(packed, packed.weights.data(), x, y);
  }
}

void reference_sigmoid(float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) values[i] = 1.0f / (1.0f + std::exp(-values[i]));
}

void reference_tanh(float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) values[i] = std::tanh(values[i]);
}

// Scratch must hold 6 * hidden_size floats for the three regions that gru_step_with carves from
// it; h is updated in place.
void reference_gru_step(const PackedGru& packed, const float* x, float* h, float* scratch) {
  gru_step_with(packed, x, h, scratch, reference_matvec, reference_sigmoid, reference_tanh);
}

// Output rows have f_in bins, because pack_conv only chooses this kind when the output length
// equals the input length.
void reference_pointwise(const PackedConv& packed, const float* in, float* out) {
  const ConvGeometry& g = packed.geometry;
  const std::size_t f = g.f_in;
  for (std::size_t co = 0; co < g.c_out; ++co) {
    float* row = out + co * f;
    std::fill(row, row + f, 0.0f);
    for (std::size_t ci = 0; ci < g.c_in; ++ci) {
      const float w = packed.weights[ci * g.c_out + co];
      const float* in_row = in + ci * f;
      for (std::size_t i = 0; i < f; ++i) row[i] += w * in_row[i];
    }
    finish_row(row, f, packed.bias[co], packed.relu);
  }
}

void reference_conv_frame(const PackedConv& packed, const float* const* frames, float* out) {
  if (packed.kind == ConvKind::Pointwise) {
    // A pointwise kernel has kt of 1, so only frames[0] is read.
    reference_pointwise(packed, frames[0], out);
  } else {
    conv_frame_by_taps(packed, frames, out);
  }
}

void reference_conv_transpose_frame(const PackedConvTranspose& packed, const float* in,
                                    float* out) {
  conv_transpose_by_taps(packed, in, out);
}

// The set's function table; reference_kernels returns this one static object, which lives for the
// whole program.
constexpr KernelSet kReference{
    .name = "reference",
    .matvec = reference_matvec,
    .gru_step = reference_gru_step,
    .conv_frame = reference_conv_frame,
    .conv_transpose_frame = reference_conv_transpose_frame,
    .sigmoid = reference_sigmoid,
    .tanh = reference_tanh,
};

}  // namespace

const KernelSet& reference_kernels() {
  return kReference;
}

}  // namespace vornix_infer::kernels
