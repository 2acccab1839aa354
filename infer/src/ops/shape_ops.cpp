// Operators that compute or change shapes without touching element values.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ops/common.hpp"
#include "ops/factories.hpp"

namespace vornix_infer {

namespace {

// Skips the copy when input and output share one buffer, as they may for view ops, and when the
// input is empty.
void copy_bytes(const Tensor& in, Tensor& out) {
  auto from = in.bytes();
  auto to = out.bytes();
  if (!from.empty() && from.data() != to.data()) std::memcpy(to.data(), from.data(), from.size());
}

// Outputs the input's shape as a 1-D i64 tensor of length rank. `infer_dims` passes the shape as
// Dims, so later ops can use symbolic lengths that a computed tensor cannot hold.
class ShapeOp final : public Op {
 public:
  std::string_view type() const override { return "Shape"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x) return fail("input fact is not known");
    return std::vector<Fact>{
        Fact{DatumType::I64, {Dim(static_cast<std::int64_t>(x->shape.size()))}}};
  }
  std::optional<std::vector<Dim>> infer_dims(std::span<const ValueInfo> inputs) const override {
    return inputs[0].fact->shape;
  }
  bool foldable() const override { return false; }  // settled by `infer_dims` alone
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    auto shape = in[0]->shape();
    std::ranges::copy(shape, out[0]->i64().begin());
  }
};

// Symbolic lengths as a product: a known factor times the symbolic dimensions.
struct Product {
  // A known factor starts at 1, so an empty list of dims has product 1.
  std::int64_t known = 1;
  std::vector<Dim> symbolic;
};

// Splits dims into the product of known lengths and the list of symbolic ones. A product that
// overflows int64 gives no result.
std::optional<Product> product_of(std::span<const Dim> dims) {
  Product p;
  for (const Dim& d : dims) {
    if (!d.is_known()) {
      p.symbolic.push_back(d);
    } else if (__builtin_mul_overflow(p.known, d.value(), &p.known)) {
      return std::nullopt;
    }
  }
  return p;
}

// Resolves 0 (copy) and -1 (infer) in a reshape target against the input shape.
Result<std::vector<Dim>> resolve_reshape(std::span<const Dim> input, std::vector<Dim> target) {
  // Only known target values are special. 0 copies the input length at the same position, -1 marks
  // the length to infer, and any value below -1 is refused.
  std::optional<std::size_t> infer_at;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (!target[i].is_known()) continue;
    if (target[i].value() == 0) {
      if (i >= input.size()) return fail("target copies an axis the input does not have");
      target[i] = input[i];
    } else if (target[i].value() == -1) {
      if (infer_at) return fail("target has more than one -1");
      infer_at = i;
    } else if (target[i].value() < -1) {
      return fail(fmt::format("invalid target length {}", target[i].value()));
    }
  }
  auto in_product = product_of(input);
  if (!in_product) return fail("input length overflows");
  Product in = std::move(*in_product);
  std::vector<Dim> rest;
  for (std::size_t i = 0; i < target.size(); ++i)
    if (i != infer_at) rest.push_back(target[i]);
  auto out_product = product_of(rest);
  if (!out_product) return fail("target length overflows");
  Product out = std::move(*out_product);
  // Each symbolic target length must cancel an equal symbolic input length. Those left over in the
  // target cannot be matched.
  for (auto it = out.symbolic.begin(); it != out.symbolic.end();) {
    auto match = std::ranges::find(in.symbolic, *it);
    if (match == in.symbolic.end()) {
      ++it;
      continue;
    }
    in.symbolic.erase(match);
    it = out.symbolic.erase(it);
  }
  if (!out.symbolic.empty()) return fail("cannot match the target's symbolic lengths to the input");
  // Without -1, the known factors must agree and no input symbol may remain.
  if (!infer_at) {
    if (!in.symbolic.empty() || in.known != out.known)
      return fail("target does not hold as many elements as the input");
    return target;
  }
  // A zero among the known target lengths would make the division below undefined.
  if (out.known == 0) return fail("cannot infer a length next to a zero length");
  // For an input of [2, 3, 4] and target [4, -1], the inferred length is 24 / 4 = 6.
  if (in.symbolic.empty()) {
    if (in.known % out.known != 0) return fail("input elements do not divide into the target");
    target[*infer_at] = Dim(in.known / out.known);
    return target;
  }
  // One leftover symbol is divided out by scaling its coefficient and value. For an input of [2,
  // T, 40] and target [2, -1, 8], the known factors are 80 and 16, so the inferred length is 5·T.
  if (in.symbolic.size() > 1) return fail("cannot infer a length from several symbolic lengths");
  const Dim& d = in.symbolic[0];
  std::int64_t coefficient = d.coefficient() * in.known;
  std::int64_t offset = d.value() * in.known;
  if (coefficient % out.known != 0 || offset % out.known != 0)
    return fail("input elements do not divide into the target");
  target[*infer_at] = Dim::affine(d.symbol(), coefficient / out.known, offset / out.known);
  return target;
}

// Only `infer` does shape work. The target from the second input is kept in `target_`, where
// `substitute` can replace symbols, and `compute` copies the bytes unchanged.
class ReshapeOp final : public Op {
 public:
  std::string_view type() const override { return "Reshape"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x) return fail("input fact is not known");
    if (inputs.size() > 1) {
      // The target must have known values at conversion time; symbolic lengths are allowed.
      auto target = dims_value(inputs[1]);
      if (!target) return fail("target shape is not known");
      target_ = std::move(*target);
    }
    auto shape = resolve_reshape(x->shape, target_);
    if (!shape) return std::unexpected(shape.error());
    Fact out{x->type, std::move(*shape)};
    if (auto ok = check_rank(out); !ok) return std::unexpected(ok.error());
    return std::vector<Fact>{std::move(out)};
  }
  std::optional<std::vector<Dim>> infer_dims(std::span<const ValueInfo> inputs) const override {
    return inputs[0].dims;  // a reshaped vector of lengths keeps its values
  }
  std::size_t data_input_count(std::size_t) const override { return 1; }
  bool is_view() const override { return true; }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    copy_bytes(*in[0], *out[0]);
  }
  Result<StreamingOutcome> to_streaming(const StreamingView& view) override {
    auto outcome = streaming_framewise(view);
    // Finds the first axis in each shape whose length depends on the stream symbol, or the rank if
    // none does. The product of the known lengths in front of it must match: [1, T, 80] to [1,
    // T·80] keeps 1 = 1, while [4, T] to [4·T] compares 4 with 1 and is refused.
    if (!outcome || view.input_axes[0] < 0) return outcome;
    // Frame by frame only when everything in front of the streaming axis stays as it is.
    const auto& in = view.input_facts[0].shape;
    const auto& out = view.output_facts[0].shape;
    auto axis_of = [&](const std::vector<Dim>& shape) {
      for (std::size_t i = 0; i < shape.size(); ++i)
        if (depends_on(shape[i], view.symbol)) return i;
      return shape.size();
    };
    std::size_t a = axis_of(in);
    std::size_t b = axis_of(out);
    auto before = [](const std::vector<Dim>& shape,
                     std::size_t end) -> std::optional<std::int64_t> {
      std::int64_t p = 1;
      for (std::size_t i = 0; i < end; ++i) {
        if (!shape[i].is_known()) return std::nullopt;
        p *= shape[i].value();
      }
      return p;
    };
    auto pa = before(in, a);
    auto pb = before(out, b);
    if (!pa || !pb || *pa != *pb)
      return fail("reshapes across the streaming axis, which mixes frames");
    return outcome;
  }
  void substitute(Symbol symbol, std::int64_t value) override {
    for (Dim& d : target_) d = vornix_infer::substitute(d, symbol, value);
  }

 private:
  std::vector<Dim> target_;
};

// Implements both Squeeze and Unsqueeze as views, changing only the shape; `compute` copies the
// bytes unchanged.
class SqueezeOp final : public Op {
 public:
  SqueezeOp(bool unsqueeze, std::optional<std::vector<std::int64_t>> axes)
      : unsqueeze_(unsqueeze), axes_(std::move(axes)) {}
  std::string_view type() const override { return unsqueeze_ ? "Unsqueeze" : "Squeeze"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x) return fail("input fact is not known");
    auto shape = unsqueeze_ ? expand(x->shape) : squeeze(x->shape);
    if (!shape) return std::unexpected(shape.error());
    Fact out{x->type, std::move(*shape)};
    if (auto ok = check_rank(out); !ok) return std::unexpected(ok.error());
    return std::vector<Fact>{std::move(out)};
  }
  std::optional<std::vector<Dim>> infer_dims(std::span<const ValueInfo> inputs) const override {
    return inputs[0].dims;
  }
  bool is_view() const override { return true; }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    copy_bytes(*in[0], *out[0]);
  }

 private:
  // Without axes, every axis whose Dim equals 1 is dropped; symbolic lengths are kept. Listed axes
  // must be length 1, and an axis listed twice is dropped once.
  Result<std::vector<Dim>> squeeze(const std::vector<Dim>& in) const {
    std::vector<bool> drop(in.size(), false);
    if (!axes_) {
      for (std::size_t i = 0; i < in.size(); ++i) drop[i] = in[i] == Dim(1);
    } else {
      for (std::int64_t axis : *axes_) {
        auto a = normalise_axis(axis, in.size());
        if (!a) return std::unexpected(a.error());
        if (in[*a] != Dim(1)) return fail(fmt::format("axis {} does not have length 1", axis));
        drop[*a] = true;
      }
    }
    std::vector<Dim> out;
    for (std::size_t i = 0; i < in.size(); ++i)
      if (!drop[i]) out.push_back(in[i]);
    return out;
  }
  // Axes are normalised against the output rank. For an input of [3, 4] with axes [0, -1], the
  // rank is 4 and the result is [1, 3, 4, 1]. An axis named twice is refused.
  Result<std::vector<Dim>> expand(const std::vector<Dim>& in) const {
    if (!axes_) return fail("axes are missing");
    std::size_t rank = in.size() + axes_->size();
    std::vector<bool> inserted(rank, false);
    for (std::int64_t axis : *axes_) {
      auto a = normalise_axis(axis, rank);
      if (!a) return std::unexpected(a.error());
      if (inserted[*a]) return fail(fmt::format("axis {} appears twice", axis));
      inserted[*a] = true;
    }
    std::vector<Dim> out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < rank; ++i) out.push_back(inserted[i] ? Dim(1) : in[next++]);
    return out;
  }
  bool unsqueeze_;
  std::optional<std::vector<std::int64_t>> axes_;
};

// Fills an output of the shape given by its input with one element, copied by bytes, so the output
// takes the element's type.
class ConstantOfShapeOp final : public Op {
 public:
  explicit ConstantOfShapeOp(std::shared_ptr<const Tensor> value) : value_(std::move(value)) {}
  std::string_view type() const override { return "ConstantOfShape"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    if (!inputs.empty()) {
      auto shape = dims_value(inputs[0]);
      if (!shape) return fail("shape is not known");
      for (const Dim& d : *shape)
        if (d.is_known() && d.value() < 0) return fail("negative length");
      // The shape is kept, so a later `infer` without inputs and `substitute` both work from it.
      shape_ = std::move(*shape);
    } else if (!shape_) {
      return fail("shape input is missing");
    }
    Fact out{value_->type(), *shape_};
    if (auto ok = check_rank(out); !ok) return std::unexpected(ok.error());
    return std::vector<Fact>{std::move(out)};
  }
  std::size_t data_input_count(std::size_t) const override { return 0; }
  void compute(std::span<const Tensor* const>, std::span<Tensor* const> out,
               std::span<float>) const override {
    auto value = value_->bytes();
    auto to = out[0]->bytes();
    // The output byte size is a whole number of elements, so each copy writes exactly one element;
    // an empty output copies nothing.
    for (std::size_t i = 0; i < to.size(); i += value.size())
      std::memcpy(to.data() + i, value.data(), value.size());
  }
  void substitute(Symbol symbol, std::int64_t value) override {
    if (shape_)
      for (Dim& d : *shape_) d = vornix_infer::substitute(d, symbol, value);
  }

 private:
  std::shared_ptr<const Tensor> value_;
  std::optional<std::vector<Dim>> shape_;
};

}  // namespace

OpResult onnx_shape(Attributes&) {
  return std::make_unique<ShapeOp>();
}
OpResult onnx_reshape(Attributes& attributes) {
  // Only allowzero 0 is accepted, so a 0 in a target always copies the input length.
  if (auto allow = attributes.int_("allowzero"); allow && *allow && **allow != 0)
    return fail("allowzero 1 is not supported");
  return std::make_unique<ReshapeOp>();
}

OpResult onnx_squeeze(Attributes& attributes) {
  auto axes = attributes.ints("axes");
  if (!axes) return std::unexpected(axes.error());
  // Squeeze axes are optional; Unsqueeze requires them.
  return std::make_unique<SqueezeOp>(false, *axes);
}

OpResult onnx_unsqueeze(Attributes& attributes) {
  auto axes = attributes.ints("axes");
  if (!axes) return std::unexpected(axes.error());
  if (!*axes) return fail("axes are missing");
  return std::make_unique<SqueezeOp>(true, *axes);
}

OpResult onnx_constant_of_shape(Attributes& attributes) {
  auto value = attributes.tensor("value");
  if (!value) return std::unexpected(value.error());
  std::shared_ptr<const Tensor> fill;
  if (*value) {
    if ((**value)->element_count() != 1) return fail("value must hold one element");
    fill = **value;
  } else {
    // Without a value attribute, the fill is a single f32 zero.
    auto zero = Tensor::from_f32({1}, {0.0F});
    fill = std::make_shared<const Tensor>(std::move(*zero));
  }
  return std::make_unique<ConstantOfShapeOp>(std::move(fill));
}

}  // namespace vornix_infer
