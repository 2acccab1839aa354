/*
 * Turns weight tensors given in model layout into the packed forms that the kernel sets read.
 * Shapes that are empty, have the wrong number of values or are too large are rejected with a
 * message before anything is allocated. pack_matvec pads the output count to whole panels and
 * regroups each group's weights into blocks of panels, where each input has one row of lanes, and
 * can then convert them to 16-bit integers with one scale per output. pack_gru splits a GRU's
 * weights and biases into three such products. pack_conv and pack_conv_transpose keep their
 * weights as given, except that a pointwise convolution's weights are transposed. The f_out
 * methods give each operation's output length and return zero when there is none, which the
 * packers treat as an error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kernels/kernels.hpp"

namespace vornix_infer::kernels {

namespace {

// Cap on the element count of any packed array or checked product; shapes whose sizes exceed it
// are refused instead of allocated.
constexpr std::size_t kMaxElements = std::size_t{1} << 28;  // 1 GiB of floats: beyond any model

// Smallest multiple of `multiple` not below `value`: round_up(10, 4) = 12 and round_up(12, 4) =
// 12; `multiple` must be nonzero.
std::size_t round_up(std::size_t value, std::size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// a * b, or a value above kMaxElements when it would overflow.
std::size_t checked_product(std::initializer_list<std::size_t> factors) {
  std::size_t product = 1;
  for (std::size_t factor : factors) {
    // product > kMaxElements / factor holds exactly when product * factor would exceed
    // kMaxElements, so the test also stops size_t overflow before it happens and returns the
    // sentinel kMaxElements + 1; a zero factor skips the division and makes the product zero.
    if (factor != 0 && product > kMaxElements / factor) return kMaxElements + 1;
    product *= factor;
  }
  return product;
}

// Succeeds only when the span length equals the count the shape implies; the message names the
// value so callers can pass it straight through.
Result<void> check_size(const char* what, std::size_t actual, std::size_t expected) {
  if (actual != expected) {
    return fail(fmt::format("{} has {} values, expected {}", what, actual, expected));
  }
  return {};
}

// Each output's weights as 16-bit integers, its largest magnitude at 32767, and the scale that
// turns them back.
void quantise(PackedMatVec& packed) {
  constexpr float kLargest = 32767.0f;
  const std::size_t panels = packed.n_padded / kPanel;
  packed.precision = WeightPrecision::Fixed16;
  packed.fixed_weights.resize(packed.weights.size());
  // Scales share the bias layout, one per padded output of each group, so padding lanes get a
  // scale too, and it is zero because their weights are zero.
  packed.scales.assign(packed.groups * packed.n_padded, 0.0f);
  for (std::size_t g = 0; g < packed.groups; ++g) {
    const std::size_t offset = g * packed.k * packed.n_padded;
    // Walks the blocks in the order pack_matvec laid them out: within a block of `width` lanes,
    // input i's row starts at block + i * width, so the weights of one output lie `width` apart.
    for (std::size_t first = 0; first < panels; first += kBlockPanels) {
      const std::size_t width = block_width(first, panels) * kPanel;
      const std::size_t block = offset + first * packed.k * kPanel;
      for (std::size_t lane = 0; lane < width; ++lane) {
        float largest = 0.0f;
        for (std::size_t i = 0; i < packed.k; ++i) {
          largest = std::max(largest, std::abs(packed.weights[block + i * width + lane]));
        }
        // Maps the column's largest magnitude to 32767: with largest 0.5 the scale is 0.5 / 32767
        // and a weight of -0.5 becomes -32767; an all-zero column keeps scale 0 and every level 0,
        // avoiding a division by zero.
        const float scale = largest / kLargest;
        packed.scales[g * packed.n_padded + first * kPanel + lane] = scale;
        for (std::size_t i = 0; i < packed.k; ++i) {
          const std::size_t at = block + i * width + lane;
          const float level = scale > 0.0f ? std::nearbyint(packed.weights[at] / scale) : 0.0f;
          // The clamp keeps a level that rounds past the extreme inside the int16 range before the
          // cast.
          packed.fixed_weights[at] =
              static_cast<std::int16_t>(std::clamp(level, -kLargest, kLargest));
        }
      }
    }
  }
  // After this only the integers and scales remain, so anything that reads a Fixed16 product must
  // use fixed_weights and scales.
  packed.weights = {};
}

}  // namespace

Result<PackedMatVec> pack_matvec(std::size_t groups, std::size_t k, std::size_t n,
                                 WeightOrder order, std::span<const float> weights,
                                 std::span<const float> bias, WeightPrecision precision) {
  if (groups == 0 || k == 0 || n == 0) {
    return fail(fmt::format("matrix-vector product of {} groups of {}x{} is empty", groups, k, n));
  }
  const std::size_t n_padded = round_up(n, kPanel);
  // Checking groups * k * n_padded against the cap also bounds groups * k * n, which is no larger,
  // so the size checks below cannot overflow.
  if (checked_product({groups, k, n_padded}) > kMaxElements) {
    return fail(
        fmt::format("matrix-vector product of {} groups of {}x{} is too large", groups, k, n));
  }
  if (auto ok = check_size("weight", weights.size(), groups * k * n); !ok)
    return fail(ok.error().message);
  // Bias is optional; when given it needs one value per real output of each group, and when absent
  // packed.bias stays all zero.
  if (!bias.empty()) {
    if (auto ok = check_size("bias", bias.size(), groups * n); !ok) return fail(ok.error().message);
  }

  PackedMatVec packed;
  packed.groups = groups;
  packed.k = k;
  packed.n = n;
  packed.n_padded = n_padded;
  // Zero-filled so the columns between n and n_padded add nothing to any sum.
  packed.weights.assign(groups * k * n_padded, 0.0f);
  packed.bias.assign(groups * n_padded, 0.0f);
  const std::size_t panels = n_padded / kPanel;
  for (std::size_t g = 0; g < groups; ++g) {
    const float* source = weights.data() + g * k * n;
    float* group = packed.weights.data() + g * k * n_padded;
    for (std::size_t j = 0; j < n; ++j) {
      // Locates output j: its panel, the first panel of the block that holds it (rounded down to a
      // multiple of kBlockPanels), that block's start, and its lane inside the block, which can
      // reach beyond kPanel when a block spans several panels.
      const std::size_t panel = j / kPanel;
      const std::size_t first = panel / kBlockPanels * kBlockPanels;
      const std::size_t width = block_width(first, panels) * kPanel;
      float* block = group + first * k * kPanel;
      const std::size_t lane = j - first * kPanel;
      for (std::size_t i = 0; i < k; ++i) {
        // OutputMajor stores each output's k weights together, as an n x k matrix; the other order
        // stores each input's n weights together, as a k x n matrix.
        const float w = order == WeightOrder::OutputMajor ? source[j * k + i] : source[i * n + j];
        block[i * width + lane] = w;
      }
      if (!bias.empty()) packed.bias[g * n_padded + j] = bias[g * n + j];
    }
  }
  // Quantising after the float layout is built lets quantise reuse the same block indexing.
  if (precision == WeightPrecision::Fixed16) quantise(packed);
  return packed;
}

Result<PackedGru> pack_gru(std::size_t input_size, std::size_t hidden_size,
                           bool linear_before_reset, std::span<const float> w,
                           std::span<const float> r, std::span<const float> bias,
                           WeightPrecision precision) {
  const std::size_t h = hidden_size;
  if (input_size == 0 || h == 0) {
    return fail(fmt::format("GRU with input {} and hidden size {} is empty", input_size, h));
  }
  // Bounds 3h * input_size and 3h * h at once, so the expected sizes below cannot overflow; each
  // pack_matvec applies the cap again after padding.
  if (checked_product({3, h, input_size + h}) > kMaxElements) {
    return fail(fmt::format("GRU with input {} and hidden size {} is too large", input_size, h));
  }
  if (auto ok = check_size("GRU input weight", w.size(), 3 * h * input_size); !ok)
    return fail(ok.error().message);
  if (auto ok = check_size("GRU recurrent weight", r.size(), 3 * h * h); !ok)
    return fail(ok.error().message);
  if (!bias.empty()) {
    // The first 3h bias values belong to the input weights for z, r and h, the next 3h to the
    // recurrent weights, which is the split read below.
    if (auto ok = check_size("GRU bias", bias.size(), 6 * h); !ok) return fail(ok.error().message);
  }

  // The input product carries every bias that is added outside the reset gate's product.
  std::vector<float> input_bias(3 * h, 0.0f);
  std::vector<float> candidate_bias(h, 0.0f);
  if (!bias.empty()) {
    const float* wb = bias.data();
    const float* rb = bias.data() + 3 * h;
    // For z and r both biases are added before the sigmoid, so their sum can ride with the input
    // product.
    for (std::size_t j = 0; j < 2 * h; ++j) input_bias[j] = wb[j] + rb[j];
    for (std::size_t j = 0; j < h; ++j) {
      // With linear_before_reset, gru_step_with multiplies the recurrent candidate product by r,
      // so that bias must stay inside the candidate product; otherwise it is added with the input
      // bias.
      input_bias[2 * h + j] = wb[2 * h + j] + (linear_before_reset ? 0.0f : rb[2 * h + j]);
      candidate_bias[j] = linear_before_reset ? rb[2 * h + j] : 0.0f;
    }
  }

  auto input_gates =
      pack_matvec(1, input_size, 3 * h, WeightOrder::OutputMajor, w, input_bias, precision);
  if (!input_gates) return fail(input_gates.error().message);
  // The recurrent matrix is split by rows: its first 2h outputs (z and r) form one product applied
  // to h, and its last h outputs form the candidate product, which gru_step_with may apply to r *
  // h instead.
  auto reset_update =
      pack_matvec(1, h, 2 * h, WeightOrder::OutputMajor, r.subspan(0, 2 * h * h), {}, precision);
  if (!reset_update) return fail(reset_update.error().message);
  auto candidate = pack_matvec(1, h, h, WeightOrder::OutputMajor, r.subspan(2 * h * h, h * h),
                               candidate_bias, precision);
  if (!candidate) return fail(candidate.error().message);

  PackedGru packed;
  packed.input_size = input_size;
  packed.hidden_size = h;
  packed.linear_before_reset = linear_before_reset;
  packed.input_gates = std::move(*input_gates);
  packed.reset_update = std::move(*reset_update);
  packed.candidate = std::move(*candidate);
  return packed;
}

std::size_t ConvGeometry::f_out() const {
  // A zero stride, dilation or kernel size gives no valid output; zero is the value pack_conv
  // refuses.
  if (stride_f == 0 || dilation_f == 0 || kf == 0) return 0;
  const std::size_t padded = f_in + pad_f_begin + pad_f_end;
  const std::size_t extent = dilation_f * (kf - 1) + 1;
  // A kernel wider than the padded input yields no output, and this test also keeps the
  // subtraction below from wrapping.
  if (padded < extent) return 0;
  // Example: f_in 10, pads 1 and 1, kf 3, dilation 1 and stride 2 give padded 12, extent 3 and (12
  // - 3) / 2 + 1 = 5 output bins.
  return (padded - extent) / stride_f + 1;
}

Result<PackedConv> pack_conv(const ConvGeometry& geometry, std::span<const float> weights,
                             std::span<const float> bias, bool relu) {
  const ConvGeometry& g = geometry;
  if (g.groups == 0 || g.c_in == 0 || g.c_out == 0 || g.kt == 0 || g.c_in % g.groups != 0 ||
      g.c_out % g.groups != 0) {
    return fail(fmt::format("convolution of {} to {} channels in {} groups is not possible", g.c_in,
                            g.c_out, g.groups));
  }
  if (g.f_out() == 0) {
    return fail(fmt::format("convolution kernel of {} bins does not fit {} bins", g.kf, g.f_in));
  }
  // Caps the weight count and both feature maps; c_out * c_in * kt * kf also bounds the grouped
  // weight count checked next.
  if (checked_product({g.c_out, g.c_in, g.kt, g.kf}) > kMaxElements ||
      checked_product({g.c_out, g.f_out()}) > kMaxElements ||
      checked_product({g.c_in, g.f_in}) > kMaxElements) {
    return fail("convolution is too large");
  }
  const std::size_t c_in_group = g.c_in / g.groups;
  if (auto ok =
          check_size("convolution weight", weights.size(), g.c_out * c_in_group * g.kt * g.kf);
      !ok) {
    return fail(ok.error().message);
  }
  if (!bias.empty()) {
    if (auto ok = check_size("convolution bias", bias.size(), g.c_out); !ok)
      return fail(ok.error().message);
  }

  PackedConv packed;
  packed.geometry = g;
  packed.relu = relu;
  packed.bias.assign(g.c_out, 0.0f);
  if (!bias.empty()) packed.bias.assign(bias.begin(), bias.end());
  // A 1x1 kernel over one group with unit stride and no padding maps each bin to itself, so the
  // output length equals f_in, which reference_pointwise relies on; with kf of 1 the dilation has
  // no effect.
  const bool pointwise = g.kt == 1 && g.kf == 1 && g.groups == 1 && g.stride_f == 1 &&
                         g.pad_f_begin == 0 && g.pad_f_end == 0;
  if (pointwise) {
    packed.kind = ConvKind::Pointwise;
    packed.weights.resize(g.c_in * g.c_out);
    for (std::size_t co = 0; co < g.c_out; ++co) {
      for (std::size_t ci = 0; ci < g.c_in; ++ci) {
        // Transposes from [co][ci] to [ci][co], so the pointwise kernel finds output co's weight
        // for input ci at ci * c_out + co.
        packed.weights[ci * g.c_out + co] = weights[co * g.c_in + ci];
      }
    }
  } else {
    // Depthwise means one input channel per group and one output channel per input; all other
    // cases keep the given [co][c_in / groups][kt][kf] layout that conv_frame_by_taps indexes.
    packed.kind = g.groups == g.c_in && g.c_out == g.c_in ? ConvKind::Depthwise : ConvKind::General;
    packed.weights.assign(weights.begin(), weights.end());
  }
  return packed;
}

std::size_t ConvTransposeGeometry::f_out() const {
  if (stride_f == 0 || dilation_f == 0 || kf == 0 || f_in == 0) return 0;
  // Example: f_in 4, stride 2, kf 3, dilation 1 and output padding 1 give 2 * 3 + 2 + 1 + 1 = 10,
  // and pads of 1 and 1 leave 8 bins.
  const std::size_t full = stride_f * (f_in - 1) + dilation_f * (kf - 1) + 1 + output_padding_f;
  // Pads that cover the whole span leave no output; the test also keeps the subtraction from
  // wrapping.
  if (full <= pad_f_begin + pad_f_end) return 0;
  return full - pad_f_begin - pad_f_end;
}

Result<PackedConvTranspose> pack_conv_transpose(const ConvTransposeGeometry& geometry,
                                                std::span<const float> weights,
                                                std::span<const float> bias, bool relu) {
  const ConvTransposeGeometry& g = geometry;
  if (g.groups == 0 || g.c_in == 0 || g.c_out == 0 || g.c_in % g.groups != 0 ||
      g.c_out % g.groups != 0) {
    return fail(
        fmt::format("transposed convolution of {} to {} channels in {} groups is not possible",
                    g.c_in, g.c_out, g.groups));
  }
  if (g.f_out() == 0) {
    return fail(fmt::format("transposed convolution of {} bins leaves no output", g.f_in));
  }
  // Refused only when the output padding reaches both the stride and the dilation.
  if (g.output_padding_f >= g.stride_f && g.output_padding_f >= g.dilation_f) {
    return fail("transposed convolution output padding must be smaller than stride or dilation");
  }
  if (checked_product({g.c_out, g.c_in, g.kf}) > kMaxElements ||
      checked_product({g.c_out, g.f_out()}) > kMaxElements ||
      checked_product({g.c_in, g.f_in}) > kMaxElements) {
    return fail("transposed convolution is too large");
  }
  // The weights are laid out as [c_in][c_out / groups][kf] with no time taps, as
  // conv_transpose_by_taps reads them.
  const std::size_t c_out_group = g.c_out / g.groups;
  if (auto ok =
          check_size("transposed convolution weight", weights.size(), g.c_in * c_out_group * g.kf);
      !ok) {
    return fail(ok.error().message);
  }
  if (!bias.empty()) {
    if (auto ok = check_size("transposed convolution bias", bias.size(), g.c_out); !ok) {
      return fail(ok.error().message);
    }
  }
  PackedConvTranspose packed;
  packed.geometry = g;
  packed.relu = relu;
  // Kept in the given layout, since the transposed kernel reads it directly.
  packed.weights.assign(weights.begin(), weights.end());
  packed.bias.assign(g.c_out, 0.0f);
  if (!bias.empty()) packed.bias.assign(bias.begin(), bias.end());
  return packed;
}

}  // namespace vornix_infer::kernels
