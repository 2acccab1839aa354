// Constant padding. Padding in front of the streaming axis is not computed here when streaming:
// it is handed to the convolution that follows, which keeps that many past frames instead.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ops/common.hpp"
#include "ops/factories.hpp"

namespace vornix_infer {

namespace {

// Far beyond any real model; keeps shape arithmetic from overflowing.
constexpr std::int64_t kMaxPad = std::int64_t{1} << 24;

// Stores the pads and the fill element from `infer`. `compute` fills the whole output and then
// copies the input rows into place. `to_streaming` removes the front pad of the streaming axis
// from `pads_`.
class PadOp final : public Op {
 public:
  std::string_view type() const override { return "Pad"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x) return fail("input fact is not known");
    std::size_t rank = x->shape.size();
    // Without a pads input, the pads stored by an earlier `infer` are kept and checked against the
    // rank below.
    if (inputs.size() > 1) {
      auto pads = ints_value(inputs[1]);
      if (!pads) return fail("pads must be known when the model is converted");
      if (pads->size() != 2 * rank) return fail("pads do not match the input rank");
      pads_ = std::move(*pads);
      // Keeps the raw bytes of the fill element, so `compute` handles every element type the same
      // way.
      if (inputs.size() > 2 && inputs[2].konst) {
        const Tensor& value = *inputs[2].konst;
        if (value.element_count() != 1 || value.type() != x->type)
          return fail("constant value must be one element of the input type");
        value_.assign(value.bytes().begin(), value.bytes().end());
      } else if (inputs.size() > 2 && inputs[2].fact) {
        return fail("constant value must be known when the model is converted");
      }
    }
    if (pads_.size() != 2 * rank) return fail("pads do not match the input rank");
    // With no constant given, the fill is an all-zero element of the input type.
    if (value_.empty()) value_.assign(element_size(x->type), std::byte{0});
    Fact out = *x;
    for (std::size_t d = 0; d < rank; ++d) {
      if (pads_[d] < 0 || pads_[d + rank] < 0) return fail("negative pads are not supported");
      if (pads_[d] > kMaxPad || pads_[d + rank] > kMaxPad)
        return fail("pads are unreasonably large");
      // Pads lie in ONNX order: every axis's front pad, then every axis's back pad.
      out.shape[d] = add(x->shape[d], pads_[d] + pads_[d + rank]);
    }
    if (auto ok = check_rank(out); !ok) return std::unexpected(ok.error());
    return std::vector<Fact>{std::move(out)};
  }
  std::size_t data_input_count(std::size_t) const override { return 1; }
  // All-zero pads, including those left after `to_streaming` clears the front pad, make the op a
  // pass-through.
  bool is_noop() const override {
    return std::ranges::all_of(pads_, [](std::int64_t p) { return p == 0; });
  }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    auto out_shape = out[0]->shape();
    auto in_shape = in[0]->shape();
    std::size_t rank = in_shape.size();
    std::size_t size = value_.size();
    std::byte* to = out[0]->bytes().data();
    std::size_t total = out[0]->element_count();
    // Fills every output element first, so only the input rows need copying afterwards.
    for (std::size_t i = 0; i < total; ++i) std::memcpy(to + i * size, value_.data(), size);
    if (in[0]->element_count() == 0) return;
    if (rank == 0) {
      std::memcpy(to, in[0]->bytes().data(), size);
      return;
    }
    Index out_strides = strides_of(out_shape);
    const std::byte* from = in[0]->bytes().data();
    // Copy rows of the last axis at their padded place.
    std::size_t row = static_cast<std::size_t>(in_shape[rank - 1]) * size;
    Index index{};
    std::size_t r = 0;
    do {
      std::size_t offset = static_cast<std::size_t>(pads_[rank - 1]) * out_strides[rank - 1];
      for (std::size_t d = 0; d + 1 < rank; ++d)
        offset += (index[d] + static_cast<std::size_t>(pads_[d])) * out_strides[d];
      std::memcpy(to + offset * size, from + r * row, row);
      ++r;
    } while (rank > 1 && next_index(index, std::span(in_shape.data(), rank - 1)));
  }
  // A stream whose input already has lookback is refused. The front pad of the streaming axis is
  // returned as the outcome and zeroed here, so `compute` no longer pads that axis; a back pad on
  // it is refused.
  Result<StreamingOutcome> to_streaming(const StreamingView& view) override {
    int axis = view.input_axes[0];
    if (view.input_lookback[0] > 0) return fail("pads a stream that is already padded");
    if (axis < 0) return streaming_framewise(view);
    std::size_t rank = view.input_facts[0].shape.size();
    auto a = static_cast<std::size_t>(axis);
    if (pads_[a + rank] > 0)
      return fail("pads the end of the streaming axis, which needs future frames");
    StreamingOutcome outcome{pads_[a]};
    pads_[a] = 0;
    return outcome;
  }

 private:
  std::vector<std::int64_t> pads_;
  std::vector<std::byte> value_;
};

}  // namespace

OpResult onnx_pad(Attributes& attributes) {
  auto mode = attributes.string("mode");
  if (!mode) return std::unexpected(mode.error());
  if (*mode && **mode != "constant")
    return fail(fmt::format("pad mode {} is not supported", **mode));
  return std::make_unique<PadOp>();
}

}  // namespace vornix_infer
