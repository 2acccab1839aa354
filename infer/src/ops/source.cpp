/*
 * Provides the two ops that begin a graph: a source whose fact is set in advance and only checked
 * when inferred, and a constant that reports its tensor's type and shape and hands the tensor out
 * through constant(), so the plan gives it a value but no step.
 */
#include <fmt/format.h>

#include "ops/common.hpp"
#include "ops/ops.hpp"

namespace vornix_infer {

Result<std::vector<Fact>> SourceOp::infer(std::span<const ValueInfo>) {
  if (!fact_) return fail("the input's type and shape are not known");
  if (auto ok = check_rank(*fact_); !ok) return std::unexpected(ok.error());
  // Lengths beyond any real tensor would only make shape arithmetic overflow.
  constexpr std::int64_t kMaxLength = std::int64_t{1} << 40;
  // Both the fixed part and the symbol's coefficient are bounded, so a dim such as 3*N+5 is
  // refused if either number exceeds 2^40 in magnitude.
  for (const Dim& dim : fact_->shape) {
    if (dim.value() > kMaxLength || dim.value() < -kMaxLength || dim.coefficient() > kMaxLength ||
        dim.coefficient() < -kMaxLength)
      return fail("the input's shape has an unreasonable length");
  }
  return std::vector<Fact>{*fact_};
}

void SourceOp::substitute(Symbol symbol, std::int64_t value) {
  if (!fact_) return;
  // With no fact there is nothing to rewrite; infer reports that case.
  for (Dim& dim : fact_->shape) dim = vornix_infer::substitute(dim, symbol, value);
}

namespace {

class ConstOp final : public Op {
 public:
  explicit ConstOp(std::shared_ptr<const Tensor> value) : value_(std::move(value)) {}
  std::string_view type() const override { return "Const"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo>) override {
    return std::vector<Fact>{Fact{value_->type(), to_dims(value_->shape())}};
  }
  std::shared_ptr<const Tensor> constant() const override { return value_; }
  // Does nothing: the plan uses the held tensor directly as this value and schedules no step for
  // it.
  void compute(std::span<const Tensor* const>, std::span<Tensor* const>,
               std::span<float>) const override {}

 private:
  std::shared_ptr<const Tensor> value_;
};

}  // namespace

std::unique_ptr<Op> make_const(std::shared_ptr<const Tensor> value) {
  return std::make_unique<ConstOp>(std::move(value));
}

}  // namespace vornix_infer
