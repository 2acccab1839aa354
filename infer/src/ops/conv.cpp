// Convolution and transposed convolution over two spatial axes (NCHW). When a spatial axis is
// the streaming axis, the convolution keeps a window of the last frames as per-stream memory.

#include <fmt/format.h>

#include <cstring>

#include "kernels/kernels.hpp"
#include "ops/common.hpp"
#include "ops/conv_kernels.hpp"
#include "ops/elementwise.hpp"
#include "ops/factories.hpp"

namespace vornix_infer {

namespace {

// With these defaults the convolution has stride 1, dilation 1, no padding and a single group. An
// empty kernel_shape means the kernel size is taken from the weights. Because of the pads order,
// pads[s] is the front pad and pads[s + 2] is the back pad of spatial axis s.
struct ConvAttributes {
  std::vector<std::int64_t> kernel_shape;
  std::vector<std::int64_t> strides{1, 1};
  std::vector<std::int64_t> dilations{1, 1};
  std::vector<std::int64_t> pads{0, 0, 0, 0};  // top, left, bottom, right
  std::vector<std::int64_t> output_padding{0, 0};
  std::int64_t group = 1;
};

// The reference kernels' view of one call: input and output extents, the weight's kernel size
// and the attributes.
ConvShape conv_shape(const ConvAttributes& a, const std::array<std::int64_t, 4>& x,
                     const std::array<std::int64_t, 4>& y, const Tensor& weight) {
  // Only the front pads are passed on. The back pad is implied by the output extents in y, because
  // the reference loops skip every tap outside the valid range. Both weight layouts keep the
  // kernel height and width in dimensions 2 and 3.
  return ConvShape{x,
                   y,
                   weight.shape()[2],
                   weight.shape()[3],
                   a.strides[0],
                   a.strides[1],
                   a.dilations[0],
                   a.dilations[1],
                   a.pads[0],
                   a.pads[1],
                   a.group};
}

Result<ConvAttributes> read_conv_attributes(Attributes& attributes, bool transposed) {
  ConvAttributes a;
  auto auto_pad = attributes.string("auto_pad");
  if (!auto_pad) return std::unexpected(auto_pad.error());
  // The outer optional is the lookup result and the inner one is whether the attribute is present.
  // VALID is let through with the pads left as given.
  if (*auto_pad && **auto_pad != "NOTSET" && **auto_pad != "VALID")
    return fail(fmt::format("auto_pad {} is not supported", **auto_pad));
  auto read = [&](std::string_view name, std::vector<std::int64_t>& into,
                  std::size_t length) -> Result<void> {
    auto v = attributes.ints(name);
    if (!v) return std::unexpected(v.error());
    // An absent attribute leaves the default set in ConvAttributes.
    if (!*v) return {};
    if ((*v)->size() != length)
      return fail(fmt::format("{} has {} values, expected {} (only 2-D kernels are supported)",
                              name, (*v)->size(), length));
    into = **v;
    return {};
  };
  for (auto [name, into, length] :
       {std::tuple{"kernel_shape", &a.kernel_shape, 2}, std::tuple{"strides", &a.strides, 2},
        std::tuple{"dilations", &a.dilations, 2}, std::tuple{"pads", &a.pads, 4}}) {
    if (auto ok = read(name, *into, static_cast<std::size_t>(length)); !ok)
      return std::unexpected(ok.error());
  }
  // output_padding is read only for the transposed form, and an explicit output_shape is refused.
  if (transposed) {
    if (auto ok = read("output_padding", a.output_padding, 2); !ok)
      return std::unexpected(ok.error());
    auto shape = attributes.ints("output_shape");
    if (!shape) return std::unexpected(shape.error());
    if (*shape) return fail("output_shape is not supported");
  }
  auto group = attributes.int_("group");
  if (!group) return std::unexpected(group.error());
  // A missing group means one group; zero or a negative value is refused just below.
  a.group = group->value_or(1);
  if (a.group < 1) return fail("group must be positive");
  // Lengths far beyond any real model are refused so that shape arithmetic cannot overflow.
  constexpr std::int64_t kLimit = std::int64_t{1} << 20;
  for (std::int64_t v : a.strides)
    if (v < 1 || v > kLimit) return fail("strides must be positive and reasonable");
  for (std::int64_t v : a.dilations)
    if (v < 1 || v > kLimit) return fail("dilations must be positive and reasonable");
  for (std::int64_t v : a.pads)
    if (v < 0 || v > kLimit) return fail("pads must be non-negative and reasonable");
  for (std::int64_t v : a.output_padding)
    if (v < 0 || v > kLimit) return fail("output_padding must be non-negative and reasonable");
  if (a.group > kLimit) return fail("group is unreasonably large");
  return a;
}

// The first constant weight input is kept in weight. On later calls where input 1 is not constant,
// the weight kept earlier is reused, and an error is raised only when none was ever seen. Bias is
// taken only when input 2 has a fact; callers check its length.
Result<void> absorb_weights(std::span<const ValueInfo> inputs,
                            std::shared_ptr<const Tensor>& weight,
                            std::shared_ptr<const Tensor>& bias) {
  if (inputs.size() < 2 || !inputs[1].konst) {
    if (weight) return {};
    return fail("weights must be constant");
  }
  weight = inputs[1].konst;
  if (weight->type() != DatumType::F32 || weight->shape().size() != 4)
    return fail("weights must be a 4-D f32 tensor");
  if (inputs.size() > 2 && inputs[2].fact) {
    if (!inputs[2].konst) return fail("bias must be constant");
    bias = inputs[2].konst;
    if (bias->type() != DatumType::F32 || bias->shape().size() != 1)
      return fail("bias must be a 1-D f32 tensor");
  }
  return {};
}

class ConvOp final : public Op {
 public:
  explicit ConvOp(ConvAttributes attributes) : a_(std::move(attributes)) {}
  std::string_view type() const override { return "Conv"; }
  // For a known length, each spatial output is (in + pads - extent) / stride + 1, where extent =
  // dilation*(k-1)+1. For example, in 10, pads 1+1, k 3 and dilation 2 give extent 5 and span 7;
  // with stride 2 that is 7/2+1 = 4.
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x) return fail("input fact is not known");
    if (x->type != DatumType::F32 || x->shape.size() != 4)
      return fail("only 4-D f32 inputs (2-D convolutions) are supported");
    if (auto ok = absorb_weights(inputs, weight_, bias_); !ok) return std::unexpected(ok.error());
    auto w = weight_->shape();
    std::int64_t out_channels = w[0];
    if (!a_.kernel_shape.empty() && (a_.kernel_shape[0] != w[2] || a_.kernel_shape[1] != w[3]))
      return fail("kernel_shape does not match the weights");
    if (out_channels % a_.group != 0) return fail("output channels do not divide into groups");
    // The channel count must be known. It must equal w[1] * group because the weights are laid out
    // [M, C/group, kh, kw].
    if (!x->shape[1].is_known() || x->shape[1].value() != w[1] * a_.group)
      return fail(fmt::format("input has {} channels, the weights expect {}",
                              x->shape[1].is_known() ? x->shape[1].value() : -1, w[1] * a_.group));
    if (bias_ && bias_->shape()[0] != out_channels) return fail("bias does not match the weights");
    Fact out{DatumType::F32, {x->shape[0], Dim(out_channels), Dim(0), Dim(0)}};
    for (std::size_t s = 0; s < 2; ++s) {
      Dim in = x->shape[2 + s];
      // On the streaming axis the op actually sees the stored history plus the new frame, so the
      // history is added to the frame's length.
      if (static_cast<int>(2 + s) == stream_axis_) in = add(in, history_);
      std::int64_t extent = a_.dilations[s] * (w[2 + s] - 1) + 1;
      std::int64_t padded = a_.pads[s] + a_.pads[s + 2];
      if (in.is_known()) {
        std::int64_t span = in.value() + padded - extent;
        if (span < 0) return fail("kernel is larger than the padded input");
        out.shape[2 + s] = Dim(span / a_.strides[s] + 1);
      } else {
        // For a symbolic length only stride 1 is allowed. The output is then in + padded - extent
        // + 1; for example, S with a 3-tap kernel and no padding gives S-2.
        if (a_.strides[s] != 1) return fail("cannot stride over a symbolic length");
        out.shape[2 + s] = add(in, padded - extent + 1);
      }
    }
    // in_shape_ is set only for a fully known input. It already includes the window, and
    // state_size, prepare and push_frame read it.
    if (auto known = concrete(x->shape)) {
      in_shape_ = *known;
      if (stream_axis_ >= 0) in_shape_[static_cast<std::size_t>(stream_axis_)] += history_;
    }
    return std::vector<Fact>{std::move(out)};
  }
  std::size_t data_input_count(std::size_t) const override { return 1; }
  std::size_t state_size() const override {
    // The packed state is one slot for the ring's oldest-frame index plus history_ past frames of
    // channels*frequency floats. The reference path instead stores the whole window in the input
    // layout.
    if (packed_) return 1 + static_cast<std::size_t>(history_) * frame_size();
    return history_ > 0 ? element_count(in_shape_) : 0;
  }
  // An op with history depends on frames from earlier calls, so it is foldable only without
  // history.
  bool foldable() const override { return history_ == 0; }
  // The weights stay f32 in either precision: convolutions hold a few per cent of a network's
  // weight bytes, and their kernels reuse each weight across the frequency bins.
  Result<void> prepare(std::span<const ValueInfo> inputs, WeightPrecision) override {
    // The reset sends any early return below to the reference path.
    packed_.reset();
    const Fact* x = fact_of(inputs, 0);
    if (!x || in_shape_.size() != 4) return {};
    // The frame kernels take one frame [channels][frequency] per time tap: batch 1, and either
    // the streaming window along the time axis or a single frame with a one-tap kernel.
    std::int64_t taps = weight_->shape()[2];
    // The window case needs unit time dilation, so history_ equals taps-1. The ring then supplies
    // taps-1 past frames and the new frame makes the last tap.
    bool window = history_ > 0 && stream_axis_ == 2 && a_.dilations[0] == 1;
    bool single = history_ == 0 && in_shape_[2] == 1 && taps == 1;
    // Batch must be 1 and there must be no time padding. taps must fit the fixed frames array in
    // compute_packed.
    if (in_shape_[0] != 1 || !(window || single) || a_.pads[0] != 0 || a_.pads[2] != 0 ||
        taps > static_cast<std::int64_t>(kMaxTaps))
      return {};
    kernels::ConvGeometry g;
    g.c_in = static_cast<std::size_t>(in_shape_[1]);
    g.c_out = static_cast<std::size_t>(weight_->shape()[0]);
    g.groups = static_cast<std::size_t>(a_.group);
    g.kt = static_cast<std::size_t>(taps);
    g.kf = static_cast<std::size_t>(weight_->shape()[3]);
    g.f_in = static_cast<std::size_t>(in_shape_[3]);
    g.stride_f = static_cast<std::size_t>(a_.strides[1]);
    g.dilation_f = static_cast<std::size_t>(a_.dilations[1]);
    g.pad_f_begin = static_cast<std::size_t>(a_.pads[1]);
    g.pad_f_end = static_cast<std::size_t>(a_.pads[3]);
    std::span<const float> bias;
    if (bias_) bias = bias_->f32();
    // ReLU is folded into the packed weights, so fuse has to happen before prepare for the packed
    // kernel to apply it. Other activations are applied later by finish.
    auto packed = kernels::pack_conv(g, weight_->f32(), bias, activation_ == Activation::Relu);
    if (!packed) return std::unexpected(packed.error());
    packed_ = std::make_shared<const kernels::PackedConv>(std::move(*packed));
    return {};
  }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float> state) const override {
    if (packed_) {
      compute_packed(in[0]->f32().data(), out[0]->f32().data(), state);
      return;
    }
    const float* x = in[0]->f32().data();
    std::array<std::int64_t, 4> xs{};
    std::ranges::copy(in[0]->shape(), xs.begin());
    // The reference streaming path slides the stored window by one frame and then convolves the
    // whole window. The window's streaming axis is history_ longer than the incoming frame.
    if (history_ > 0) {
      push_frame(x, state);
      x = state.data();
      xs[static_cast<std::size_t>(stream_axis_)] += history_;
    }
    std::array<std::int64_t, 4> ys{};
    std::ranges::copy(out[0]->shape(), ys.begin());
    ConvShape shape = conv_shape(a_, xs, ys, *weight_);
    conv2d_reference(shape, x, weight_->f32().data(), bias_ ? bias_->f32().data() : nullptr,
                     out[0]->f32().data());
    if (activation_ != Activation::None)
      apply_activation(activation_, out[0]->f32(), out[0]->f32());
  }
  // When the op is packed it reports the packed size; otherwise it reports the f32 weights plus
  // the bias.
  std::size_t weight_bytes() const override {
    if (packed_) return packed_->bytes();
    return (weight_->element_count() + (bias_ ? bias_->element_count() : 0)) * sizeof(float);
  }
  // A batch axis is handled frame by frame and a channel axis is refused. On a spatial axis the
  // front padding, together with the view's lookback, must exactly equal the kernel span
  // dilation*(k-1), which becomes the number of frames of history.
  Result<StreamingOutcome> to_streaming(const StreamingView& view) override {
    int axis = view.input_axes[0];
    if (axis < 2) {
      if (axis == 1) return fail("convolves across the streaming axis as channels");
      return streaming_framewise(view);
    }
    auto s = static_cast<std::size_t>(axis - 2);
    std::int64_t extent = a_.dilations[s] * (weight_->shape()[axis] - 1);
    std::int64_t front = view.input_lookback[0] + a_.pads[s];
    if (a_.pads[s + 2] > 0)
      return fail("pads the end of the streaming axis, which needs future frames");
    if (a_.strides[s] != 1) return fail("strides over the streaming axis");
    if (front < extent) return fail("kernel over the streaming axis needs future frames");
    if (front > extent)
      return fail("pads more frames in front of the streaming axis than the kernel spans");
    stream_axis_ = axis;
    history_ = extent;
    // The front pad is cleared because the history now supplies those frames. For example, k 3
    // gives history 2, and infer on one frame sees length 1+2 with extent 3 and no pad, which
    // yields exactly 1 output frame.
    a_.pads[s] = 0;
    return StreamingOutcome{};
  }
  bool fuse(Activation activation) {
    // A second activation is refused, and the caller learns this from the false return.
    if (activation_ != Activation::None) return false;
    activation_ = activation;
    return true;
  }

 private:
  // This bounds the taps of the packed path and sizes the frames array.
  static constexpr std::size_t kMaxTaps = 32;

  // The product is taken from in_shape_ with batch 1, so a frame is channels * frequency floats.
  std::size_t frame_size() const { return static_cast<std::size_t>(in_shape_[1] * in_shape_[3]); }
  // Past frames live in a ring after a slot that holds the index of the oldest one.
  void compute_packed(const float* x, float* y, std::span<float> state) const {
    std::array<const float*, kMaxTaps> frames{};
    if (history_ == 0) {
      frames[0] = x;  // a plain frame with one time tap
    } else {
      auto past = static_cast<std::size_t>(history_);
      auto oldest = static_cast<std::size_t>(state[0]);
      float* ring = state.data() + 1;
      std::size_t size = frame_size();
      // Frames are listed from the oldest. For example, with past 2 and oldest 1, frames[0] is
      // ring slot 1, frames[1] is slot 0, and frames[2] is the new input.
      for (std::size_t j = 0; j < past; ++j) frames[j] = ring + ((oldest + j) % past) * size;
      frames[past] = x;
      kernels::conv_frame(*packed_, frames.data(), y);
      // The new frame overwrites the oldest slot only after the convolution has read it. The index
      // then advances modulo past; it is stored as a float, which holds small integers exactly.
      std::memcpy(ring + oldest * size, x, size * sizeof(float));
      state[0] = static_cast<float>((oldest + 1) % past);
      finish(y);
      return;
    }
    kernels::conv_frame(*packed_, frames.data(), y);
    finish(y);
  }
  // Activations that the packed kernel does not apply itself.
  void finish(float* y) const {
    // ReLU was already folded into the packed kernel in prepare.
    if (activation_ == Activation::None || activation_ == Activation::Relu) return;
    std::span<float> out(y, packed_->output_size());
    apply_activation(activation_, out, out);
  }

  // Shifts the window by one frame along the streaming axis and appends the new frame.
  void push_frame(const float* frame, std::span<float> window) const {
    // The window has the in_shape_ layout. For each outer block, the slices along the streaming
    // axis move one place toward the front and the frame fills the last slice. For example, axis 2
    // with shape [1,C,3,F] has C blocks; each moves 2*F floats and appends F. memmove is needed
    // because the source and destination overlap.
    auto axis = static_cast<std::size_t>(stream_axis_);
    std::size_t outer = static_cast<std::size_t>(product(in_shape_, 0, axis));
    std::size_t inner = static_cast<std::size_t>(product(in_shape_, axis + 1, 4));
    std::size_t length = static_cast<std::size_t>(in_shape_[axis]);
    for (std::size_t o = 0; o < outer; ++o) {
      float* block = window.data() + o * length * inner;
      std::memmove(block, block + inner, (length - 1) * inner * sizeof(float));
      std::memcpy(block + (length - 1) * inner, frame + o * inner, inner * sizeof(float));
    }
  }

  ConvAttributes a_;
  std::shared_ptr<const Tensor> weight_;
  std::shared_ptr<const Tensor> bias_;
  Activation activation_ = Activation::None;
  // A value of -1 means the op is not streaming along a spatial axis.
  int stream_axis_ = -1;
  std::int64_t history_ = 0;
  std::vector<std::int64_t> in_shape_;  // with the window, once concrete
  std::shared_ptr<const kernels::PackedConv> packed_;
};

class ConvTransposeOp final : public Op {
 public:
  explicit ConvTransposeOp(ConvAttributes attributes) : a_(std::move(attributes)) {}
  std::string_view type() const override { return "ConvTranspose"; }
  // Each spatial output is stride*(in-1) + output_padding + extent - both pads, computed through
  // scale so that symbolic lengths work too. For example, in 4, stride 2, k 3, pads 1+1 and
  // output_padding 1 give 6+1+3-2 = 8.
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x) return fail("input fact is not known");
    if (x->type != DatumType::F32 || x->shape.size() != 4)
      return fail("only 4-D f32 inputs (2-D convolutions) are supported");
    if (auto ok = absorb_weights(inputs, weight_, bias_); !ok) return std::unexpected(ok.error());
    auto w = weight_->shape();
    if (!a_.kernel_shape.empty() && (a_.kernel_shape[0] != w[2] || a_.kernel_shape[1] != w[3]))
      return fail("kernel_shape does not match the weights");
    // The input channels are checked against w[0] because transposed weights are laid out [C,
    // M/group, kh, kw].
    if (!x->shape[1].is_known() || x->shape[1].value() != w[0])
      return fail("input channels do not match the weights");
    if (w[0] % a_.group != 0) return fail("input channels do not divide into groups");
    std::int64_t out_channels = w[1] * a_.group;
    if (bias_ && bias_->shape()[0] != out_channels) return fail("bias does not match the weights");
    Fact out{DatumType::F32, {x->shape[0], Dim(out_channels), Dim(0), Dim(0)}};
    for (std::size_t s = 0; s < 2; ++s) {
      std::int64_t extent = a_.dilations[s] * (w[2 + s] - 1) + 1;
      std::int64_t delta =
          -a_.strides[s] + a_.output_padding[s] + extent - a_.pads[s] - a_.pads[s + 2];
      auto length = scale(x->shape[2 + s], a_.strides[s], delta);
      if (!length) return std::unexpected(length.error());
      if (length->is_known() && length->value() < 0) return fail("output length is negative");
      out.shape[2 + s] = *length;
    }
    return std::vector<Fact>{std::move(out)};
  }
  std::size_t data_input_count(std::size_t) const override { return 1; }
  Result<void> prepare(std::span<const ValueInfo> inputs, WeightPrecision) override {
    packed_.reset();
    const Fact* x = fact_of(inputs, 0);
    auto shape = x ? concrete(x->shape) : std::nullopt;
    // The packed kernel is used only for a batch-1 input of one frame in height, with a one-tap
    // time kernel and no stride, padding or output padding along that axis. Every other shape uses
    // the reference loops.
    if (!shape || (*shape)[0] != 1 || (*shape)[2] != 1 || weight_->shape()[2] != 1 ||
        a_.strides[0] != 1 || a_.pads[0] != 0 || a_.pads[2] != 0 || a_.output_padding[0] != 0)
      return {};
    kernels::ConvTransposeGeometry g;
    g.c_in = static_cast<std::size_t>((*shape)[1]);
    g.c_out = static_cast<std::size_t>(weight_->shape()[1] * a_.group);
    g.groups = static_cast<std::size_t>(a_.group);
    g.kf = static_cast<std::size_t>(weight_->shape()[3]);
    g.f_in = static_cast<std::size_t>((*shape)[3]);
    g.stride_f = static_cast<std::size_t>(a_.strides[1]);
    g.dilation_f = static_cast<std::size_t>(a_.dilations[1]);
    g.pad_f_begin = static_cast<std::size_t>(a_.pads[1]);
    g.pad_f_end = static_cast<std::size_t>(a_.pads[3]);
    g.output_padding_f = static_cast<std::size_t>(a_.output_padding[1]);
    std::span<const float> bias;
    if (bias_) bias = bias_->f32();
    // No activation is folded in here, since fuse_activation_into accepts only ConvOp.
    auto packed = kernels::pack_conv_transpose(g, weight_->f32(), bias, false);
    if (!packed) return std::unexpected(packed.error());
    packed_ = std::make_shared<const kernels::PackedConvTranspose>(std::move(*packed));
    return {};
  }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    if (packed_) {
      kernels::conv_transpose_frame(*packed_, in[0]->f32().data(), out[0]->f32().data());
      return;
    }
    std::array<std::int64_t, 4> xs{}, ys{};
    std::ranges::copy(in[0]->shape(), xs.begin());
    std::ranges::copy(out[0]->shape(), ys.begin());
    ConvShape shape = conv_shape(a_, xs, ys, *weight_);
    conv_transpose2d_reference(shape, in[0]->f32().data(), weight_->f32().data(),
                               bias_ ? bias_->f32().data() : nullptr, out[0]->f32().data());
  }
  std::size_t weight_bytes() const override {
    if (packed_) return packed_->bytes();
    return (weight_->element_count() + (bias_ ? bias_->element_count() : 0)) * sizeof(float);
  }
  Result<StreamingOutcome> to_streaming(const StreamingView& view) override {
    int axis = view.input_axes[0];
    if (axis == 1) return fail("convolves across the streaming axis as channels");
    if (axis >= 2) {
      auto s = static_cast<std::size_t>(axis - 2);
      // Along a spatial streaming axis each frame must map to exactly one output frame. That takes
      // a kernel of length 1, stride 1, no pads and no output padding there.
      if (weight_->shape()[axis] != 1 || a_.strides[s] != 1 || a_.pads[s] != 0 ||
          a_.pads[s + 2] != 0 || a_.output_padding[s] != 0)
        return fail("transposed convolution over the streaming axis is not causal frame by frame");
    }
    return streaming_framewise(view);
  }

 private:
  ConvAttributes a_;
  std::shared_ptr<const Tensor> weight_;
  std::shared_ptr<const Tensor> bias_;
  std::shared_ptr<const kernels::PackedConvTranspose> packed_;
};

}  // namespace

bool fuse_activation_into(Op& op, Activation activation) {
  // Only ConvOp can take a fused activation; every other op, ConvTranspose included, returns
  // false.
  if (auto* conv = dynamic_cast<ConvOp*>(&op)) return conv->fuse(activation);
  return false;
}

// Attribute errors surface here, before any inputs are seen.
OpResult onnx_conv(Attributes& attributes) {
  auto a = read_conv_attributes(attributes, false);
  if (!a) return std::unexpected(a.error());
  return std::make_unique<ConvOp>(std::move(*a));
}

OpResult onnx_conv_transpose(Attributes& attributes) {
  auto a = read_conv_attributes(attributes, true);
  if (!a) return std::unexpected(a.error());
  return std::make_unique<ConvTransposeOp>(std::move(*a));
}

}  // namespace vornix_infer
