// Kernels against the operator definitions (naive loops over the unpacked ONNX weights), against
// small cases worked out by hand, and the AVX2 set against the reference set on shapes with odd
// sizes, tails that are not a multiple of eight, and groups.

#include "kernels/kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vornix_infer::kernels {
namespace {

// Checks each kernel set — the reference set always, and the AVX2 set when avx2_kernels returns
// one — against double-precision loops written straight from the operator definitions, against
// small hand-worked cases, and against each other. Each test draws seeded random weights, packs
// them with pack_matvec, pack_gru, pack_conv or pack_conv_transpose, and runs the packed form
// through every set. The results are compared with the defined_* result for the same unpacked
// weights. A guard value after each output buffer catches stores past its end. Fixed16 weights are
// held to a bound derived from their quantisation step, and also checked between sets. Further
// tests assert that packing refuses sizes and geometries that cannot hold.
std::vector<float> random_values(std::size_t count, float scale, std::uint32_t seed) {
  // Seeding per call makes every table case reproducible. The callers increment the seed per draw,
  // so no two arrays repeat.
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(-scale, scale);
  std::vector<float> values(count);
  for (float& value : values) value = distribution(generator);
  return values;
}

void expect_close(const std::vector<float>& actual, const std::vector<float>& expected,
                  float tolerance, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // The allowed error grows with the expected magnitude. With tolerance 2e-5, an expected 100
    // allows 0.00202 and an expected 0 allows 2e-5. ASSERT stops at the first bad element and
    // returns from this helper only.
    ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0f + std::abs(expected[i])))
        << what << " at " << i;
  }
}

float sigmoid_of(float x) {
  return 1.0f / (1.0f + std::exp(-x));
}

// Every matvec and GRU case is packed and run once in each of these precisions.
const WeightPrecision kPrecisions[] = {WeightPrecision::Full, WeightPrecision::Fixed16};

std::string name_of(WeightPrecision precision) {
  return precision == WeightPrecision::Full ? "f32" : "fixed16";
}

// ---- definitions, straight from the operators' formulas on unpacked weights -------------------

std::vector<float> defined_matvec(std::size_t groups, std::size_t k, std::size_t n,
                                  WeightOrder order, const std::vector<float>& w,
                                  const std::vector<float>& bias, const std::vector<float>& x) {
  // Output g * n + j sums bias plus weight times input in double, so the definition adds almost no
  // rounding of its own.
  std::vector<float> y(groups * n);
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = bias.empty() ? 0.0 : bias[g * n + j];
      for (std::size_t i = 0; i < k; ++i) {
        const float weight =
            order == WeightOrder::OutputMajor ? w[g * k * n + j * k + i] : w[g * k * n + i * n + j];
        sum += double{weight} * x[g * k + i];
      }
      y[g * n + j] = static_cast<float>(sum);
    }
  }
  return y;
}

// ONNX GRU, one direction, one step, gate order z, r, h.
std::vector<float> defined_gru(std::size_t input, std::size_t hidden, bool linear_before_reset,
                               const std::vector<float>& w, const std::vector<float>& r,
                               const std::vector<float>& b, const std::vector<float>& x,
                               const std::vector<float>& h) {
  // W is 3n rows by input and R is 3n rows by n, with rows z, then r, then the candidate. b holds
  // the 3n input biases followed by the 3n recurrent biases, and an empty b means all biases are
  // zero.
  const std::size_t n = hidden;
  auto wx = [&](std::size_t row) {
    double sum = b.empty() ? 0.0 : b[row];
    for (std::size_t i = 0; i < input; ++i) sum += double{w[row * input + i]} * x[i];
    return sum;
  };
  auto rv = [&](std::size_t row, const std::vector<float>& v) {
    double sum = b.empty() ? 0.0 : b[3 * n + row];
    for (std::size_t i = 0; i < n; ++i) sum += double{r[row * n + i]} * v[i];
    return sum;
  };
  std::vector<float> z(n), reset(n), next(n);
  for (std::size_t j = 0; j < n; ++j) {
    z[j] = sigmoid_of(static_cast<float>(wx(j) + rv(j, h)));
    reset[j] = sigmoid_of(static_cast<float>(wx(n + j) + rv(n + j, h)));
  }
  std::vector<float> reset_h(n);
  for (std::size_t j = 0; j < n; ++j) reset_h[j] = reset[j] * h[j];
  for (std::size_t j = 0; j < n; ++j) {
    // With linear_before_reset the reset gate scales the whole recurrent term including its bias.
    // Otherwise it scales h before the product.
    const double pre = linear_before_reset ? wx(2 * n + j) + reset[j] * rv(2 * n + j, h)
                                           : wx(2 * n + j) + rv(2 * n + j, reset_h);
    const float candidate = std::tanh(static_cast<float>(pre));
    // When z is 1 the unit keeps its old state, and when z is 0 it takes the candidate.
    next[j] = (1.0f - z[j]) * candidate + z[j] * h[j];
  }
  return next;
}

// ONNX Conv over [c_in][kt][f_in] (time window already holding exactly kt frames, no time
// padding), giving one frame [c_out][f_out].
std::vector<float> defined_conv(const ConvGeometry& g, const std::vector<float>& w,
                                const std::vector<float>& bias,
                                const std::vector<std::vector<float>>& frames, bool relu) {
  // f_out comes from the geometry itself, so the definition and the packed kernel agree on the
  // output length.
  const std::size_t f_out = g.f_out();
  const std::size_t cig = g.c_in / g.groups;
  const std::size_t cog = g.c_out / g.groups;
  std::vector<float> out(g.c_out * f_out);
  for (std::size_t co = 0; co < g.c_out; ++co) {
    for (std::size_t fo = 0; fo < f_out; ++fo) {
      double sum = bias.empty() ? 0.0 : bias[co];
      for (std::size_t cl = 0; cl < cig; ++cl) {
        // Output channel co reads only the cig input channels of its group. For example, with 6
        // inputs, 9 outputs and 3 groups, co 4 reads channels 2 and 3.
        const std::size_t ci = (co / cog) * cig + cl;
        for (std::size_t t = 0; t < g.kt; ++t) {
          for (std::size_t k = 0; k < g.kf; ++k) {
            // Positions before the start or past the end fall in the padding and add nothing,
            // which is the same as zero padding.
            const long pos = static_cast<long>(fo * g.stride_f + k * g.dilation_f) -
                             static_cast<long>(g.pad_f_begin);
            if (pos < 0 || pos >= static_cast<long>(g.f_in)) continue;
            // Weights are [c_out][cig][kt][kf]. Tap t is paired with frames[t], so frames[0] meets
            // the first time tap.
            sum += double{w[((co * cig + cl) * g.kt + t) * g.kf + k]} *
                   frames[t][ci * g.f_in + static_cast<std::size_t>(pos)];
          }
        }
      }
      const float value = static_cast<float>(sum);
      out[co * f_out + fo] = relu ? std::max(value, 0.0f) : value;
    }
  }
  return out;
}

// ONNX ConvTranspose by scattering every input bin over the full output, then cutting the pads.
std::vector<float> defined_conv_transpose(const ConvTransposeGeometry& g,
                                          const std::vector<float>& w,
                                          const std::vector<float>& bias,
                                          const std::vector<float>& in, bool relu) {
  // Length of the output before any cut. For f_in 2, kf 3, stride 2 and output padding 1, this is
  // 2 + 2 + 1 + 1 = 6 bins.
  const std::size_t full =
      g.stride_f * (g.f_in - 1) + g.dilation_f * (g.kf - 1) + 1 + g.output_padding_f;
  const std::size_t cig = g.c_in / g.groups;
  const std::size_t cog = g.c_out / g.groups;
  std::vector<double> wide(g.c_out * full, 0.0);
  for (std::size_t ci = 0; ci < g.c_in; ++ci) {
    for (std::size_t ol = 0; ol < cog; ++ol) {
      // In the transpose each input channel feeds the cog output channels of its group. The
      // weights are laid out [c_in][cog][kf].
      const std::size_t co = (ci / cig) * cog + ol;
      for (std::size_t fi = 0; fi < g.f_in; ++fi) {
        for (std::size_t k = 0; k < g.kf; ++k) {
          wide[co * full + fi * g.stride_f + k * g.dilation_f] +=
              double{w[(ci * cog + ol) * g.kf + k]} * in[ci * g.f_in + fi];
        }
      }
    }
  }
  const std::size_t f_out = g.f_out();
  std::vector<float> out(g.c_out * f_out);
  for (std::size_t co = 0; co < g.c_out; ++co) {
    for (std::size_t fo = 0; fo < f_out; ++fo) {
      // The kept bins start pad_f_begin into the full output. The bias is added only to bins that
      // survive the cut.
      const float value = static_cast<float>(wide[co * full + g.pad_f_begin + fo] +
                                             (bias.empty() ? 0.0 : bias[co]));
      out[co * f_out + fo] = relu ? std::max(value, 0.0f) : value;
    }
  }
  return out;
}

// ---- the kernel sets under test ---------------------------------------------------------------

std::vector<const KernelSet*> kernel_sets() {
  // The reference set is always first, so the cross-set checks compare every later set against it.
  std::vector<const KernelSet*> sets{&reference_kernels()};
  if (const KernelSet* avx2 = avx2_kernels()) sets.push_back(avx2);
  return sets;
}

// Absolute-plus-relative tolerance for f32 results. Kernels may sum in another order than the
// double-precision definitions.
constexpr float kTolerance = 2e-5f;

// ---- matrix-vector ----------------------------------------------------------------------------

struct MatVecCase {
  // Output counts that are not multiples of eight, such as 13, 31 or 60, leave a partial last
  // panel.
  std::size_t groups, k, n;
  WeightOrder order;
  bool bias;
};

const MatVecCase kMatVecCases[] = {
    {1, 1, 1, WeightOrder::OutputMajor, false},   {1, 7, 13, WeightOrder::OutputMajor, true},
    {1, 13, 7, WeightOrder::InputMajor, true},    {1, 256, 768, WeightOrder::OutputMajor, true},
    {16, 32, 16, WeightOrder::InputMajor, false}, {8, 64, 32, WeightOrder::InputMajor, false},
    {16, 16, 60, WeightOrder::InputMajor, false}, {3, 5, 9, WeightOrder::InputMajor, true},
    {1, 512, 1, WeightOrder::InputMajor, true},   {2, 33, 31, WeightOrder::OutputMajor, true},
    {1, 3, 40, WeightOrder::OutputMajor, false},  {5, 1, 17, WeightOrder::OutputMajor, true},
};

// How far a Fixed16 product may lie from the exact one: each weight is off by at most half a
// step, and output j's step is its largest weight magnitude / 32767.
std::vector<float> fixed16_bound(std::size_t groups, std::size_t k, std::size_t n,
                                 WeightOrder order, const std::vector<float>& w,
                                 const std::vector<float>& x) {
  std::vector<float> bound(groups * n);
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t j = 0; j < n; ++j) {
      float largest = 0.0f, inputs = 0.0f;
      for (std::size_t i = 0; i < k; ++i) {
        const float weight =
            order == WeightOrder::OutputMajor ? w[g * k * n + j * k + i] : w[g * k * n + i * n + j];
        largest = std::max(largest, std::abs(weight));
        inputs += std::abs(x[g * k + i]);
      }
      // One step is largest / 32767, and each weight is off by at most half a step. Summed over
      // inputs this gives 0.5 * step * Σ|x|. For largest 0.1 and Σ|x| of 10, the bound is about
      // 1.5e-5.
      bound[g * n + j] = 0.5f * largest / 32767.0f * inputs;
    }
  }
  return bound;
}

TEST(MatVecKernel, EveryKernelSetMatchesTheDefinitionOnATableOfShapes) {
  std::uint32_t seed = 1;
  for (const MatVecCase& c : kMatVecCases) {
    // A weight scale of 1/sqrt(k) keeps outputs near unit size for every k, so one tolerance fits
    // all rows.
    const auto w = random_values(c.groups * c.k * c.n, 1.0f / std::sqrt(float(c.k)), seed++);
    const auto bias = c.bias ? random_values(c.groups * c.n, 1.0f, seed++) : std::vector<float>{};
    const auto x = random_values(c.groups * c.k, 1.0f, seed++);
    const auto expected = defined_matvec(c.groups, c.k, c.n, c.order, w, bias, x);
    const auto bound = fixed16_bound(c.groups, c.k, c.n, c.order, w, x);
    for (const WeightPrecision precision : kPrecisions) {
      auto packed = pack_matvec(c.groups, c.k, c.n, c.order, w, bias, precision);
      ASSERT_TRUE(packed) << packed.error().message;
      std::vector<float> reference_y;
      for (const KernelSet* set : kernel_sets()) {
        const std::string what = std::string(set->name) + " " + name_of(precision) + " groups " +
                                 std::to_string(c.groups) + " k " + std::to_string(c.k) + " n " +
                                 std::to_string(c.n);
        // A guard value after the outputs catches a store past the end of a tail panel.
        std::vector<float> y(c.groups * c.n + 1, 12345.0f);
        set->matvec(*packed, x.data(), y.data());
        EXPECT_EQ(y.back(), 12345.0f) << what << ": wrote past the outputs";
        y.pop_back();
        // Full precision is compared only with the definition. The cross-set check below covers
        // Fixed16.
        if (precision == WeightPrecision::Full) {
          expect_close(y, expected, kTolerance, what);
          continue;
        }
        for (std::size_t j = 0; j < y.size(); ++j) {
          ASSERT_LE(std::abs(y[j] - expected[j]),
                    bound[j] + kTolerance * (1.0f + std::abs(expected[j])))
              << what << " at " << j;
        }
        // Every set computes the same rounded product.
        if (reference_y.empty()) {
          reference_y = y;
        } else {
          expect_close(y, reference_y, kTolerance, what + " against the reference set");
        }
      }
    }
  }
}

TEST(MatVecKernel, ReferenceMatchesAHandComputedGroupedProduct) {
  // Two groups, each x[2] @ w[2][3] (input-major, as an einsum "btgi,gih->btgh" stores them).
  const std::vector<float> w{1, 2, 3, 4, 5, 6, /* group 1 */ -1, 0, 1, 2, 0, -2};
  const std::vector<float> bias{0.5f, 0, 0, 0, 0, 10};
  const std::vector<float> x{1, 10, /* group 1 */ 3, 4};
  auto packed = pack_matvec(2, 2, 3, WeightOrder::InputMajor, w, bias);
  ASSERT_TRUE(packed);
  std::vector<float> y(6);
  reference_kernels().matvec(*packed, x.data(), y.data());
  // Group 0: 1·[1 2 3] + 10·[4 5 6] + bias gives [41.5 52 63]. Group 1: 3·[-1 0 1] + 4·[2 0 -2] +
  // [0 0 10] gives [5 0 5].
  EXPECT_EQ(y, (std::vector<float>{41.5f, 52, 63, 5, 0, 5}));
}

TEST(MatVecKernel, PackingRefusesWrongSizes) {
  const std::vector<float> six(6, 1.0f);
  // Six weights cannot fill a 2 × 2 matrix that needs four.
  EXPECT_FALSE(pack_matvec(1, 2, 2, WeightOrder::InputMajor, six, {}));
  EXPECT_FALSE(pack_matvec(1, 2, 3, WeightOrder::InputMajor, six, six));  // bias of 6, not 3
  EXPECT_FALSE(pack_matvec(0, 2, 3, WeightOrder::InputMajor, {}, {}));
  // 2^40 · 2^40 · 8 weights cannot be counted in a 64-bit size_t, so packing must refuse it
  // instead of accepting a wrapped size.
  EXPECT_FALSE(
      pack_matvec(std::size_t{1} << 40, std::size_t{1} << 40, 8, WeightOrder::InputMajor, six, {}));
  // The same six weights are accepted for 1 × 2 × 3, which uses exactly six.
  EXPECT_TRUE(pack_matvec(1, 2, 3, WeightOrder::OutputMajor, six, {}));
}

TEST(MatVecKernel, Fixed16ReadsHalfTheWeightBytesAndKeepsZeros) {
  auto w = random_values(64 * 40, 0.1f, 9);
  for (std::size_t i = 0; i < 64; ++i) w[i * 40 + 3] = 0.0f;  // output 3 has no weights
  const auto bias = random_values(40, 0.1f, 10);
  auto full = pack_matvec(1, 64, 40, WeightOrder::InputMajor, w, bias, WeightPrecision::Full);
  auto fixed = pack_matvec(1, 64, 40, WeightOrder::InputMajor, w, bias, WeightPrecision::Fixed16);
  ASSERT_TRUE(full && fixed);
  // 40 outputs fill five panels exactly; bias and scales stay f32.
  EXPECT_EQ(full->bytes(), (64 * 40 + 40) * sizeof(float));
  // 2,560 sixteen-bit weights plus 40 biases and 40 scales in f32 give 5,440 bytes.
  EXPECT_EQ(fixed->bytes(), 64 * 40 * sizeof(std::int16_t) + 2 * 40 * sizeof(float));
  EXPECT_TRUE(fixed->weights.empty());
  const auto x = random_values(64, 1.0f, 11);
  for (const KernelSet* set : kernel_sets()) {
    std::vector<float> y(40);
    set->matvec(*fixed, x.data(), y.data());
    // Exact equality: an all-zero row must add nothing, so its output is the bias alone.
    EXPECT_EQ(y[3], bias[3]) << set->name << ": an output without weights is its bias";
  }
}

// ---- GRU ----------------------------------------------------------------------------------------

struct GruCase {
  std::size_t input, hidden;
  bool linear_before_reset;
  bool bias;
};

// Sizes include one unit, hidden sizes that are not multiples of eight, runs without bias, and a
// 256-unit case in both reset forms.
const GruCase kGruCases[] = {
    {1, 1, false, true},    {1, 1, true, true},  {5, 7, false, true},    {5, 7, true, true},
    {13, 17, false, false}, {9, 3, true, false}, {256, 256, true, true}, {64, 40, false, true},
};

TEST(GruKernel, EveryKernelSetMatchesTheDefinitionOverSeveralSteps) {
  std::uint32_t seed = 100;
  for (const GruCase& c : kGruCases) {
    // Scaling by 1.5/sqrt(hidden) keeps the gates out of saturation, so errors in the weights show
    // in the state.
    const float scale = 1.5f / std::sqrt(float(c.hidden));
    const auto w = random_values(3 * c.hidden * c.input, scale, seed++);
    const auto r = random_values(3 * c.hidden * c.hidden, scale, seed++);
    const auto b = c.bias ? random_values(6 * c.hidden, 0.5f, seed++) : std::vector<float>{};
    for (const WeightPrecision precision : kPrecisions) {
      auto packed = pack_gru(c.input, c.hidden, c.linear_before_reset, w, r, b, precision);
      ASSERT_TRUE(packed) << packed.error().message;
      // Fixed16 weights are off by up to 1/65534 of a row's largest one: over a few steps that
      // stays well inside 2e-3 for these sizes.
      const float tolerance = precision == WeightPrecision::Full ? 1e-4f : 2e-3f;
      std::vector<std::vector<float>> reference_states;
      for (const KernelSet* set : kernel_sets()) {
        std::vector<float> h(c.hidden, 0.0f);
        std::vector<float> expected = h;
        std::vector<float> scratch(packed->scratch_size());
        for (std::uint32_t step = 0; step < 4; ++step) {
          // Inputs are seeded by step only, so every set and precision sees the same sequence of
          // inputs.
          const auto x = random_values(c.input, 2.0f, 1000 + step);
          // The definition is chained on its own previous result. The kernel is chained on its own
          // h, so drift builds up over the four steps.
          expected = defined_gru(c.input, c.hidden, c.linear_before_reset, w, r, b, x, expected);
          set->gru_step(*packed, x.data(), h.data(), scratch.data());
          const std::string what = std::string(set->name) + " " + name_of(precision) + " GRU " +
                                   std::to_string(c.input) + "x" + std::to_string(c.hidden) +
                                   " lbr " + std::to_string(c.linear_before_reset) + " step " +
                                   std::to_string(step);
          expect_close(h, expected, tolerance, what);
          // Every set computes the same rounded step.
          if (reference_states.size() <= step) {
            reference_states.push_back(h);
          } else {
            expect_close(h, reference_states[step], 1e-4f, what + " against the reference set");
          }
        }
      }
    }
  }
}

TEST(GruKernel, ReferenceMatchesAHandComputedStepForBothResetForms) {
  // One input, one unit. W = [wz, wr, wh] = [0, 0, 1], R = [0, 0, 2], Wb = 0, Rb = [0, 0, 1]:
  // z = r = sigmoid(0) = 1/2.
  //   reset after the product:  h~ = tanh(x + r (2 h + 1))
  //   reset before the product: h~ = tanh(x + 2 (r h) + 1)
  // With x = 0.5, h = 1: tanh(2) and tanh(2.5); h' = (h~ + h) / 2.
  const std::vector<float> w{0, 0, 1};
  const std::vector<float> r{0, 0, 2};
  const std::vector<float> b{0, 0, 0, 0, 0, 1};
  const float x = 0.5f;
  struct Expectation {
    bool linear_before_reset;
    float h;
  };
  // tanh(2) ≈ 0.96402758 and tanh(2.5) ≈ 0.98661430, as worked out above.
  for (const Expectation e : {Expectation{true, (0.96402758f + 1.0f) / 2},
                              Expectation{false, (0.98661430f + 1.0f) / 2}}) {
    auto packed = pack_gru(1, 1, e.linear_before_reset, w, r, b);
    ASSERT_TRUE(packed);
    float h = 1.0f;
    std::vector<float> scratch(packed->scratch_size());
    reference_kernels().gru_step(*packed, &x, &h, scratch.data());
    EXPECT_NEAR(h, e.h, 1e-6f) << "linear_before_reset " << e.linear_before_reset;
  }
}

TEST(GruKernel, PackingRefusesWrongSizes) {
  // For input 2 and hidden 4, W needs 24 values, R needs 48 and b needs 24.
  const std::vector<float> w(3 * 4 * 2), r(3 * 4 * 4), b(6 * 4);
  EXPECT_TRUE(pack_gru(2, 4, true, w, r, b));
  EXPECT_TRUE(pack_gru(2, 4, true, w, r, {}));
  // Input 3 would need 36 values in W, not 24. The next two calls give R only 24 values and a bias
  // of 12.
  EXPECT_FALSE(pack_gru(3, 4, true, w, r, b));
  EXPECT_FALSE(pack_gru(2, 4, true, w, w, b));
  EXPECT_FALSE(pack_gru(2, 4, true, w, r, std::vector<float>(3 * 4)));
  // Zero hidden units must be refused even though every weight array then has the size it calls
  // for.
  EXPECT_FALSE(pack_gru(2, 0, true, {}, {}, {}));
}

// ---- convolution --------------------------------------------------------------------------------

struct ConvCase {
  ConvGeometry geometry;
  bool bias;
  bool relu;
  ConvKind kind;
};

// The arguments are c_in, c_out, groups, kt, kf, f_in, stride, pad_begin, pad_end, and an optional
// dilation that defaults to 1.
ConvGeometry conv(std::size_t c_in, std::size_t c_out, std::size_t groups, std::size_t kt,
                  std::size_t kf, std::size_t f_in, std::size_t stride, std::size_t pad_begin,
                  std::size_t pad_end, std::size_t dilation = 1) {
  return ConvGeometry{.c_in = c_in,
                      .c_out = c_out,
                      .groups = groups,
                      .kt = kt,
                      .kf = kf,
                      .f_in = f_in,
                      .stride_f = stride,
                      .dilation_f = dilation,
                      .pad_f_begin = pad_begin,
                      .pad_f_end = pad_end};
}

// Each entry also names the kind pack_conv must choose for its geometry. This ties each path
// through the AVX2 set to cases that reach it.
const ConvCase kConvCases[] = {
    // pointwise channel mixing, with and without a tail of bins
    {conv(64, 64, 1, 1, 1, 32, 1, 0, 0), true, true, ConvKind::Pointwise},
    {conv(64, 64, 1, 1, 1, 96, 1, 0, 0), true, false, ConvKind::Pointwise},
    {conv(5, 7, 1, 1, 1, 13, 1, 0, 0), true, true, ConvKind::Pointwise},
    {conv(3, 2, 1, 1, 1, 5, 1, 0, 0), false, false, ConvKind::Pointwise},
    {conv(10, 10, 1, 1, 1, 96, 1, 0, 0), true, false, ConvKind::Pointwise},
    {conv(16, 17, 1, 1, 1, 6, 1, 0, 0), true, true, ConvKind::Pointwise},
    // depthwise over frequency, strides 1 and 2, with padding
    {conv(64, 64, 64, 1, 3, 32, 2, 1, 1), false, false, ConvKind::Depthwise},
    {conv(64, 64, 64, 1, 3, 8, 1, 1, 1), false, true, ConvKind::Depthwise},
    {conv(7, 7, 7, 2, 3, 11, 2, 1, 1), true, false, ConvKind::Depthwise},
    {conv(64, 64, 64, 1, 1, 8, 1, 0, 0), true, false, ConvKind::Depthwise},
    {conv(5, 5, 5, 1, 3, 13, 1, 2, 2, 2), true, true, ConvKind::Depthwise},
    {conv(3, 3, 3, 3, 2, 20, 2, 1, 0, 3), false, false, ConvKind::Depthwise},
    // time window of several frames, one input channel to many
    {conv(1, 64, 1, 3, 3, 32, 1, 1, 1), true, true, ConvKind::General},
    // grouped
    {conv(2, 64, 2, 3, 3, 96, 1, 1, 1), false, true, ConvKind::General},
    {conv(64, 10, 2, 5, 1, 96, 1, 0, 0), false, false, ConvKind::General},
    {conv(6, 9, 3, 2, 4, 17, 2, 2, 1), true, true, ConvKind::General},
    // one output channel, uneven padding, dilation
    {conv(64, 1, 1, 1, 3, 32, 1, 1, 1), true, false, ConvKind::General},
    {conv(4, 6, 2, 1, 3, 19, 1, 0, 3, 2), true, false, ConvKind::General},
    {conv(3, 5, 1, 2, 2, 9, 2, 0, 0), true, true, ConvKind::General},
    // groups too large to copy with their padding: the row ends are read lane by lane
    {conv(128, 6, 2, 3, 3, 40, 1, 1, 1), true, false, ConvKind::General},
    {conv(128, 5, 1, 2, 3, 41, 2, 2, 0), false, true, ConvKind::General},
};

TEST(ConvKernel, EveryKernelSetMatchesTheDefinitionOnATableOfShapes) {
  std::uint32_t seed = 200;
  for (const ConvCase& c : kConvCases) {
    const ConvGeometry& g = c.geometry;
    // Each output reads cig · kt · kf weights, and 1/sqrt of that count keeps the outputs near
    // unit size.
    const std::size_t fan_in = g.c_in / g.groups * g.kt * g.kf;
    const auto w = random_values(g.c_out * fan_in, 1.0f / std::sqrt(float(fan_in)), seed++);
    const auto bias = c.bias ? random_values(g.c_out, 0.5f, seed++) : std::vector<float>{};
    std::vector<std::vector<float>> frames;
    std::vector<const float*> pointers;
    for (std::size_t t = 0; t < g.kt; ++t)
      frames.push_back(random_values(g.c_in * g.f_in, 1.0f, seed++));
    // One pointer per time tap, in frames order, is the form conv_frame takes for its window.
    for (const auto& frame : frames) pointers.push_back(frame.data());

    auto packed = pack_conv(g, w, bias, c.relu);
    ASSERT_TRUE(packed) << packed.error().message;
    EXPECT_EQ(packed->kind, c.kind);
    const auto expected = defined_conv(g, w, bias, frames, c.relu);
    for (const KernelSet* set : kernel_sets()) {
      // The extra element holds a guard value that must stay unchanged after the call.
      std::vector<float> out(packed->output_size() + 1, 12345.0f);
      set->conv_frame(*packed, pointers.data(), out.data());
      EXPECT_EQ(out.back(), 12345.0f) << set->name << " wrote past the output";
      out.pop_back();
      expect_close(out, expected, kTolerance,
                   std::string(set->name) + " conv " + std::to_string(g.c_in) + "->" +
                       std::to_string(g.c_out) + " groups " + std::to_string(g.groups) +
                       " kernel " + std::to_string(g.kt) + "x" + std::to_string(g.kf) + " bins " +
                       std::to_string(g.f_in) + " stride " + std::to_string(g.stride_f));
    }
  }
}

TEST(ConvKernel, ReferenceMatchesHandComputedFrames) {
  struct HandCase {
    const char* what;
    ConvGeometry geometry;
    std::vector<float> weights;
    std::vector<float> bias;
    bool relu;
    std::vector<std::vector<float>> frames;
    std::vector<float> expected;
  };
  const HandCase cases[] = {
      // padded [0 1 2 3 4 0], kernel [1 2 3] at bins 0 and 2: 8, 20; bias -10 then ReLU
      {"stride 2 with padding",
       conv(1, 1, 1, 1, 3, 4, 2, 1, 1),
       {1, 2, 3},
       {-10},
       true,
       {{1, 2, 3, 4}},
       {0, 10}},
      // oldest frame weighs 1, newest 10: [1+30, 2+40]
      {"two frames in time",
       conv(1, 1, 1, 2, 1, 2, 1, 0, 0),
       {1, 10},
       {},
       false,
       {{1, 2}, {3, 4}},
       {31, 42}},
      // two groups, each channel scaled by its own weight; channel order kept
      {"grouped",
       conv(2, 2, 2, 1, 1, 2, 1, 0, 0),
       {2, -1},
       {},
       false,
       {{1, 2, 3, 4}},
       {2, 4, -3, -4}},
      // out0 = in0 + in1, out1 = in0 - in1, out2 = 3 in1
      {"pointwise",
       conv(2, 3, 1, 1, 1, 2, 1, 0, 0),
       {1, 1, 1, -1, 0, 3},
       {},
       false,
       {{1, 2, 10, 20}},
       {11, 22, -9, -18, 30, 60}},
  };
  // Exact equality holds because every product and sum in these cases is a small whole number.
  for (const HandCase& c : cases) {
    auto packed = pack_conv(c.geometry, c.weights, c.bias, c.relu);
    ASSERT_TRUE(packed) << c.what;
    std::vector<const float*> pointers;
    for (const auto& frame : c.frames) pointers.push_back(frame.data());
    std::vector<float> out(packed->output_size());
    reference_kernels().conv_frame(*packed, pointers.data(), out.data());
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

TEST(ConvKernel, PackingRefusesImpossibleGeometry) {
  const std::vector<float> w(64 * 3);
  EXPECT_FALSE(pack_conv(conv(3, 4, 2, 1, 1, 8, 1, 0, 0), w, {}, false));  // 3 not in 2 groups
  EXPECT_FALSE(pack_conv(conv(1, 1, 1, 1, 5, 3, 1, 0, 0), w, {}, false));  // kernel wider
  EXPECT_FALSE(pack_conv(conv(1, 1, 1, 1, 3, 3, 0, 0, 0), w, {}, false));  // stride 0
  EXPECT_FALSE(pack_conv(conv(1, 1, 1, 1, 3, 8, 1, 1, 1), w, {}, false));  // 192 weights, not 3
  EXPECT_FALSE(pack_conv(conv(1, 2, 1, 1, 1, 8, 1, 0, 0), std::vector<float>(2),
                         std::vector<float>(3), false));  // bias of 3 for 2 channels
}

// ---- transposed convolution ---------------------------------------------------------------------

struct ConvTransposeCase {
  ConvTransposeGeometry geometry;
  bool bias;
  bool relu;
};

// The arguments are c_in, c_out, groups, kf, f_in, stride, pad_begin, pad_end, output_padding, and
// an optional dilation that defaults to 1.
ConvTransposeGeometry convt(std::size_t c_in, std::size_t c_out, std::size_t groups, std::size_t kf,
                            std::size_t f_in, std::size_t stride, std::size_t pad_begin,
                            std::size_t pad_end, std::size_t output_padding,
                            std::size_t dilation = 1) {
  return ConvTransposeGeometry{.c_in = c_in,
                               .c_out = c_out,
                               .groups = groups,
                               .kf = kf,
                               .f_in = f_in,
                               .stride_f = stride,
                               .dilation_f = dilation,
                               .pad_f_begin = pad_begin,
                               .pad_f_end = pad_end,
                               .output_padding_f = output_padding};
}

const ConvTransposeCase kConvTransposeCases[] = {
    {convt(64, 64, 64, 3, 8, 2, 1, 1, 1), false, false},
    {convt(64, 64, 64, 3, 16, 2, 1, 1, 1), true, true},
    {convt(3, 5, 1, 3, 7, 2, 0, 0, 0), true, false},
    {convt(4, 6, 2, 4, 9, 2, 1, 2, 1), true, true},
    {convt(5, 5, 5, 3, 11, 1, 1, 1, 0), false, false},
    {convt(2, 4, 1, 2, 5, 3, 0, 1, 2, 2), true, false},
    // Depthwise with stride 2 (the AVX2 set's two-phase path): odd and even tap counts, pads on
    // either side, dilation, rows shorter and longer than one vector.
    {convt(6, 6, 6, 3, 5, 2, 0, 0, 1), true, false},
    {convt(7, 7, 7, 4, 13, 2, 2, 1, 1), true, true},
    {convt(3, 3, 3, 5, 9, 2, 3, 0, 0, 2), false, false},
    {convt(4, 4, 4, 1, 20, 2, 0, 0, 1), true, false},
    {convt(5, 5, 5, 2, 33, 2, 1, 1, 0), true, true},
    {convt(2, 2, 2, 6, 3, 2, 4, 3, 1, 3), true, false},
    {convt(3, 3, 3, 3, 1, 2, 0, 2, 1), false, true},
};

TEST(ConvTransposeKernel, EveryKernelSetMatchesTheDefinitionOnATableOfShapes) {
  std::uint32_t seed = 300;
  for (const ConvTransposeCase& c : kConvTransposeCases) {
    const ConvTransposeGeometry& g = c.geometry;
    // The weights are [c_in][c_out / groups][kf], the layout defined_conv_transpose reads.
    const auto w = random_values(g.c_in * (g.c_out / g.groups) * g.kf, 0.7f, seed++);
    const auto bias = c.bias ? random_values(g.c_out, 0.5f, seed++) : std::vector<float>{};
    const auto in = random_values(g.c_in * g.f_in, 1.0f, seed++);
    auto packed = pack_conv_transpose(g, w, bias, c.relu);
    ASSERT_TRUE(packed) << packed.error().message;
    const auto expected = defined_conv_transpose(g, w, bias, in, c.relu);
    for (const KernelSet* set : kernel_sets()) {
      std::vector<float> out(packed->output_size() + 1, 12345.0f);
      set->conv_transpose_frame(*packed, in.data(), out.data());
      EXPECT_EQ(out.back(), 12345.0f) << set->name << " wrote past the output";
      out.pop_back();
      expect_close(out, expected, kTolerance,
                   std::string(set->name) + " transposed conv " + std::to_string(g.c_in) + "->" +
                       std::to_string(g.c_out) + " bins " + std::to_string(g.f_in) + " stride " +
                       std::to_string(g.stride_f));
    }
  }
}

TEST(ConvTransposeKernel, ReferenceMatchesAHandComputedUpsampling) {
  // in [1 2], kernel [1 10 100], stride 2: full output [1 10 102 20 200] plus one bin of output
  // padding; cutting one bin at each end leaves [10 102 20 200].
  auto packed = pack_conv_transpose(convt(1, 1, 1, 3, 2, 2, 1, 1, 1),
                                    std::vector<float>{1, 10, 100}, {}, false);
  ASSERT_TRUE(packed);
  // Six bins in full, minus one cut at each end, leave four.
  ASSERT_EQ(packed->output_size(), 4u);
  const std::vector<float> in{1, 2};
  std::vector<float> out(4);
  reference_kernels().conv_transpose_frame(*packed, in.data(), out.data());
  EXPECT_EQ(out, (std::vector<float>{10, 102, 20, 200}));
}

TEST(ConvTransposeKernel, PackingRefusesImpossibleGeometry) {
  const std::vector<float> w(3);
  EXPECT_FALSE(pack_conv_transpose(convt(1, 1, 1, 3, 2, 2, 1, 1, 2), w, {}, false));  // op >= s
  EXPECT_FALSE(pack_conv_transpose(convt(1, 1, 1, 3, 1, 1, 2, 2, 0), w, {}, false));  // all cut
  EXPECT_FALSE(pack_conv_transpose(convt(2, 3, 2, 3, 4, 2, 0, 0, 0), w, {}, false));  // groups
  EXPECT_FALSE(pack_conv_transpose(convt(1, 2, 1, 3, 4, 2, 0, 0, 0), w, {}, false));  // 3 of 6
}

// ---- activations --------------------------------------------------------------------------------

TEST(ActivationKernels, EveryKernelSetMatchesTheLibraryFunctionsOverTheirRange) {
  // Tiny, ordinary and saturating arguments; 37 values so the AVX2 tail is exercised.
  std::vector<float> args{0.0f,   -0.0f, 1e-7f,   -3e-4f, 0.003f, -0.0041f, 0.5f,
                          -1.0f,  2.5f,  -7.0f,   9.5f,   15.0f,  -20.0f,   40.0f,
                          -87.0f, 88.5f, -100.0f, 1e4f,   -1e4f};
  // Nineteen fixed arguments plus eighteen random ones give 37 values.
  const auto more = random_values(18, 6.0f, 400);
  args.insert(args.end(), more.begin(), more.end());
  for (const KernelSet* set : kernel_sets()) {
    std::vector<float> s = args, t = args;
    set->sigmoid(s.data(), s.size());
    set->tanh(t.data(), t.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      const float x = args[i];
      const float expected_s = 1.0f / (1.0f + std::exp(-x));
      const float expected_t = std::tanh(x);
      // The 1e-37 absolute term lets results that should be zero, such as tanh(0) or sigmoid(-100)
      // ≈ 3.7e-44, pass where a purely relative bound would demand an exact match.
      EXPECT_NEAR(s[i], expected_s, 2e-6f * std::abs(expected_s) + 1e-37f)
          << set->name << " sigmoid(" << x << ")";
      EXPECT_NEAR(t[i], expected_t, 2e-6f * std::abs(expected_t) + 1e-37f)
          << set->name << " tanh(" << x << ")";
      // A NaN would already fail EXPECT_NEAR. This check names the set and argument plainly.
      EXPECT_FALSE(std::isnan(s[i]) || std::isnan(t[i])) << set->name << " at " << x;
    }
  }
}

}  // namespace
}  // namespace vornix_infer::kernels
