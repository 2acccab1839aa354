#pragma once

// Operators: one factory per ONNX operator type, and the few ops that the conversion builds
// itself.

#include <memory>
#include <string_view>
#include <vector>

#include "graph.hpp"
#include "onnx/model_proto.hpp"

namespace vornix_infer {

// The op of an ONNX node, or an error naming what is not supported.
Result<std::unique_ptr<Op>> make_onnx_op(const onnx::NodeProto& node);

// A model input: its fact is what the model declares until the caller fixes it.
class SourceOp final : public Op {
 public:
  explicit SourceOp(std::optional<Fact> fact) : fact_(std::move(fact)) {}
  std::string_view type() const override { return "Source"; }
  Result<std::vector<Fact>> infer(std::span<const ValueInfo>) override;
  bool foldable() const override { return false; }
  void compute(std::span<const Tensor* const>, std::span<Tensor* const>,
               std::span<float>) const override {}
  void set_fact(Fact fact) { fact_ = std::move(fact); }
  void substitute(Symbol symbol, std::int64_t value) override;

 private:
  std::optional<Fact> fact_;
};

std::unique_ptr<Op> make_const(std::shared_ptr<const Tensor> value);
std::unique_ptr<Op> make_reduce(Reducer reducer, std::vector<std::int64_t> axes, bool keep_dims);
std::unique_ptr<Op> make_mul();

}  // namespace vornix_infer
