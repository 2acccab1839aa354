// Operators that move elements around: Transpose, Concat, Gather and Slice.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ops/common.hpp"
#include "ops/factories.hpp"

namespace vornix_infer {

namespace {

// The permutation is fixed at the first infer, so the prepared layout and compute both rely on
// perm_ being set before they run.
class TransposeOp final : public Op {
 public:
  explicit TransposeOp(std::optional<std::vector<std::int64_t>> perm) : perm_(std::move(perm)) {}
  std::string_view type() const override { return "Transpose"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x) return fail("input fact is not known");
    if (auto ok = check_rank(*x); !ok) return std::unexpected(ok.error());
    std::size_t rank = x->shape.size();
    if (!perm_) {
      // A missing perm reverses the axes; for example, rank 3 gives [2,1,0].
      perm_.emplace();
      for (std::size_t i = rank; i-- > 0;) perm_->push_back(static_cast<std::int64_t>(i));
    }
    if (perm_->size() != rank) return fail("permutation does not match the input rank");
    std::vector<bool> seen(rank, false);
    Fact out{x->type, {}};
    for (std::int64_t p : *perm_) {
      // seen catches a repeated axis, which would otherwise leave another axis out of the output.
      if (p < 0 || p >= static_cast<std::int64_t>(rank) || seen[static_cast<std::size_t>(p)])
        return fail("invalid permutation");
      seen[static_cast<std::size_t>(p)] = true;
      out.shape.push_back(x->shape[static_cast<std::size_t>(p)]);
    }
    return std::vector<Fact>{std::move(out)};
  }
  // In the Copy layout the output bytes equal the input bytes in the same order.
  bool is_view() const override { return layout_ == Layout::Copy; }
  Result<void> prepare(std::span<const ValueInfo> inputs, WeightPrecision) override {
    layout_ = Layout::Generic;
    auto shape = inputs[0].fact ? concrete(inputs[0].fact->shape) : std::nullopt;
    // Without a concrete shape, or for elements that are not 4 bytes, the op stays in the Generic
    // layout.
    if (!shape || element_size(inputs[0].fact->type) != sizeof(float)) return {};
    // Drop axes of length 1 and merge axes that stay neighbours: most transposes of a single
    // frame turn out to be a copy or a plain two-axis transpose.
    std::vector<std::int64_t> kept;  // input axes of length > 1, in output order
    for (std::int64_t p : *perm_)
      if ((*shape)[static_cast<std::size_t>(p)] > 1) kept.push_back(p);
    std::vector<std::int64_t> lengths;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      auto length = (*shape)[static_cast<std::size_t>(kept[i])];
      // An axis merges into the previous run when it comes later in the input and only length-1
      // axes sit between them. For example, shape [1,4,1,3,5] with perm [0,3,4,1,2] keeps axes
      // 3,4,1, which merge to lengths [15,4]. That is a swap of an input [4][15] into an output
      // [15][4].
      bool follows = i > 0 && kept[i] > kept[i - 1] && [&] {
        for (std::int64_t a = kept[i - 1] + 1; a < kept[i]; ++a)
          if ((*shape)[static_cast<std::size_t>(a)] > 1) return false;
        return true;
      }();
      if (follows) {
        lengths.back() *= length;
      } else {
        lengths.push_back(length);
      }
    }
    // A single run or none means every kept axis keeps its input order, so the bytes are already
    // in output order.
    if (lengths.size() <= 1) {
      layout_ = Layout::Copy;
    } else if (lengths.size() == 2) {
      // Output [b][a] from input [a][b]: the output's first axis is the input's last.
      layout_ = Layout::Swap;
      rows_ = static_cast<std::size_t>(lengths[1]);
      columns_ = static_cast<std::size_t>(lengths[0]);
    }
    return {};
  }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    if (layout_ == Layout::Copy) {
      std::memcpy(out[0]->bytes().data(), in[0]->bytes().data(), in[0]->bytes().size());
      return;
    }
    if (layout_ == Layout::Swap) {
      // in [rows][columns] -> out [columns][rows]
      const auto* x = reinterpret_cast<const float*>(in[0]->bytes().data());
      auto* y = reinterpret_cast<float*>(out[0]->bytes().data());
      for (std::size_t r = 0; r < rows_; ++r)
        for (std::size_t c = 0; c < columns_; ++c) y[c * rows_ + r] = x[r * columns_ + c];
      return;
    }
    // Generic case: the output index is walked in row-major order, and each element is read
    // through the input stride of the axis it came from.
    auto in_shape = in[0]->shape();
    auto out_shape = out[0]->shape();
    std::size_t rank = in_shape.size();
    std::size_t size = element_size(in[0]->type());
    Index in_strides = strides_of(in_shape);
    Index strides{};  // input stride of each output axis
    for (std::size_t i = 0; i < rank; ++i)
      strides[i] = in_strides[static_cast<std::size_t>((*perm_)[i])];
    const std::byte* from = in[0]->bytes().data();
    std::byte* to = out[0]->bytes().data();
    // This check is needed because the do-while body runs once even for an empty output.
    if (out[0]->element_count() == 0) return;
    Index index{};
    std::size_t i = 0;
    do {
      std::size_t offset = 0;
      for (std::size_t d = 0; d < rank; ++d) offset += index[d] * strides[d];
      std::memcpy(to + i * size, from + offset * size, size);
      ++i;
    } while (next_index(index, out_shape));
  }

 private:
  enum class Layout : std::uint8_t { Generic, Copy, Swap };
  std::optional<std::vector<std::int64_t>> perm_;
  Layout layout_ = Layout::Generic;
  std::size_t rows_ = 0, columns_ = 0;
};

class ConcatOp final : public Op {
 public:
  explicit ConcatOp(std::int64_t axis) : axis_(axis) {}
  std::string_view type() const override { return "Concat"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    if (inputs.empty()) return fail("no inputs");
    const Fact* first = fact_of(inputs, 0);
    if (!first) return fail("input facts are not known");
    // The axis is normalised and stored, so compute can use it as a non-negative index.
    auto axis = normalise_axis(axis_, first->shape.size());
    if (!axis) return std::unexpected(axis.error());
    axis_ = static_cast<std::int64_t>(*axis);
    Fact out = *first;
    for (std::size_t i = 1; i < inputs.size(); ++i) {
      const Fact* x = fact_of(inputs, i);
      if (!x) return fail("input facts are not known");
      if (x->type != first->type || x->shape.size() != first->shape.size())
        return fail("inputs differ in type or rank");
      for (std::size_t d = 0; d < x->shape.size(); ++d) {
        if (d == *axis) continue;
        if (x->shape[d] != first->shape[d]) return fail("inputs differ outside the axis");
      }
      // Lengths along the axis add up, symbolic ones included. For example, S+2 and 3 give S+5,
      // and 2*S and S+1 give 3*S+1; two different symbols cannot be added.
      const Dim& a = out.shape[*axis];
      const Dim& b = x->shape[*axis];
      if (a.is_known() && b.is_known()) {
        out.shape[*axis] = Dim(a.value() + b.value());
      } else if (b.is_known()) {
        out.shape[*axis] = add(a, b.value());
      } else if (a.is_known()) {
        out.shape[*axis] = add(b, a.value());
      } else if (a.symbol() == b.symbol()) {
        out.shape[*axis] =
            Dim::affine(a.symbol(), a.coefficient() + b.coefficient(), a.value() + b.value());
      } else {
        return fail("cannot add lengths of two symbols");
      }
    }
    return std::vector<Fact>{std::move(out)};
  }
  // This gives a result only when every input is a 1-D value whose elements are known as Dims. The
  // output is those elements joined end to end.
  std::optional<std::vector<Dim>> infer_dims(std::span<const ValueInfo> inputs) const override {
    std::vector<Dim> all;
    for (const ValueInfo& input : inputs) {
      if (!input.fact || input.fact->shape.size() != 1) return std::nullopt;
      auto dims = dims_value(input);
      if (!dims) return std::nullopt;
      all.insert(all.end(), dims->begin(), dims->end());
    }
    return all;
  }
  // For each outer index, each input copies one contiguous row into the output at a running byte
  // offset. For example, axis 1 with float inputs [2,2,3] and [2,3,3] gives inner 12 bytes and
  // out_row 60; the first input writes 24 bytes at offset 0 and the second 36 bytes at offset 24.
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    auto axis = static_cast<std::size_t>(axis_);
    auto out_shape = out[0]->shape();
    std::size_t size = element_size(out[0]->type());
    std::size_t outer = static_cast<std::size_t>(product(out_shape, 0, axis));
    std::size_t inner =
        static_cast<std::size_t>(product(out_shape, axis + 1, out_shape.size())) * size;
    std::size_t out_row = static_cast<std::size_t>(out_shape[axis]) * inner;
    std::byte* to = out[0]->bytes().data();
    std::size_t offset = 0;
    for (const Tensor* t : in) {
      std::size_t row = static_cast<std::size_t>(t->shape()[axis]) * inner;
      const std::byte* from = t->bytes().data();
      // The row check skips inputs that are empty along the axis.
      for (std::size_t o = 0; o < outer && row > 0; ++o)
        std::memcpy(to + o * out_row + offset, from + o * row, row);
      offset += row;
    }
  }

 private:
  std::int64_t axis_;
};

class GatherOp final : public Op {
 public:
  explicit GatherOp(std::int64_t axis) : axis_(axis) {}
  std::string_view type() const override { return "Gather"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x || inputs.size() < 2) return fail("input facts are not known");
    auto axis = normalise_axis(axis_, x->shape.size());
    if (!axis) return std::unexpected(axis.error());
    axis_ = static_cast<std::int64_t>(*axis);
    // Constant indices are stored along with their shape. Later infer calls may run without the
    // constant and reuse what was stored.
    if (inputs[1].konst) {
      auto values = ints_value(inputs[1]);
      if (!values) return fail("indices must be integers");
      indices_ = std::move(*values);
      index_shape_ = shape_of(*inputs[1].konst);
    } else if (!indices_known_) {
      return fail("indices must be known when the model is converted");
    }
    indices_known_ = true;
    const Dim& length = x->shape[*axis];
    if (length.is_known()) {
      // Indices are checked only against a known length, and they may be negative down to -length.
      // Indices against a symbolic length are not checked.
      for (std::int64_t& i : indices_) {
        if (i < -length.value() || i >= length.value())
          return fail(fmt::format("index {} out of range for length {}", i, length.value()));
      }
    }
    Fact out{x->type, {}};
    out.shape.insert(out.shape.end(), x->shape.begin(),
                     x->shape.begin() + static_cast<std::ptrdiff_t>(*axis));
    // The output shape is x's axes before axis, then the index shape, then x's axes after axis.
    // For example, x [4,6] with axis 1 and indices of shape [2,3] gives [4,2,3].
    for (std::int64_t d : index_shape_) out.shape.push_back(Dim(d));
    out.shape.insert(out.shape.end(), x->shape.begin() + static_cast<std::ptrdiff_t>(*axis) + 1,
                     x->shape.end());
    if (auto ok = check_rank(out); !ok) return std::unexpected(ok.error());
    return std::vector<Fact>{std::move(out)};
  }
  // This picks elements out of a known 1-D list of Dims, for axis 0 only.
  std::optional<std::vector<Dim>> infer_dims(std::span<const ValueInfo> inputs) const override {
    auto dims = dims_value(inputs[0]);
    if (!dims || axis_ != 0 || !inputs[0].fact || inputs[0].fact->shape.size() != 1)
      return std::nullopt;
    std::vector<Dim> out;
    auto n = static_cast<std::int64_t>(dims->size());
    for (std::int64_t i : indices_)
      out.push_back((*dims)[static_cast<std::size_t>(i < 0 ? i + n : i)]);
    return out;
  }
  std::size_t data_input_count(std::size_t) const override { return 1; }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    auto shape = in[0]->shape();
    auto axis = static_cast<std::size_t>(axis_);
    std::size_t size = element_size(in[0]->type());
    std::size_t outer = static_cast<std::size_t>(product(shape, 0, axis));
    std::size_t inner = static_cast<std::size_t>(product(shape, axis + 1, shape.size())) * size;
    std::int64_t length = shape[axis];
    const std::byte* from = in[0]->bytes().data();
    std::byte* to = out[0]->bytes().data();
    for (std::size_t o = 0; o < outer; ++o) {
      for (std::size_t k = 0; k < indices_.size(); ++k) {
        // Negative indices are wrapped by the length seen at run time.
        std::int64_t i = indices_[k] < 0 ? indices_[k] + length : indices_[k];
        std::memcpy(
            to + (o * indices_.size() + k) * inner,
            from + (o * static_cast<std::size_t>(length) + static_cast<std::size_t>(i)) * inner,
            inner);
      }
    }
  }
  Result<StreamingOutcome> to_streaming(const StreamingView& view) override {
    // Gathering across the streaming axis would need frames other than the current one.
    if (view.input_axes[0] == axis_) return fail("gathers across the streaming axis");
    return streaming_framewise(view);
  }

 private:
  std::int64_t axis_;
  bool indices_known_ = false;
  std::vector<std::int64_t> indices_;
  std::vector<std::int64_t> index_shape_;
};

// One axis of a slice, before the length of the axis is known.
struct SliceAxis {
  std::size_t axis = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t step = 1;
};

// Start and element count of a slice over a known length, as ONNX clamps them.
std::pair<std::int64_t, std::int64_t> slice_range(const SliceAxis& s, std::int64_t length) {
  auto clamp = [&](std::int64_t v, std::int64_t lo, std::int64_t hi) {
    if (v < 0) v += length;
    return std::clamp(v, lo, hi);
  };
  std::int64_t start = 0, end = 0;
  if (s.step > 0) {
    start = clamp(s.start, 0, length);
    end = clamp(s.end, 0, length);
  } else {
    start = clamp(s.start, -1, length - 1);
    end = clamp(s.end, -1, length - 1);
  }
  // Counted in unsigned arithmetic: a step may be as large as the type allows (step 0 is refused
  // when the parameters are read).
  const std::int64_t distance = s.step > 0 ? end - start : start - end;
  if (distance <= 0) return {start, 0};
  // The step is negated in unsigned arithmetic, so even the most negative int64 step becomes a
  // valid stride.
  const std::uint64_t stride = s.step > 0 ? static_cast<std::uint64_t>(s.step)
                                          : std::uint64_t{0} - static_cast<std::uint64_t>(s.step);
  const auto count = (static_cast<std::uint64_t>(distance) - 1) / stride + 1;
  return {start, static_cast<std::int64_t>(count)};
}

// Ends at or past this mean "to the end" (exporters write INT32_MAX or INT64_MAX).
constexpr std::int64_t kHuge = std::numeric_limits<std::int32_t>::max();

class SliceOp final : public Op {
 public:
  std::string_view type() const override { return "Slice"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x) return fail("input fact is not known");
    if (inputs.size() > 1) {
      // With only the data input the op keeps the axes read by an earlier infer.
      if (auto ok = read_parameters(inputs, x->shape.size()); !ok)
        return std::unexpected(ok.error());
    }
    Fact out = *x;
    for (const SliceAxis& s : axes_) {
      const Dim& length = x->shape[s.axis];
      if (length.is_known()) {
        // A known length takes the ONNX-clamped count; the start is recomputed in compute.
        out.shape[s.axis] = Dim(slice_range(s, length.value()).second);
        continue;
      }
      if (s.step != 1) return fail("cannot step over a symbolic length");
      std::int64_t start = s.start;
      if (start < 0) return fail("cannot count from the end of a symbolic length");
      if (start >= kHuge || s.end <= -kHuge) return fail("slices a symbolic length to nothing");
      // For a symbolic length, kHuge or more means the end of the axis and a negative end counts
      // back from it; a fixed end is refused next. For example, S with start 2 and end -1 gives
      // S-3. The start is not clamped against the length.
      Dim end = s.end >= kHuge ? length : s.end < 0 ? add(length, s.end) : Dim(s.end);
      if (end.is_known()) return fail("cannot cut a symbolic length to a fixed one");
      out.shape[s.axis] = add(end, -start);
    }
    return std::vector<Fact>{std::move(out)};
  }
  // This takes a strided slice of a known 1-D list of Dims, and only when there is a single slice
  // axis.
  std::optional<std::vector<Dim>> infer_dims(std::span<const ValueInfo> inputs) const override {
    auto dims = dims_value(inputs[0]);
    if (!dims || !inputs[0].fact || inputs[0].fact->shape.size() != 1 || axes_.size() != 1)
      return std::nullopt;
    auto [start, count] = slice_range(axes_[0], static_cast<std::int64_t>(dims->size()));
    std::vector<Dim> out;
    for (std::int64_t k = 0; k < count; ++k)
      out.push_back((*dims)[static_cast<std::size_t>(start + k * axes_[0].step)]);
    return out;
  }
  std::size_t data_input_count(std::size_t) const override { return 1; }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    auto shape = in[0]->shape();
    std::size_t rank = shape.size();
    std::array<std::int64_t, kMaxRank> start{}, step{};
    for (std::size_t d = 0; d < rank; ++d) step[d] = 1;
    for (const SliceAxis& s : axes_) {
      start[s.axis] = slice_range(s, shape[s.axis]).first;
      step[s.axis] = s.step;
    }
    Index strides = strides_of(shape);
    std::size_t size = element_size(in[0]->type());
    const std::byte* from = in[0]->bytes().data();
    std::byte* to = out[0]->bytes().data();
    auto out_shape = out[0]->shape();
    if (out[0]->element_count() == 0) return;
    Index index{};
    std::size_t i = 0;
    do {
      std::int64_t offset = 0;
      for (std::size_t d = 0; d < rank; ++d)
        offset += (start[d] + static_cast<std::int64_t>(index[d]) * step[d]) *
                  static_cast<std::int64_t>(strides[d]);
      std::memcpy(to + i * size, from + static_cast<std::size_t>(offset) * size, size);
      ++i;
    } while (next_index(index, out_shape));
  }
  Result<StreamingOutcome> to_streaming(const StreamingView& view) override {
    for (const SliceAxis& s : axes_) {
      if (static_cast<int>(s.axis) != view.input_axes[0]) continue;
      // On the streaming axis only a slice that keeps the whole axis is allowed.
      if (s.start != 0 || s.step != 1 || s.end < kHuge)
        return fail("slices across the streaming axis");
    }
    return streaming_framewise(view);
  }

 private:
  // Missing axes default to 0..n-1 and missing steps to 1. All four lists must have the same
  // length, and each axis is normalised. A repeated axis or a step of 0 is refused.
  Result<void> read_parameters(std::span<const ValueInfo> inputs, std::size_t rank) {
    auto starts = ints_value(inputs[1]);
    auto ends = inputs.size() > 2 ? ints_value(inputs[2]) : std::nullopt;
    // Both a missing ends input and a non-constant starts or ends input end up here.
    if (!starts || !ends) return fail("starts and ends must be known when the model is converted");
    std::vector<std::int64_t> axes, steps;
    if (inputs.size() > 3 && inputs[3].fact) {
      auto v = ints_value(inputs[3]);
      if (!v) return fail("axes must be known when the model is converted");
      axes = std::move(*v);
    } else {
      for (std::size_t i = 0; i < starts->size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
    }
    if (inputs.size() > 4 && inputs[4].fact) {
      auto v = ints_value(inputs[4]);
      if (!v) return fail("steps must be known when the model is converted");
      steps = std::move(*v);
    } else {
      steps.assign(starts->size(), 1);
    }
    if (ends->size() != starts->size() || axes.size() != starts->size() ||
        steps.size() != starts->size())
      return fail("starts, ends, axes and steps differ in length");
    axes_.clear();
    std::vector<bool> seen(rank, false);
    for (std::size_t i = 0; i < starts->size(); ++i) {
      auto axis = normalise_axis(axes[i], rank);
      if (!axis) return std::unexpected(axis.error());
      if (seen[*axis]) return fail("an axis appears twice");
      seen[*axis] = true;
      if (steps[i] == 0) return fail("step 0");
      axes_.push_back(SliceAxis{*axis, (*starts)[i], (*ends)[i], steps[i]});
    }
    return {};
  }
  std::vector<SliceAxis> axes_;
};

}  // namespace

OpResult onnx_transpose(Attributes& attributes) {
  auto perm = attributes.ints("perm");
  if (!perm) return std::unexpected(perm.error());
  // A missing perm is passed on as nullopt, which the first infer turns into the reversed axes.
  return std::make_unique<TransposeOp>(*perm);
}

OpResult onnx_concat(Attributes& attributes) {
  auto axis = attributes.int_("axis");
  if (!axis) return std::unexpected(axis.error());
  // Concat has no default axis, unlike Gather below, which uses 0.
  if (!*axis) return fail("axis is missing");
  return std::make_unique<ConcatOp>(**axis);
}

OpResult onnx_gather(Attributes& attributes) {
  auto axis = attributes.int_("axis");
  if (!axis) return std::unexpected(axis.error());
  return std::make_unique<GatherOp>(axis->value_or(0));
}

OpResult onnx_slice(Attributes&) {
  // Slice reads no attributes; its starts, ends, axes and steps come from inputs during infer.
  return std::make_unique<SliceOp>();
}

}  // namespace vornix_infer
