/*
 * Declares one builder per supported ONNX operator type, such as Shape, Conv, GRU, MatMul and
 * ReduceSum. Each builder reads its settings from the given Attributes and returns either a new op
 * or an error through OpResult.
 */
#pragma once

// Builders of ops from ONNX attributes, one per operator type.

#include <memory>

#include "graph.hpp"
#include "ops/attributes.hpp"

namespace vornix_infer {

using OpResult = Result<std::unique_ptr<Op>>;

OpResult onnx_shape(Attributes& attributes);
OpResult onnx_reshape(Attributes& attributes);
OpResult onnx_squeeze(Attributes& attributes);
OpResult onnx_unsqueeze(Attributes& attributes);
OpResult onnx_constant_of_shape(Attributes& attributes);
OpResult onnx_transpose(Attributes& attributes);
OpResult onnx_concat(Attributes& attributes);
OpResult onnx_gather(Attributes& attributes);
OpResult onnx_slice(Attributes& attributes);
OpResult onnx_pad(Attributes& attributes);
OpResult onnx_conv(Attributes& attributes);
OpResult onnx_conv_transpose(Attributes& attributes);
OpResult onnx_gru(Attributes& attributes);
OpResult onnx_einsum(Attributes& attributes);
OpResult onnx_matmul(Attributes& attributes);
OpResult onnx_reduce_max(Attributes& attributes);
OpResult onnx_reduce_sum(Attributes& attributes);

}  // namespace vornix_infer
