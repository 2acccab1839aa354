// ONNX operator types and the ops that implement them.

#include <fmt/format.h>

#include <array>
#include <utility>

#include "onnx/model_proto.hpp"
#include "ops/elementwise.hpp"
#include "ops/factories.hpp"
#include "ops/ops.hpp"

namespace vornix_infer {

namespace {

// The wrappers for operators without attributes ignore the attribute set.
OpResult onnx_relu(Attributes&) {
  return make_activation(Activation::Relu);
}
OpResult onnx_sigmoid(Attributes&) {
  return make_activation(Activation::Sigmoid);
}
OpResult onnx_tanh(Attributes&) {
  return make_activation(Activation::Tanh);
}
OpResult onnx_add(Attributes&) {
  return make_add();
}
OpResult onnx_mul(Attributes&) {
  return make_mul();
}

// Requires the "to" attribute and maps its ONNX type code to a datum type, returning the mapping's
// error for an unknown code.
OpResult onnx_cast(Attributes& attributes) {
  auto to = attributes.int_("to");
  if (!to) return std::unexpected(to.error());
  if (!*to) return fail("attribute to is missing");
  auto type = onnx::datum_type(static_cast<std::int32_t>(**to));
  if (!type) return std::unexpected(type.error());
  return make_cast(*type);
}

using Factory = OpResult (*)(Attributes&);

// The table is searched linearly by exact operator name. Identity is built as an activation with
// no function.
constexpr std::array<std::pair<std::string_view, Factory>, 24> kFactories{{
    {"Add", onnx_add},
    {"Cast", onnx_cast},
    {"Concat", onnx_concat},
    {"ConstantOfShape", onnx_constant_of_shape},
    {"Conv", onnx_conv},
    {"ConvTranspose", onnx_conv_transpose},
    {"Einsum", onnx_einsum},
    {"GRU", onnx_gru},
    {"Gather", onnx_gather},
    {"MatMul", onnx_matmul},
    {"Mul", onnx_mul},
    {"Pad", onnx_pad},
    {"ReduceMax", onnx_reduce_max},
    {"ReduceSum", onnx_reduce_sum},
    {"Relu", onnx_relu},
    {"Reshape", onnx_reshape},
    {"Shape", onnx_shape},
    {"Sigmoid", onnx_sigmoid},
    {"Slice", onnx_slice},
    {"Squeeze", onnx_squeeze},
    {"Tanh", onnx_tanh},
    {"Transpose", onnx_transpose},
    {"Unsqueeze", onnx_unsqueeze},
    {"Identity", [](Attributes&) -> OpResult { return make_activation(Activation::None); }},
}};

}  // namespace

// Accepts the default domain, given as empty or as "ai.onnx". A factory's op is returned only when
// every attribute of the node was read; otherwise the error from `check_all_read` replaces it.
Result<std::unique_ptr<Op>> make_onnx_op(const onnx::NodeProto& node) {
  if (!node.domain.empty() && node.domain != "ai.onnx")
    return fail(fmt::format("operator domain {} is not supported", node.domain));
  for (auto [name, factory] : kFactories) {
    if (name != node.op_type) continue;
    Attributes attributes(node.attributes);
    auto op = factory(attributes);
    // A factory error is returned as is, before the attribute check.
    if (!op) return op;
    if (auto ok = attributes.check_all_read(); !ok) return std::unexpected(ok.error());
    return op;
  }
  return fail(fmt::format("unknown operator {}", node.op_type));
}

}  // namespace vornix_infer
