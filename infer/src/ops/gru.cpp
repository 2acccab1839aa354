// A forward GRU (gates z, r, h as ONNX orders them). When its sequence axis streams, the hidden
// state is per-stream memory and each step advances it by one frame.

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "kernels/kernels.hpp"
#include "ops/common.hpp"
#include "ops/elementwise.hpp"
#include "ops/factories.hpp"
#include "ops/gru_kernels.hpp"

namespace vornix_infer {

namespace {

// Forward GRU op. infer takes the constant weights in through absorb, checks the widths and
// records the batch size. prepare may replace the f32 weights with a packed form. State holds
// batch*hidden floats of hidden state followed by 6*hidden floats of step scratch. compute walks
// every time step and batch entry, updates h in state, and writes Y [seq,1,batch,hidden] and Y_h
// [1,batch,hidden].
class GruOp final : public Op {
 public:
  GruOp(std::int64_t hidden, bool linear_before_reset)
      : hidden_(hidden), linear_before_reset_(linear_before_reset) {}
  std::string_view type() const override { return "GRU"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x) return fail("input fact is not known");
    if (x->type != DatumType::F32 || x->shape.size() != 3) return fail("input must be 3-D f32");
    if (auto ok = absorb(inputs); !ok) return std::unexpected(ok.error());
    // This check must come after absorb, because absorb is what sets input_size_ from W.
    if (!x->shape[2].is_known() || x->shape[2].value() != input_size_)
      return fail("input width does not match the weights");
    if (!x->shape[1].is_known()) return fail("batch size must be known");
    batch_ = x->shape[1].value();
    // Only the element count of the initial state is checked. For example, batch 2 with hidden 4
    // needs exactly 8 floats.
    if (initial_ && static_cast<std::int64_t>(initial_->size()) != batch_ * hidden_)
      return fail("initial hidden state does not match batch and hidden size");
    Fact y{DatumType::F32, {x->shape[0], Dim(1), x->shape[1], Dim(hidden_)}};
    Fact y_h{DatumType::F32, {Dim(1), x->shape[1], Dim(hidden_)}};
    return std::vector<Fact>{y, y_h};
  }
  // Only X is a data input. W, R, B and the initial state are read as constants by absorb.
  std::size_t data_input_count(std::size_t) const override { return 1; }
  bool foldable() const override { return false; }
  std::size_t state_size() const override {
    // The scratch part is fixed at 6*hidden floats, and prepare rejects a packed kernel that needs
    // more.
    return static_cast<std::size_t>(batch_ * hidden_ + 6 * hidden_);
  }
  void init_state(std::span<float> state) const override {
    std::ranges::fill(state, 0.0F);
    // Zeros first, then the initial hidden state (when given) fills the first batch*hidden floats.
    if (initial_) std::ranges::copy(*initial_, state.begin());
  }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float> state) const override {
    auto steps = static_cast<std::size_t>(in[0]->shape()[0]);
    auto batch = static_cast<std::size_t>(batch_);
    auto hidden = static_cast<std::size_t>(hidden_);
    float* h = state.data();
    float* scratch = h + batch * hidden;
    // Without streaming, each call restarts from the initial state. With streaming, h carries over
    // from the previous call, so each call continues the sequence.
    if (!streaming_) init_state(state);
    const float* x = in[0]->f32().data();
    float* y = out[0]->f32().data();
    GruWeights weights{w_.data(), r_.data(),
                       b_.data(), static_cast<std::size_t>(input_size_),
                       hidden,    linear_before_reset_};
    for (std::size_t t = 0; t < steps; ++t) {
      for (std::size_t n = 0; n < batch; ++n) {
        // X is laid out [steps, batch, input], so entry (t, n) starts at (t*batch+n)*input. For
        // example, batch 2 and input 3 put t=1, n=0 at 6.
        const float* xt = x + (t * batch + n) * weights.input;
        // Uses the packed kernel once prepare has run, otherwise the reference step over the f32
        // weights.
        if (packed_) {
          kernels::gru_step(*packed_, xt, h + n * hidden, scratch);
        } else {
          gru_step_reference(weights, xt, h + n * hidden, scratch);
        }
        // Y's direction axis is 1, so its layout equals [steps, batch, hidden], and each step's
        // row is a copy of the updated h.
        std::memcpy(y + (t * batch + n) * hidden, h + n * hidden, hidden * sizeof(float));
      }
    }
    if (batch > 0) std::memcpy(out[1]->f32().data(), h, batch * hidden * sizeof(float));
  }
  // Packs once: the f32 copies of the weights are released afterwards (the packed form is all a
  // step reads), so a later call can only keep the same precision.
  Result<void> prepare(std::span<const ValueInfo>, WeightPrecision precision) override {
    // A packed kernel with w_ already emptied means packing happened earlier.
    if (packed_ && w_.empty()) {
      if (packed_->input_gates.precision != precision)
        return fail("the weights are already packed in another precision");
      return {};
    }
    auto packed =
        kernels::pack_gru(static_cast<std::size_t>(input_size_), static_cast<std::size_t>(hidden_),
                          linear_before_reset_, w_, r_, b_, precision);
    if (!packed) return std::unexpected(packed.error());
    if (packed->scratch_size() > static_cast<std::size_t>(6 * hidden_))
      return fail("the GRU kernel needs more scratch space than planned");
    packed_ = std::make_shared<const kernels::PackedGru>(std::move(*packed));
    // Only w_ and r_ are released. b_ is kept.
    w_ = {};
    r_ = {};
    return {};
  }
  std::size_t weight_bytes() const override {
    if (packed_) return packed_->bytes();
    return (w_.size() + r_.size() + b_.size()) * sizeof(float);
  }
  Result<StreamingOutcome> to_streaming(const StreamingView& view) override {
    // Any negative axis value leaves streaming_ unchanged.
    if (view.input_axes[0] > 0) return fail("only the sequence axis may stream");
    if (view.input_axes[0] == 0) streaming_ = true;
    if (view.input_lookback[0] > 0) return fail("padding in front of a recurrent input");
    return StreamingOutcome{};
  }

 private:
  Result<void> absorb(std::span<const ValueInfo> inputs) {
    // A single input means either an earlier absorb or no weights at all. An empty w_ with no
    // packed_ marks the second case.
    if (inputs.size() == 1) {  // absorbed before, or never given
      if (w_.empty() && !packed_) return fail("weights must be constant");
      return {};
    }
    if (inputs.size() < 3 || !inputs[1].konst || !inputs[2].konst)
      return fail("weights must be constant");
    const Tensor& w = *inputs[1].konst;
    const Tensor& r = *inputs[2].konst;
    std::int64_t h = hidden_;
    if (w.type() != DatumType::F32 || w.shape().size() != 3 || w.shape()[0] != 1 ||
        w.shape()[1] != 3 * h)
      return fail("W must be f32 [1, 3*hidden, input]");
    if (r.type() != DatumType::F32 || shape_of(r) != std::vector<std::int64_t>{1, 3 * h, h})
      return fail("R must be f32 [1, 3*hidden, hidden]");
    input_size_ = w.shape()[2];
    w_.assign(w.f32().begin(), w.f32().end());
    r_.assign(r.f32().begin(), r.f32().end());
    // Without B, the bias is 6*hidden zeros.
    b_.assign(static_cast<std::size_t>(6 * h), 0.0F);
    if (inputs.size() > 3 && inputs[3].fact) {
      if (!inputs[3].konst) return fail("B must be constant");
      const Tensor& b = *inputs[3].konst;
      if (b.type() != DatumType::F32 || shape_of(b) != std::vector<std::int64_t>{1, 6 * h})
        return fail("B must be f32 [1, 6*hidden]");
      b_.assign(b.f32().begin(), b.f32().end());
    }
    if (inputs.size() > 4 && inputs[4].fact) return fail("sequence_lens is not supported");
    if (inputs.size() > 5 && inputs[5].fact) {
      if (!inputs[5].konst) return fail("initial hidden state must be constant");
      const Tensor& init = *inputs[5].konst;
      if (init.type() != DatumType::F32) return fail("initial hidden state must be f32");
      initial_.emplace(init.f32().begin(), init.f32().end());
    }
    return {};
  }

  std::int64_t hidden_;
  bool linear_before_reset_;
  std::int64_t input_size_ = 0;
  std::int64_t batch_ = 1;
  bool streaming_ = false;
  std::vector<float> w_, r_, b_;
  std::optional<std::vector<float>> initial_;
  std::shared_ptr<const kernels::PackedGru> packed_;
};

}  // namespace

OpResult onnx_gru(Attributes& attributes) {
  auto hidden = attributes.int_("hidden_size");
  if (!hidden) return std::unexpected(hidden.error());
  auto lbr = attributes.int_("linear_before_reset");
  if (!lbr) return std::unexpected(lbr.error());
  auto direction = attributes.string("direction");
  if (!direction) return std::unexpected(direction.error());
  // hidden_size is required and must lie in 1..2^20 (1048576).
  if (!*hidden || **hidden <= 0 || **hidden > (std::int64_t{1} << 20))
    return fail("hidden_size must be positive and reasonable");
  if (*direction && **direction != "forward")
    return fail(fmt::format("direction {} is not supported", **direction));
  // Non-default activations and clipping are rejected, so only the default gate functions ever
  // run.
  for (std::string_view name : {"activations", "activation_alpha", "activation_beta", "clip"})
    if (attributes.has(name)) return fail(fmt::format("attribute {} is not supported", name));
  // A missing linear_before_reset counts as 0.
  return std::make_unique<GruOp>(**hidden, lbr->value_or(0) != 0);
}

}  // namespace vornix_infer
