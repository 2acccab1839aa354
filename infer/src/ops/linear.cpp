// Einsum over two operands and MatMul with numpy broadcasting.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kernels/kernels.hpp"
#include "ops/common.hpp"
#include "ops/factories.hpp"
#include "ops/linear_kernels.hpp"

namespace vornix_infer {

namespace {

// Caps the number of distinct letters in one equation, so that the fixed-size length and stride
// arrays in `generic` can index every letter of `order_`.
constexpr std::size_t kMaxLetters = 16;

// Holds the subscripts of each operand and of the output. `infer` fixes the loop order and
// recognises the grouped-linear pattern. `prepare` may pack a constant weight for that pattern.
// `compute` then uses the packed product, the grouped reference, or the generic loop, in that
// order of preference.
class EinsumOp final : public Op {
 public:
  EinsumOp(std::vector<std::string> operands, std::string output)
      : operands_(std::move(operands)), output_(std::move(output)) {}
  std::string_view type() const override { return "Einsum"; }
  // Collects every letter once, in first-seen order, with its length. A letter shared by both
  // operands must have equal Dims in both, so symbolic lengths must match as well.
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    if (inputs.size() != operands_.size()) return fail("operand count does not match the equation");
    std::vector<char> letters;
    std::vector<Dim> lengths;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const Fact* x = fact_of(inputs, i);
      if (!x) return fail("input facts are not known");
      if (x->type != DatumType::F32) return fail("only f32 operands are supported");
      if (x->shape.size() != operands_[i].size())
        return fail(fmt::format("operand {} has rank {}, the equation says {}", i, x->shape.size(),
                                operands_[i].size()));
      for (std::size_t d = 0; d < x->shape.size(); ++d) {
        char c = operands_[i][d];
        auto it = std::ranges::find(letters, c);
        if (it == letters.end()) {
          letters.push_back(c);
          lengths.push_back(x->shape[d]);
        } else if (lengths[static_cast<std::size_t>(it - letters.begin())] != x->shape[d]) {
          return fail(fmt::format("letter {} has two lengths", c));
        }
      }
    }
    // The output shape takes each output letter's length in the order the output subscript names
    // them.
    Fact out{DatumType::F32, {}};
    for (char c : output_) {
      auto it = std::ranges::find(letters, c);
      if (it == letters.end()) return fail(fmt::format("output letter {} is in no operand", c));
      out.shape.push_back(lengths[static_cast<std::size_t>(it - letters.begin())]);
    }
    // Loop order: output letters, then the summed ones.
    order_.assign(output_.begin(), output_.end());
    // Summed letters are those absent from the output. For "bij,bjk->bik", `order_` becomes
    // "bikj".
    for (char c : letters)
      if (output_.find(c) == std::string::npos) order_.push_back(c);
    if (order_.size() > kMaxLetters) return fail("too many letters");
    // Every combination of letters is one multiplication: refuse what no real model asks for.
    std::uint64_t work = 1;
    for (const Dim& length : lengths) {
      if (!length.is_known()) continue;
      auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(length.value(), 1));
      if (__builtin_mul_overflow(work, n, &work) || work > (std::uint64_t{1} << 32))
        return fail("the product takes too many multiplications");
    }
    // Recomputed on every `infer`, so a later `prepare` and `compute` see the pattern of the
    // current equation.
    grouped_linear_ = operands_.size() == 2 && is_grouped_linear();
    return std::vector<Fact>{std::move(out)};
  }
  // Packs only when the equation is the grouped linear and the weight is a constant. `packed_` is
  // cleared first so that a packing from an earlier call is never reused. The weight shape [g, i,
  // h] gives groups, input and output sizes; InputMajor matches its [in, out] layout within each
  // group.
  Result<void> prepare(std::span<const ValueInfo> inputs, WeightPrecision precision) override {
    packed_.reset();
    if (!grouped_linear_ || inputs.size() != 2 || !inputs[1].konst) return {};
    auto w = inputs[1].konst->shape();
    auto packed =
        kernels::pack_matvec(static_cast<std::size_t>(w[0]), static_cast<std::size_t>(w[1]),
                             static_cast<std::size_t>(w[2]), kernels::WeightOrder::InputMajor,
                             inputs[1].konst->f32(), {}, precision);
    if (!packed) return std::unexpected(packed.error());
    packed_ = std::make_shared<const kernels::PackedMatVec>(std::move(*packed));
    return {};
  }
  std::size_t weight_bytes() const override { return packed_ ? packed_->bytes() : 0; }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    // Treats the first two axes of the left operand as rows. Each row advances by the packed input
    // and output sizes.
    if (packed_) {
      auto a = in[0]->shape();
      auto rows = static_cast<std::size_t>(a[0] * a[1]);
      const float* x = in[0]->f32().data();
      float* y = out[0]->f32().data();
      for (std::size_t r = 0; r < rows; ++r)
        kernels::matvec(*packed_, x + r * packed_->input_size(), y + r * packed_->output_size());
      return;
    }
    // Grouped pattern with a non-constant weight: the reference kernel takes rows as b·t and the
    // group, input and output sizes from the weight shape.
    if (grouped_linear_) {
      auto a = in[0]->shape();
      auto w = in[1]->shape();
      grouped_linear_reference(in[0]->f32().data(), in[1]->f32().data(), out[0]->f32().data(),
                               static_cast<std::size_t>(a[0] * a[1]),
                               static_cast<std::size_t>(w[0]), static_cast<std::size_t>(w[1]),
                               static_cast<std::size_t>(w[2]));
      return;
    }
    generic(in, *out[0]);
  }

 private:
  // "btgi,gih->btgh" under any letters.
  bool is_grouped_linear() const {
    const std::string& a = operands_[0];
    const std::string& w = operands_[1];
    if (a.size() != 4 || w.size() != 3 || output_.size() != 4) return false;
    std::string distinct = a + w[2];
    for (std::size_t i = 0; i < distinct.size(); ++i)
      if (distinct.find(distinct[i]) != i) return false;
    return w[0] == a[2] && w[1] == a[3] && output_ == std::string{a[0], a[1], a[2], w[2]};
  }
  // Gives each letter of `order_` a length and, per operand, the sum of that operand's strides on
  // it. A letter an operand lacks keeps stride 0, so stepping it leaves that operand's offset
  // unchanged. Repeated letters within one operand are rejected by the factory, so each += adds a
  // single stride.
  void generic(std::span<const Tensor* const> in, Tensor& out) const {
    std::size_t n = order_.size();
    std::array<std::int64_t, kMaxLetters> length{};
    std::array<std::array<std::size_t, kMaxLetters>, 2> stride{};
    for (std::size_t i = 0; i < in.size(); ++i) {
      Index s = strides_of(in[i]->shape());
      for (std::size_t d = 0; d < operands_[i].size(); ++d) {
        auto l =
            static_cast<std::size_t>(std::ranges::find(order_, operands_[i][d]) - order_.begin());
        length[l] = in[i]->shape()[d];
        stride[i][l] += s[d];
      }
    }
    std::size_t kept = output_.size();
    float* y = out.f32().data();
    const float* a = in[0]->f32().data();
    const float* b = in.size() > 1 ? in[1]->f32().data() : nullptr;
    // The output letters lead `order_`, so the first `kept` lengths span the output and the rest
    // span the summed letters.
    std::span<const std::int64_t> outer(length.data(), kept);
    std::span<const std::int64_t> inner(length.data() + kept, n - kept);
    // With an empty output there is no index to start from, so nothing is written.
    if (out.element_count() == 0) return;
    Index o{};
    std::size_t at = 0;
    do {
      float sum = 0.0F;
      Index s{};
      bool empty = false;
      // A summed letter of length 0 leaves every sum at zero without entering the inner loop.
      for (std::int64_t l : inner) empty = empty || l == 0;
      if (!empty) {
        do {
          std::size_t ia = 0, ib = 0;
          for (std::size_t l = 0; l < n; ++l) {
            // Output letters take their value from `o` and summed letters from `s`, both in
            // `order_` positions.
            std::size_t v = l < kept ? o[l] : s[l - kept];
            ia += v * stride[0][l];
            ib += v * stride[1][l];
          }
          // With one operand, the equation only sums or rearranges the elements of `a`.
          sum += b ? a[ia] * b[ib] : a[ia];
        } while (next_index(s, inner));
      }
      // Output elements are written in the order `next_index` visits the output letters.
      y[at++] = sum;
    } while (next_index(o, outer));
  }

  std::vector<std::string> operands_;
  std::string output_;
  std::string order_;
  bool grouped_linear_ = false;
  std::shared_ptr<const kernels::PackedMatVec> packed_;
};

// Handles ONNX MatMul with numpy broadcasting over the batch axes. A constant rank-2 right operand
// is packed in `prepare`. Otherwise `compute` runs the reference product once for each broadcast
// batch position.
class MatMulOp final : public Op {
 public:
  std::string_view type() const override { return "MatMul"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* a = fact_of(inputs, 0);
    const Fact* b = fact_of(inputs, 1);
    if (!a || !b) return fail("input facts are not known");
    if (a->type != DatumType::F32 || b->type != DatumType::F32)
      return fail("only f32 operands are supported");
    if (a->shape.empty() || b->shape.empty()) return fail("operands must have rank 1 or more");
    std::vector<Dim> as = a->shape, bs = b->shape;
    // A rank-1 operand is promoted to a matrix for the checks, and its added axis is later left
    // out of the output. For a of [K] and b of [K, N] the output is [N].
    bool a_vector = as.size() == 1, b_vector = bs.size() == 1;
    if (a_vector) as.insert(as.begin(), Dim(1));
    if (b_vector) bs.push_back(Dim(1));
    // Compares the Dims, so two symbolic lengths must be the same expression.
    if (as.back() != bs[bs.size() - 2]) return fail("inner lengths differ");
    auto batch = broadcast(std::span(as).first(as.size() - 2), std::span(bs).first(bs.size() - 2));
    if (!batch) return std::unexpected(batch.error());
    Fact out{DatumType::F32, *batch};
    if (!a_vector) out.shape.push_back(as[as.size() - 2]);
    if (!b_vector) out.shape.push_back(bs.back());
    if (auto ok = check_rank(out); !ok) return std::unexpected(ok.error());
    // Checked after promotion, because `compute` fills fixed-size arrays of `kMaxRank` entries
    // with the promoted shapes.
    if (as.size() > kMaxRank || bs.size() > kMaxRank) return fail("rank too high");
    return std::vector<Fact>{std::move(out)};
  }
  // Packs only a constant rank-2 right operand whose left operand has rank two or more, as a
  // single group of k inputs and n outputs.
  Result<void> prepare(std::span<const ValueInfo> inputs, WeightPrecision precision) override {
    packed_.reset();
    if (inputs.size() != 2 || !inputs[1].konst || inputs[1].konst->shape().size() != 2 ||
        !inputs[0].fact || inputs[0].fact->shape.size() < 2)
      return {};
    auto b = inputs[1].konst->shape();
    auto packed = kernels::pack_matvec(
        1, static_cast<std::size_t>(b[0]), static_cast<std::size_t>(b[1]),
        kernels::WeightOrder::InputMajor, inputs[1].konst->f32(), {}, precision);
    if (!packed) return std::unexpected(packed.error());
    packed_ = std::make_shared<const kernels::PackedMatVec>(std::move(*packed));
    return {};
  }
  std::size_t weight_bytes() const override { return packed_ ? packed_->bytes() : 0; }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    if (packed_) {
      // A constant matrix on the right: every row of the left operand is one product.
      std::size_t rows = in[0]->element_count() / packed_->k;
      const float* x = in[0]->f32().data();
      float* y = out[0]->f32().data();
      for (std::size_t r = 0; r < rows; ++r)
        kernels::matvec(*packed_, x + r * packed_->k, y + r * packed_->n);
      return;
    }
    if (out[0]->element_count() == 0) return;
    std::array<std::int64_t, kMaxRank> as{}, bs{};
    std::size_t ra = in[0]->shape().size(), rb = in[1]->shape().size();
    std::size_t na = 0, nb = 0;
    // Promotes rank-1 operands as in `infer`: a gains a leading 1 and b a trailing 1.
    if (ra == 1) as[na++] = 1;
    for (std::int64_t d : in[0]->shape()) as[na++] = d;
    for (std::int64_t d : in[1]->shape()) bs[nb++] = d;
    if (rb == 1) bs[nb++] = 1;
    const std::size_t m = static_cast<std::size_t>(as[na - 2]),
                      k = static_cast<std::size_t>(as[na - 1]);
    const std::size_t n = static_cast<std::size_t>(bs[nb - 1]);
    // Walks the batch axes from last to first, right-aligning both operands and giving a broadcast
    // axis of length 1 stride 0. For a of [2, 3, 4, 5] and b of [5, 6], with batch_rank 2: axis 1
    // gives length 3, a stride 20 and b stride 0; axis 0 gives length 2 and a stride 60.
    std::size_t batch_rank = std::max(na, nb) - 2;
    std::array<std::int64_t, kMaxRank> batch{};
    Index sa{}, sb{};
    std::size_t stride_a = m * k, stride_b = k * n;
    for (std::size_t d = batch_rank; d-- > 0;) {
      std::int64_t da = d + na >= batch_rank + 2 ? as[d + na - 2 - batch_rank] : 1;
      std::int64_t db = d + nb >= batch_rank + 2 ? bs[d + nb - 2 - batch_rank] : 1;
      batch[d] = std::max(da, db);
      sa[d] = da == 1 ? 0 : stride_a;
      sb[d] = db == 1 ? 0 : stride_b;
      stride_a *= static_cast<std::size_t>(da);
      stride_b *= static_cast<std::size_t>(db);
    }
    const float* a = in[0]->f32().data();
    const float* b = in[1]->f32().data();
    float* y = out[0]->f32().data();
    std::span<const std::int64_t> batch_shape(batch.data(), batch_rank);
    Index index{};
    std::size_t at = 0;
    do {
      std::size_t oa = 0, ob = 0;
      for (std::size_t d = 0; d < batch_rank; ++d) {
        oa += index[d] * sa[d];
        ob += index[d] * sb[d];
      }
      // Each batch position writes one contiguous m×n block of the output.
      matmul_reference(a + oa, b + ob, y + at * m * n, m, k, n);
      ++at;
    } while (next_index(index, batch_shape));
  }

 private:
  std::shared_ptr<const kernels::PackedMatVec> packed_;
};

}  // namespace

// Parses the equation after removing spaces. An explicit "->" output is required, the left side is
// split on commas into one or two operands, and only letters may appear. A letter may occur only
// once per operand and once in the output. For "bij, bjk -> bik" the operands are "bij" and "bjk"
// and the output is "bik".
OpResult onnx_einsum(Attributes& attributes) {
  auto equation = attributes.string("equation");
  if (!equation) return std::unexpected(equation.error());
  if (!*equation) return fail("equation is missing");
  std::string text;
  for (char c : **equation)
    if (c != ' ') text += c;
  auto arrow = text.find("->");
  if (arrow == std::string::npos)
    return fail("equation without an explicit output is not supported");
  std::string output = text.substr(arrow + 2);
  std::vector<std::string> operands;
  std::string lhs = text.substr(0, arrow);
  for (std::size_t start = 0;;) {
    auto comma = lhs.find(',', start);
    // On the last part `comma` is npos, so the substring runs to the end of the left side.
    operands.push_back(lhs.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (operands.size() < 1 || operands.size() > 2)
    return fail("only one or two operands are supported");
  for (const std::string& part : operands) {
    for (char c : part)
      if (!std::isalpha(static_cast<unsigned char>(c)))
        return fail("equation uses unsupported syntax");
    for (std::size_t i = 0; i < part.size(); ++i)
      if (part.find(part[i]) != i) return fail("repeated letters in one operand are not supported");
  }
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (!std::isalpha(static_cast<unsigned char>(output[i])) || output.find(output[i]) != i)
      return fail("equation output is malformed");
  }
  return std::make_unique<EinsumOp>(std::move(operands), std::move(output));
}

OpResult onnx_matmul(Attributes&) {
  return std::make_unique<MatMulOp>();
}

}  // namespace vornix_infer
