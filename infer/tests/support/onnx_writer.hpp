/*
 * Builds ONNX models byte by byte in protobuf wire format. `ProtoMessage` appends encoded fields
 * to a string, and nesting is done by embedding one message's finished bytes as a length-delimited
 * field of another. `OnnxGraph` accumulates graph fields (nodes, initializers, inputs, outputs) in
 * one `ProtoMessage`, and `model` wraps them with the IR version and the default-domain opset. The
 * `attr_*` helpers build the AttributeProto messages that `node` takes. All field numbers are
 * those of the public onnx.proto.
 */
#pragma once

// Writes small ONNX models in the protobuf wire format, so that tests can build the exact graph
// a case needs without files.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornix_infer::testing {

class ProtoMessage {
 public:
  // Writes a wire-type-0 field. Negative int64 values cast to uint64 take ten bytes, the standard
  // protobuf int64 encoding.
  ProtoMessage& varint(int field, std::uint64_t value) {
    key(field, 0);
    put_varint(value);
    return *this;
  }
  ProtoMessage& fixed32(int field, float value) {
    // Wire type 5 holds four bytes, least significant first, whatever the host's byte order.
    key(field, 5);
    auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes_ += static_cast<char>((bits >> (8 * i)) & 0xFF);
    return *this;
  }
  ProtoMessage& bytes(int field, std::string_view value) {
    key(field, 2);
    put_varint(value.size());
    bytes_ += value;
    return *this;
  }
  // Embeds a copy of the nested message's bytes as a length-delimited field, so later changes to
  // `value` are not seen.
  ProtoMessage& message(int field, const ProtoMessage& value) { return bytes(field, value.bytes_); }
  const std::string& data() const { return bytes_; }

 private:
  void key(int field, int wire) {
    // A field key is field << 3 | wire type. Field 11 with wire type 2 gives 90 (0x5A), one varint
    // byte.
    put_varint(static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire));
  }
  void put_varint(std::uint64_t value) {
    // Seven bits per byte, low group first, with the high bit set on every byte but the last. 300
    // encodes as 0xAC 0x02. The do-loop makes 0 a single 0x00 byte.
    do {
      auto byte = static_cast<std::uint8_t>(value & 0x7F);
      value >>= 7;
      bytes_ += static_cast<char>(value != 0 ? byte | 0x80 : byte);
    } while (value != 0);
  }
  std::string bytes_;
};

// TensorProto data types: FLOAT is 1 and INT64 is 7.
inline constexpr int kFloat = 1;
inline constexpr int kInt64 = 7;

using DimEntry = std::variant<std::int64_t, std::string>;

inline ProtoMessage attr_int(std::string_view name, std::int64_t value) {
  // AttributeProto fields: name 1, f 2, i 3, s 4, ints 8, and type 20, with INT 2, STRING 3, FLOAT
  // 1, INTS 7.
  return ProtoMessage().bytes(1, name).varint(3, static_cast<std::uint64_t>(value)).varint(20, 2);
}
inline ProtoMessage attr_ints(std::string_view name, const std::vector<std::int64_t>& values) {
  ProtoMessage m;
  m.bytes(1, name);
  // Each value is written as its own field 8 (unpacked), which protobuf parsers must accept for
  // repeated scalars.
  for (std::int64_t v : values) m.varint(8, static_cast<std::uint64_t>(v));
  return m.varint(20, 7);
}
inline ProtoMessage attr_string(std::string_view name, std::string_view value) {
  return ProtoMessage().bytes(1, name).bytes(4, value).varint(20, 3);
}
inline ProtoMessage attr_float(std::string_view name, float value) {
  return ProtoMessage().bytes(1, name).fixed32(2, value).varint(20, 1);
}

class OnnxGraph {
 public:
  OnnxGraph& input(std::string_view name, const std::vector<DimEntry>& dims, int type = kFloat) {
    graph_.message(11, value_info(name, dims, type));
    return *this;
  }
  OnnxGraph& output(std::string_view name) {
    // The output gets only a ValueInfoProto name, so its type and shape are left to the reader of
    // the model.
    graph_.message(12, ProtoMessage().bytes(1, name));
    return *this;
  }
  OnnxGraph& initializer(std::string_view name, const std::vector<std::int64_t>& dims,
                         const std::vector<float>& values) {
    // Packs the floats little-endian into TensorProto raw_data, four bytes each.
    std::string raw(values.size() * 4, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto bits = std::bit_cast<std::uint32_t>(values[i]);
      for (int b = 0; b < 4; ++b)
        raw[i * 4 + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    return initializer_raw(name, dims, kFloat, raw);
  }
  OnnxGraph& initializer_i64(std::string_view name, const std::vector<std::int64_t>& dims,
                             const std::vector<std::int64_t>& values) {
    ProtoMessage t;
    // TensorProto: dims 1, data_type 2, int64_data 7, name 8, raw_data 9. Here the values go in
    // int64_data instead of raw_data.
    for (std::int64_t d : dims) t.varint(1, static_cast<std::uint64_t>(d));
    t.varint(2, kInt64);
    for (std::int64_t v : values) t.varint(7, static_cast<std::uint64_t>(v));
    t.bytes(8, name);
    graph_.message(5, t);
    return *this;
  }
  OnnxGraph& initializer_raw(std::string_view name, const std::vector<std::int64_t>& dims, int type,
                             std::string_view raw) {
    ProtoMessage t;
    for (std::int64_t d : dims) t.varint(1, static_cast<std::uint64_t>(d));
    // `type` must match the layout of `raw`; no check ties the byte count to `dims`.
    t.varint(2, static_cast<std::uint64_t>(type)).bytes(8, name).bytes(9, raw);
    graph_.message(5, t);
    return *this;
  }
  OnnxGraph& node(std::string_view op_type, const std::vector<std::string>& inputs,
                  const std::vector<std::string>& outputs, std::string_view name,
                  const std::vector<ProtoMessage>& attributes = {}) {
    ProtoMessage n;
    for (const std::string& i : inputs) n.bytes(1, i);
    for (const std::string& o : outputs) n.bytes(2, o);
    // NodeProto fields: inputs 1, outputs 2, name 3, op_type 4, attributes 5. The input and output
    // order is kept as given.
    n.bytes(3, name).bytes(4, op_type);
    for (const ProtoMessage& a : attributes) n.message(5, a);
    graph_.message(1, n);
    return *this;
  }
  // Serialises the graph as it stands at the call; being const, it can be called again after more
  // nodes are added.
  std::vector<std::byte> model(std::int64_t opset = 12, std::int64_t ir_version = 7) const {
    ProtoMessage m;
    m.varint(1, static_cast<std::uint64_t>(ir_version));
    m.message(7, graph_);
    // OperatorSetIdProto with only version (field 2) set, meaning the default ONNX domain.
    m.message(8, ProtoMessage().varint(2, static_cast<std::uint64_t>(opset)));
    const std::string& data = m.data();
    std::vector<std::byte> bytes(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) bytes[i] = static_cast<std::byte>(data[i]);
    return bytes;
  }

 private:
  // A string dimension becomes dim_param (a named, symbolic size) and an integer becomes
  // dim_value. The result nests ValueInfoProto, TypeProto.tensor_type, then elem_type and
  // TensorShapeProto.
  static ProtoMessage value_info(std::string_view name, const std::vector<DimEntry>& dims,
                                 int type) {
    ProtoMessage shape;
    for (const DimEntry& d : dims) {
      ProtoMessage dim;
      if (const auto* v = std::get_if<std::int64_t>(&d)) {
        dim.varint(1, static_cast<std::uint64_t>(*v));
      } else {
        dim.bytes(2, std::get<std::string>(d));
      }
      shape.message(1, dim);
    }
    ProtoMessage tensor;
    tensor.varint(1, static_cast<std::uint64_t>(type)).message(2, shape);
    return ProtoMessage().bytes(1, name).message(2, ProtoMessage().message(1, tensor));
  }
  ProtoMessage graph_;
};

}  // namespace vornix_infer::testing
