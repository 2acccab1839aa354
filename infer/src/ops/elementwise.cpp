// Element-wise operators: activations, casts and broadcasting arithmetic.

#include "ops/elementwise.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kernels/kernels.hpp"
#include "ops/common.hpp"
#include "ops/ops.hpp"

namespace vornix_infer {

namespace {

// Shared infer for unary float ops. The output fact is the input fact itself, once the input type
// equals `expected` and check_rank accepts it. An unknown input fact or any other type fails.
Result<std::vector<Fact>> same_as_input(std::span<const ValueInfo> inputs, DatumType expected) {
  const Fact* x = fact_of(inputs, 0);
  if (!x) return fail("input fact is not known");
  if (x->type != expected) return fail(fmt::format("expects {} input", type_name(expected)));
  if (auto ok = check_rank(*x); !ok) return std::unexpected(ok.error());
  return std::vector<Fact>{*x};
}

// Activation op. compute runs apply_activation over the whole f32 buffer, and the op's type name
// is the activation's name, so None reports as "Identity".
class UnaryOp final : public Op {
 public:
  explicit UnaryOp(Activation activation) : activation_(activation) {}
  std::string_view type() const override { return activation_name(activation_); }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    return same_as_input(inputs, DatumType::F32);
  }
  // Only Activation::None counts as a view. Its compute does nothing but copy the input to the
  // output, and skips even that when the two share a buffer.
  bool is_view() const override { return activation_ == Activation::None; }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    auto x = in[0]->f32();
    auto y = out[0]->f32();
    apply_activation(activation_, x, y);
  }
  Activation activation() const { return activation_; }

 private:
  Activation activation_;
};

// Type conversion op. Every element is read into a double in the input's type, then written back
// in the target type. infer keeps the input shape, changes only the element type and accepts any
// input type.
class CastOp final : public Op {
 public:
  explicit CastOp(DatumType to) : to_(to) {}
  std::string_view type() const override { return "Cast"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* x = fact_of(inputs, 0);
    if (!x) return fail("input fact is not known");
    return std::vector<Fact>{Fact{to_, x->shape}};
  }
  // Known dims pass through only to integer targets (I64 or I32). A float or Bool target, or an
  // input without dims, yields nullopt.
  std::optional<std::vector<Dim>> infer_dims(std::span<const ValueInfo> inputs) const override {
    if (to_ != DatumType::I64 && to_ != DatumType::I32) return std::nullopt;
    if (inputs.empty() || !inputs[0].dims) return std::nullopt;
    return inputs[0].dims;
  }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    std::size_t count = in[0]->element_count();
    // Each element goes through a double, so I64 values above 2^53 can lose precision even in an
    // I64 to I64 cast.
    for (std::size_t i = 0; i < count; ++i) write(*out[0], i, read(*in[0], i));
  }

 private:
  // Float to integer conversion is undefined in C++ outside the target's range: saturate, and
  // take NaN as 0, so that no input can make the engine misbehave.
  template <class Integer>
  static Integer to_integer(double v) {
    if (std::isnan(v)) return 0;
    constexpr auto lowest = static_cast<double>(std::numeric_limits<Integer>::min());
    constexpr auto highest = static_cast<double>(std::numeric_limits<Integer>::max());
    // The bounds are compared with <= and >= because int64 max converted to double rounds up to
    // 2^63, which int64 cannot hold. For example, v = 9.3e18 is caught here instead of reaching
    // the cast.
    if (v <= lowest) return std::numeric_limits<Integer>::min();
    if (v >= highest) return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(v);
  }

  // I32 elements are copied out of the raw bytes at offset i*4 with memcpy, which avoids typed
  // access to the bytes. Bool is one byte per element, and any nonzero byte reads as 1.
  static double read(const Tensor& t, std::size_t i) {
    auto bytes = t.bytes();
    switch (t.type()) {
      case DatumType::F32:
        return t.f32()[i];
      case DatumType::I64:
        return static_cast<double>(t.i64()[i]);
      case DatumType::I32: {
        std::int32_t v = 0;
        std::memcpy(&v, bytes.data() + i * 4, 4);
        return v;
      }
      case DatumType::Bool:
        return bytes[i] != std::byte{0} ? 1.0 : 0.0;
    }
    // Reached only for a type value outside the enumerators handled above; such elements read as
    // 0.
    return 0;
  }
  static void write(Tensor& t, std::size_t i, double v) {
    auto bytes = t.bytes();
    switch (t.type()) {
      case DatumType::F32:
        t.f32()[i] = static_cast<float>(v);
        break;
      case DatumType::I64:
        t.i64()[i] = to_integer<std::int64_t>(v);
        break;
      case DatumType::I32: {
        auto x = to_integer<std::int32_t>(v);
        std::memcpy(bytes.data() + i * 4, &x, 4);
        break;
      }
      case DatumType::Bool:
        // Any nonzero value becomes byte 1. That includes NaN, because NaN != 0 is true.
        bytes[i] = std::byte{v != 0};
        break;
    }
  }
  DatumType to_;
};

// The two arithmetic operations BinaryOp can perform.
enum class Arith : std::uint8_t { Add, Mul };

// Broadcasting Add or Mul. infer requires both inputs to have the same type, either F32 or I64,
// and broadcasts their shapes. compute then picks the typed loop from the output type.
class BinaryOp final : public Op {
 public:
  explicit BinaryOp(Arith arith) : arith_(arith) {}
  std::string_view type() const override { return arith_ == Arith::Add ? "Add" : "Mul"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) override {
    const Fact* a = fact_of(inputs, 0);
    const Fact* b = fact_of(inputs, 1);
    if (!a || !b) return fail("input facts are not known");
    if (a->type != b->type) return fail("inputs have different element types");
    if (a->type != DatumType::F32 && a->type != DatumType::I64)
      return fail(fmt::format("unsupported element type {}", type_name(a->type)));
    auto shape = broadcast(a->shape, b->shape);
    if (!shape) return std::unexpected(shape.error());
    Fact out{a->type, std::move(*shape)};
    if (auto ok = check_rank(out); !ok) return std::unexpected(ok.error());
    return std::vector<Fact>{std::move(out)};
  }
  void compute(std::span<const Tensor* const> in, std::span<Tensor* const> out,
               std::span<float>) const override {
    // Any non-F32 output is handled as I64, which matches the two types infer admits.
    if (out[0]->type() == DatumType::F32) {
      run<float>(*in[0], *in[1], *out[0], in[0]->f32().data(), in[1]->f32().data(),
                 out[0]->f32().data());
    } else {
      run<std::int64_t>(*in[0], *in[1], *out[0], in[0]->i64().data(), in[1]->i64().data(),
                        out[0]->i64().data());
    }
  }

 private:
  template <class T>
  T apply(T x, T y) const {
    if constexpr (std::is_same_v<T, std::int64_t>) {
      // Integer tensors wrap around (two's complement) past their range, as ONNX engines'
      // integers do; signed overflow would be undefined behaviour.
      const auto ux = static_cast<std::uint64_t>(x);
      const auto uy = static_cast<std::uint64_t>(y);
      return static_cast<std::int64_t>(arith_ == Arith::Add ? ux + uy : ux * uy);
    } else {
      return arith_ == Arith::Add ? x + y : x * y;
    }
  }
  // Runs three flat fast paths (equal sizes, scalar b, scalar a) before the general broadcast
  // walk. Example: a [2,3] + b [3] gives out [2,3] with sa = {3,1} and sb = {0,1}, so index (1,2)
  // reads x[5] and y[2].
  template <class T>
  void run(const Tensor& a, const Tensor& b, const Tensor& c, const T* x, const T* y, T* z) const {
    std::size_t n = c.element_count();
    // An empty output returns here. Otherwise the do-while below would run once and write z[0].
    if (n == 0) return;
    // If both inputs hold n elements, broadcasting can only have added leading 1s, so their flat
    // layouts match the output's.
    if (a.element_count() == n && b.element_count() == n) {
      for (std::size_t i = 0; i < n; ++i) z[i] = apply(x[i], y[i]);
      return;
    }
    if (b.element_count() == 1 && a.element_count() == n) {
      for (std::size_t i = 0; i < n; ++i) z[i] = apply(x[i], y[0]);
      return;
    }
    if (a.element_count() == 1 && b.element_count() == n) {
      for (std::size_t i = 0; i < n; ++i) z[i] = apply(x[0], y[i]);
      return;
    }
    auto shape = c.shape();
    std::size_t rank = shape.size();
    Index sa = broadcast_strides(a.shape(), shape);
    Index sb = broadcast_strides(b.shape(), shape);
    // Index{} starts at all zeros. z is written sequentially at i, so the output layout follows
    // the order in which next_index visits index values.
    Index index{};
    std::size_t i = 0;
    do {
      std::size_t ia = 0, ib = 0;
      for (std::size_t d = 0; d < rank; ++d) {
        ia += index[d] * sa[d];
        ib += index[d] * sb[d];
      }
      z[i++] = apply(x[ia], y[ib]);
    } while (next_index(index, shape));
  }
  // Strides of `shape` aligned to the right of `target`, zero where it broadcasts.
  static Index broadcast_strides(std::span<const std::int64_t> shape,
                                 std::span<const std::int64_t> target) {
    Index own = strides_of(shape);
    Index out{};
    // Right-aligns `shape` within `target`, e.g. [3] within [2,3] gives offset 1. Dims absent from
    // `shape` keep the zero from out{}, and size-1 dims get stride 0, so neither moves the read
    // position. The rank of `shape` must not exceed the rank of `target`.
    std::size_t offset = target.size() - shape.size();
    for (std::size_t d = 0; d < shape.size(); ++d) out[d + offset] = shape[d] == 1 ? 0 : own[d];
    return out;
  }
  Arith arith_;
};

}  // namespace

std::string_view activation_name(Activation activation) {
  switch (activation) {
    case Activation::Relu:
      return "Relu";
    case Activation::Sigmoid:
      return "Sigmoid";
    case Activation::Tanh:
      return "Tanh";
    case Activation::None:
      return "Identity";
  }
  return "?";
}

// For x below about -88, exp(-x) overflows to infinity and the result is 0, not NaN.
float sigmoid(float x) {
  return 1.0F / (1.0F + std::exp(-x));
}

// Relu works element by element, so it is correct in place. The other cases first copy x into y
// with memmove, which tolerates overlap, and then run the kernel in place on y. n comes from x, so
// y must hold at least as many floats.
void apply_activation(Activation activation, std::span<const float> x, std::span<float> y) {
  std::size_t n = x.size();
  switch (activation) {
    case Activation::Relu:
      // NaN fails the > 0 test, so Relu maps NaN to 0.
      for (std::size_t i = 0; i < n; ++i) y[i] = x[i] > 0.0F ? x[i] : 0.0F;
      break;
    case Activation::Sigmoid:
      if (x.data() != y.data()) std::memmove(y.data(), x.data(), n * sizeof(float));
      kernels::sigmoid(y.data(), n);
      break;
    case Activation::Tanh:
      if (x.data() != y.data()) std::memmove(y.data(), x.data(), n * sizeof(float));
      kernels::tanh(y.data(), n);
      break;
    case Activation::None:
      if (x.data() != y.data()) std::memmove(y.data(), x.data(), n * sizeof(float));
      break;
  }
}

// Recognises only UnaryOp, through dynamic_cast. Any other op yields nullopt.
std::optional<Activation> activation_of(const Op& op) {
  if (auto* unary = dynamic_cast<const UnaryOp*>(&op)) return unary->activation();
  return std::nullopt;
}

// Each factory returns a new op owned by the caller.
std::unique_ptr<Op> make_activation(Activation activation) {
  return std::make_unique<UnaryOp>(activation);
}
std::unique_ptr<Op> make_cast(DatumType to) {
  return std::make_unique<CastOp>(to);
}
std::unique_ptr<Op> make_add() {
  return std::make_unique<BinaryOp>(Arith::Add);
}
std::unique_ptr<Op> make_mul() {
  return std::make_unique<BinaryOp>(Arith::Mul);
}

}  // namespace vornix_infer
