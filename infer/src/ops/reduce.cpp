// Reductions (maximum, sum) over a set of axes.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ops/common.hpp"
#include "ops/factories.hpp"
#include "ops/ops.hpp"

namespace vornix_infer {

namespace {

// Reduces with maximum or sum. `infer` records in `reduced_` which input axes collapse, and
// `compute` adds or compares each input element into the output element its kept axes select.
class ReduceOp final : public Op {
 public:
  ReduceOp(Reducer reducer, std::vector<std::int64_t> axes, bool keep_dims)
      : reducer_(reducer), axes_(std::move(axes)), keep_dims_(keep_dims) {}
  std::string_view type() const override {
    return reducer_ == Reducer::Max ? "ReduceMax" : "ReduceSum";
  }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x) return fail("input fact is not known");
    if (x->type != DatumType::F32) return fail("only f32 inputs are supported");
    if (auto ok = check_rank(*x); !ok) return std::unexpected(ok.error());
    // An empty axes list marks every axis as reduced.
    reduced_.assign(x->shape.size(), axes_.empty());
    for (std::int64_t axis : axes_) {
      auto a = normalise_axis(axis, x->shape.size());
      if (!a) return std::unexpected(a.error());
      reduced_[*a] = true;
    }
    Fact out{DatumType::F32, {}};
    for (std::size_t d = 0; d < x->shape.size(); ++d) {
      if (!reduced_[d]) {
        out.shape.push_back(x->shape[d]);
      } else if (keep_dims_) {
        out.shape.push_back(Dim(1));
      }
      // A maximum over a known zero-length axis has no value, so it is refused. A sum over one
      // yields zeros.
      if (reduced_[d] && x->shape[d] == Dim(0) && reducer_ == Reducer::Max)
        return fail("maximum over an empty axis");
    }
    return std::vector<Fact>{std::move(out)};
  }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    auto shape = in[0]->shape();
    std::size_t rank = shape.size();
    // Output strides laid over the input's axes; reduced axes do not move the output.
    std::array<std::int64_t, kMaxRank> kept{};
    for (std::size_t d = 0; d < rank; ++d) kept[d] = reduced_[d] ? 1 : shape[d];
    Index out_strides = strides_of(std::span(kept.data(), rank));
    for (std::size_t d = 0; d < rank; ++d)
      if (reduced_[d]) out_strides[d] = 0;
    auto y = out[0]->f32();
    // Starting a maximum at minus infinity makes the first element always win.
    std::ranges::fill(y, reducer_ == Reducer::Max ? -std::numeric_limits<float>::infinity() : 0.0F);
    auto x = in[0]->f32();
    // An empty input leaves the initial fill as the result.
    if (x.empty()) return;
    Index index{};
    std::size_t i = 0;
    do {
      std::size_t o = 0;
      for (std::size_t d = 0; d < rank; ++d) o += index[d] * out_strides[d];
      y[o] = reducer_ == Reducer::Max ? std::max(y[o], x[i]) : y[o] + x[i];
      ++i;
    } while (next_index(index, shape));
  }

 private:
  Reducer reducer_;
  std::vector<std::int64_t> axes_;
  bool keep_dims_;
  std::vector<bool> reduced_;
};

// A missing axes attribute becomes an empty list, which reduces all axes. keepdims defaults to 1.
OpResult onnx_reduce(Attributes& attributes, Reducer reducer) {
  auto axes = attributes.ints("axes");
  if (!axes) return std::unexpected(axes.error());
  auto keep = attributes.int_("keepdims");
  if (!keep) return std::unexpected(keep.error());
  return make_reduce(reducer, axes->value_or(std::vector<std::int64_t>{}), keep->value_or(1) != 0);
}

}  // namespace

std::unique_ptr<Op> make_reduce(Reducer reducer, std::vector<std::int64_t> axes, bool keep_dims) {
  return std::make_unique<ReduceOp>(reducer, std::move(axes), keep_dims);
}

OpResult onnx_reduce_max(Attributes& attributes) {
  return onnx_reduce(attributes, Reducer::Max);
}
OpResult onnx_reduce_sum(Attributes& attributes) {
  return onnx_reduce(attributes, Reducer::Sum);
}

}  // namespace vornix_infer
