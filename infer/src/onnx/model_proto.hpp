/*
 * Plain value types that the ONNX parser fills in. They mirror the model, graph, node, attribute,
 * tensor and value-info messages, and each keeps only the fields the engine reads. parse_model
 * builds a ModelProto, and datum_type maps ONNX element-type codes to engine types.
 */
#pragma once

// The parts of an ONNX model file that the engine reads, decoded from the protobuf wire format.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vornix/infer/error.hpp"
#include "vornix/infer/tensor.hpp"

namespace vornix_infer::onnx {

struct NamedTensor {
  std::string name;
  std::shared_ptr<const Tensor> value;
};

enum class AttributeKind : std::uint8_t { Float, Int, String, Tensor, Floats, Ints, Other };

// Only the member that matches kind carries the value, and the others keep their defaults.
struct Attribute {
  std::string name;
  AttributeKind kind = AttributeKind::Other;
  float f = 0;
  std::int64_t i = 0;
  std::string s;
  std::shared_ptr<const vornix_infer::Tensor> t;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
};

struct NodeProto {
  std::string name;
  std::string op_type;
  std::string domain;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<Attribute> attributes;
};

// has_value tells a fixed length apart from a named or unknown one.
struct DimProto {
  bool has_value = false;
  std::int64_t value = 0;
  std::string param;
};

// has_type is false unless a tensor type was given. has_shape with empty dims means rank zero.
struct ValueInfoProto {
  std::string name;
  bool has_type = false;
  std::int32_t elem_type = 0;
  bool has_shape = false;
  std::vector<DimProto> dims;
};

struct GraphProto {
  std::vector<NodeProto> nodes;
  std::vector<NamedTensor> initializers;
  std::vector<ValueInfoProto> inputs;
  std::vector<ValueInfoProto> outputs;
};

struct ModelProto {
  std::int64_t ir_version = 0;
  // Stays 0 when no entry for the default domain appears.
  std::int64_t opset = 0;  // version of the default operator set
  bool has_graph = false;
  GraphProto graph;
};

Result<ModelProto> parse_model(std::span<const std::byte> bytes);
Result<DatumType> datum_type(std::int32_t onnx_type);

}  // namespace vornix_infer::onnx
