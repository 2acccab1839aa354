/*
 * Decodes an ONNX model from protobuf wire bytes into the plain structs declared in
 * model_proto.hpp. parse_model walks the top-level fields and hands the graph to read_graph.
 * read_graph sends nodes to read_node (whose attributes go through read_attribute), initialisers
 * to read_tensor, and inputs and outputs to read_value_info and read_shape. Every reader is a
 * callback run by read_message, which walks fields with a WireReader, skips unknown field numbers
 * and stops at the first error. Nested payloads are spans into the caller's buffer, while names
 * and tensor data are copied into the results.
 */
#include "onnx/model_proto.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "onnx/wire_reader.hpp"

namespace vornix_infer::onnx {

namespace {

// Nesting is bounded by the message types read here; the limit guards the recursion anyway.
template <class Handler>
Result<void> read_message(std::span<const std::byte> bytes, Handler&& handle) {
  // Each nested message gets its own reader over its own sub-span, so no read can run past the
  // enclosing field's length.
  WireReader reader(bytes);
  while (!reader.at_end()) {
    auto field = reader.next();
    if (!field) return std::unexpected(field.error());
    auto handled = handle(*field);
    // The first failing field ends the walk and its error is returned as is.
    if (!handled) return handled;
  }
  return {};
}

Result<void> expect_bytes(const Field& field, std::string_view what) {
  if (field.wire != WireType::Bytes) return fail(fmt::format("{} has a wrong wire type", what));
  return {};
}

Result<void> expect_varint(const Field& field, std::string_view what) {
  if (field.wire != WireType::Varint) return fail(fmt::format("{} has a wrong wire type", what));
  return {};
}

// Gathers the shape, the element type and whichever data fields appear, then checks that the data
// matches the shape before building the tensor. A failure partway through can leave out.name set.
Result<void> read_tensor(std::span<const std::byte> bytes, NamedTensor& out) {
  std::vector<std::int64_t> dims;
  std::int32_t data_type = 0;
  std::span<const std::byte> raw;
  bool has_raw = false;
  std::vector<std::uint32_t> float_bits;
  std::vector<std::int64_t> ints;  // int32_data and int64_data
  bool external = false;
  // Fields handled: 1 dims, 2 data type, 4 float data, 5 int32 data, 7 int64 data, 8 name, 9 raw
  // data, 13 and 14 external-data markers.
  auto parsed = read_message(bytes, [&](const Field& f) -> Result<void> {
    switch (f.number) {
      case 1:
        return for_each_varint(
            f, [&](std::uint64_t v) { dims.push_back(static_cast<std::int64_t>(v)); });
      case 2:
        if (auto ok = expect_varint(f, "tensor data type"); !ok) return ok;
        data_type = static_cast<std::int32_t>(f.scalar);
        return {};
      case 4:
        return for_each_fixed32(f, [&](std::uint32_t bits) { float_bits.push_back(bits); });
      case 5:
        return for_each_varint(f, [&](std::uint64_t v) {
          // A negative int32 is written as a sign-extended 64-bit varint. Truncating to 32 bits
          // gets it back: -1 arrives as 0xFFFFFFFFFFFFFFFF, becomes 0xFFFFFFFF and then -1.
          ints.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        });
      case 7:
        return for_each_varint(
            f, [&](std::uint64_t v) { ints.push_back(static_cast<std::int64_t>(v)); });
      case 8:
        if (auto ok = expect_bytes(f, "tensor name"); !ok) return ok;
        out.name = std::string(f.text());
        return {};
      case 9:
        if (auto ok = expect_bytes(f, "tensor raw data"); !ok) return ok;
        raw = f.bytes;
        has_raw = true;
        return {};
      case 13:
        external = true;
        return {};
      case 14:
        // Any field 13 entry marks the tensor as external, and field 14 does so only when its
        // value is 1.
        external = external || f.scalar == 1;
        return {};
      default:
        return {};
    }
  });
  if (!parsed) return parsed;
  if (external) return fail(fmt::format("tensor {} keeps its data in an external file", out.name));
  auto type = datum_type(data_type);
  if (!type) return fail(fmt::format("tensor {}: {}", out.name, type.error().message));
  // The data present must account for every element before anything is allocated: a few bytes
  // of file must not be able to ask for gigabytes.
  std::size_t declared = 1;
  for (std::int64_t dim : dims) {
    if (dim < 0) return fail(fmt::format("tensor {} has a negative dimension", out.name));
    // A zero dimension skips the division and makes declared 0. Empty dims leave declared at 1,
    // which is a scalar.
    if (dim != 0 && declared > bytes.size() / static_cast<std::size_t>(dim)) {
      declared = bytes.size() + 1;  // more elements than bytes: cannot be backed by data
      break;
    }
    declared *= static_cast<std::size_t>(dim);
  }
  // Raw data is counted in whole elements here. Leftover bytes are caught at 268: 10 raw bytes of
  // I32 count as 2 elements but fail against 8 bytes of storage.
  std::size_t present = has_raw                   ? raw.size() / element_size(*type)
                        : *type == DatumType::F32 ? float_bits.size()
                                                  : ints.size();
  if (declared != present)
    return fail(fmt::format("tensor {} holds {} values where its shape needs more or fewer",
                            out.name, present));
  // The tensor is allocated only after the declared and present counts agree.
  auto tensor = Tensor::zeros(*type, dims);
  if (!tensor) return fail(fmt::format("tensor {}: {}", out.name, tensor.error().message));
  std::size_t count = tensor->element_count();
  std::span<std::byte> storage = tensor->bytes();
  if (has_raw) {
    if (raw.size() != storage.size())
      return fail(fmt::format("tensor {} holds {} bytes of data for {} elements", out.name,
                              raw.size(), count));
    // The guard keeps memcpy from getting a null pointer, which it does not allow even for a zero
    // length.
    if (!raw.empty()) std::memcpy(storage.data(), raw.data(), raw.size());
  } else if (*type == DatumType::F32) {
    if (float_bits.size() != count)
      return fail(fmt::format("tensor {} holds {} values for {} elements", out.name,
                              float_bits.size(), count));
    // for_each_fixed32 has already put each value together in little-endian order as a host
    // uint32, so copying 4 bytes per element gives the float's bits.
    if (count != 0) std::memcpy(storage.data(), float_bits.data(), count * 4);
  } else {
    if (ints.size() != count)
      return fail(
          fmt::format("tensor {} holds {} values for {} elements", out.name, ints.size(), count));
    for (std::size_t i = 0; i < count; ++i) {
      // The F32 case cannot occur here because F32 without raw data is handled above. It is listed
      // only so the switch covers every type.
      switch (*type) {
        case DatumType::I64:
          tensor->i64()[i] = ints[i];
          break;
        case DatumType::I32: {
          auto v = static_cast<std::int32_t>(ints[i]);
          std::memcpy(storage.data() + i * 4, &v, 4);
          break;
        }
        case DatumType::Bool:
          // Any nonzero integer becomes true.
          storage[i] = std::byte{ints[i] != 0};
          break;
        case DatumType::F32:
          break;
      }
    }
  }
  out.value = std::make_shared<const Tensor>(std::move(*tensor));
  return {};
}

// Gathers every value field, then decides the kind from the declared type in field 20. Field
// numbers: 1 name, 2 float, 3 int, 4 string, 5 tensor, 7 floats, 8 ints.
Result<void> read_attribute(std::span<const std::byte> bytes, Attribute& out) {
  std::int32_t declared = 0;
  bool has_f = false, has_i = false, has_s = false, has_t = false;
  auto parsed = read_message(bytes, [&](const Field& f) -> Result<void> {
    switch (f.number) {
      case 1:
        if (auto ok = expect_bytes(f, "attribute name"); !ok) return ok;
        out.name = std::string(f.text());
        return {};
      case 2:
        if (f.wire != WireType::Fixed32) return fail("attribute float has a wrong wire type");
        // The fixed32 payload is reinterpreted bit for bit as a float.
        out.f = std::bit_cast<float>(static_cast<std::uint32_t>(f.scalar));
        has_f = true;
        return {};
      case 3:
        if (auto ok = expect_varint(f, "attribute int"); !ok) return ok;
        out.i = static_cast<std::int64_t>(f.scalar);
        has_i = true;
        return {};
      case 4:
        if (auto ok = expect_bytes(f, "attribute string"); !ok) return ok;
        out.s = std::string(f.text());
        has_s = true;
        return {};
      case 5: {
        if (auto ok = expect_bytes(f, "attribute tensor"); !ok) return ok;
        NamedTensor tensor;
        // The nested tensor passes through the same size checks, and its own name is dropped.
        if (auto ok = read_tensor(f.bytes, tensor); !ok) return ok;
        out.t = tensor.value;
        has_t = true;
        return {};
      }
      case 7:
        return for_each_fixed32(
            f, [&](std::uint32_t bits) { out.floats.push_back(std::bit_cast<float>(bits)); });
      case 8:
        return for_each_varint(
            f, [&](std::uint64_t v) { out.ints.push_back(static_cast<std::int64_t>(v)); });
      case 20:
        if (auto ok = expect_varint(f, "attribute type"); !ok) return ok;
        declared = static_cast<std::int32_t>(f.scalar);
        return {};
      default:
        return {};
    }
  });
  if (!parsed) return parsed;
  // The declared type settles which field counts; older writers leave it out.
  switch (declared) {
    case 1:
      out.kind = AttributeKind::Float;
      break;
    case 2:
      out.kind = AttributeKind::Int;
      break;
    case 3:
      out.kind = AttributeKind::String;
      break;
    case 4:
      out.kind = AttributeKind::Tensor;
      break;
    case 6:
      out.kind = AttributeKind::Floats;
      break;
    case 7:
      out.kind = AttributeKind::Ints;
      break;
    // Without a declared type, the kind comes from which fields are present, in the order tensor,
    // string, float, int, ints, floats. For example, only field 8 holding [1, 2] gives Ints, and
    // no value fields at all gives Other.
    case 0:
      out.kind = has_t                 ? AttributeKind::Tensor
                 : has_s               ? AttributeKind::String
                 : has_f               ? AttributeKind::Float
                 : has_i               ? AttributeKind::Int
                 : !out.ints.empty()   ? AttributeKind::Ints
                 : !out.floats.empty() ? AttributeKind::Floats
                                       : AttributeKind::Other;
      break;
    // Declared types with no case here, such as 5, become Other, and so does any code not listed.
    default:
      out.kind = AttributeKind::Other;
      break;
  }
  // Only a declared tensor type can reach this without a tensor, because the inferred path picks
  // Tensor only when has_t is set.
  if (out.kind == AttributeKind::Tensor && !out.t)
    return fail(fmt::format("attribute {} declares a tensor but holds none", out.name));
  return {};
}

// Field numbers: 1 input, 2 output, 3 name, 4 op_type, 5 attribute, 7 domain. Inputs and outputs
// are appended in file order, which keeps their positions, and empty names are kept as they are. A
// repeated name, op_type or domain field overwrites the earlier value.
Result<void> read_node(std::span<const std::byte> bytes, NodeProto& out) {
  return read_message(bytes, [&](const Field& f) -> Result<void> {
    switch (f.number) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 7: {
        if (auto ok = expect_bytes(f, "node text field"); !ok) return ok;
        std::string text(f.text());
        if (f.number == 1) out.inputs.push_back(std::move(text));
        if (f.number == 2) out.outputs.push_back(std::move(text));
        if (f.number == 3) out.name = std::move(text);
        if (f.number == 4) out.op_type = std::move(text);
        if (f.number == 7) out.domain = std::move(text);
        return {};
      }
      case 5: {
        if (auto ok = expect_bytes(f, "node attribute"); !ok) return ok;
        Attribute attribute;
        if (auto ok = read_attribute(f.bytes, attribute); !ok) return ok;
        out.attributes.push_back(std::move(attribute));
        return {};
      }
      default:
        return {};
    }
  });
}

Result<void> read_shape(std::span<const std::byte> bytes, ValueInfoProto& out) {
  // Set before any dimension is read, so a shape with no dimensions still counts as present:
  // has_shape true with empty dims.
  out.has_shape = true;
  return read_message(bytes, [&](const Field& f) -> Result<void> {
    if (f.number != 1) return {};
    if (auto ok = expect_bytes(f, "shape dimension"); !ok) return ok;
    DimProto dim;
    // A dimension holds a value (1) or a name (2). With neither, has_value stays false and param
    // stays empty.
    auto parsed = read_message(f.bytes, [&](const Field& d) -> Result<void> {
      if (d.number == 1) {
        if (auto ok = expect_varint(d, "dimension value"); !ok) return ok;
        dim.has_value = true;
        // The varint is reinterpreted as signed, so a sign-extended negative value arrives as
        // negative.
        dim.value = static_cast<std::int64_t>(d.scalar);
      } else if (d.number == 2) {
        if (auto ok = expect_bytes(d, "dimension name"); !ok) return ok;
        dim.param = std::string(d.text());
      }
      return {};
    });
    if (!parsed) return parsed;
    out.dims.push_back(std::move(dim));
    return {};
  });
}

// Walks type (2), then its tensor type (1), then the element type (1) and shape (2). A value whose
// type is not a tensor type leaves has_type false.
Result<void> read_value_info(std::span<const std::byte> bytes, ValueInfoProto& out) {
  return read_message(bytes, [&](const Field& f) -> Result<void> {
    if (f.number == 1) {
      if (auto ok = expect_bytes(f, "value name"); !ok) return ok;
      out.name = std::string(f.text());
      return {};
    }
    if (f.number != 2) return {};
    if (auto ok = expect_bytes(f, "value type"); !ok) return ok;
    return read_message(f.bytes, [&](const Field& t) -> Result<void> {
      if (t.number != 1) return {};  // only tensor types
      if (auto ok = expect_bytes(t, "tensor type"); !ok) return ok;
      out.has_type = true;
      return read_message(t.bytes, [&](const Field& tt) -> Result<void> {
        if (tt.number == 1) {
          if (auto ok = expect_varint(tt, "element type"); !ok) return ok;
          out.elem_type = static_cast<std::int32_t>(tt.scalar);
        } else if (tt.number == 2) {
          if (auto ok = expect_bytes(tt, "tensor shape"); !ok) return ok;
          return read_shape(tt.bytes, out);
        }
        return {};
      });
    });
  });
}

// Field numbers: 1 node, 5 initialiser, 11 input, 12 output, 15 sparse initialiser. Each list
// keeps file order.
Result<void> read_graph(std::span<const std::byte> bytes, GraphProto& out) {
  return read_message(bytes, [&](const Field& f) -> Result<void> {
    switch (f.number) {
      case 1: {
        if (auto ok = expect_bytes(f, "graph node"); !ok) return ok;
        NodeProto node;
        if (auto ok = read_node(f.bytes, node); !ok) return ok;
        out.nodes.push_back(std::move(node));
        return {};
      }
      case 5: {
        if (auto ok = expect_bytes(f, "graph initialiser"); !ok) return ok;
        NamedTensor tensor;
        if (auto ok = read_tensor(f.bytes, tensor); !ok) return ok;
        out.initializers.push_back(std::move(tensor));
        return {};
      }
      case 11:
      case 12: {
        if (auto ok = expect_bytes(f, "graph input or output"); !ok) return ok;
        ValueInfoProto info;
        if (auto ok = read_value_info(f.bytes, info); !ok) return ok;
        (f.number == 11 ? out.inputs : out.outputs).push_back(std::move(info));
        return {};
      }
      case 15:
        return fail("sparse initialisers are not supported");
      default:
        return {};
    }
  });
}

}  // namespace

// Maps ONNX element-type codes onto the four supported datum types, and rejects every other code
// with its number in the message.
Result<DatumType> datum_type(std::int32_t onnx_type) {
  switch (onnx_type) {
    case 1:
      return DatumType::F32;
    case 6:
      return DatumType::I32;
    case 7:
      return DatumType::I64;
    case 9:
      return DatumType::Bool;
    default:
      return fail(fmt::format("unsupported element type {}", onnx_type));
  }
}

Result<ModelProto> parse_model(std::span<const std::byte> bytes) {
  // Rejected here so that empty input gets its own message instead of the "no graph" error.
  if (bytes.empty()) return fail("model bytes are empty");
  ModelProto model;
  auto parsed = read_message(bytes, [&](const Field& f) -> Result<void> {
    switch (f.number) {
      case 1:
        if (auto ok = expect_varint(f, "IR version"); !ok) return ok;
        model.ir_version = static_cast<std::int64_t>(f.scalar);
        return {};
      case 7:
        if (auto ok = expect_bytes(f, "model graph"); !ok) return ok;
        model.has_graph = true;
        // A repeated graph field sets has_graph again and is read into the same graph object.
        return read_graph(f.bytes, model.graph);
      case 8: {
        if (auto ok = expect_bytes(f, "operator set"); !ok) return ok;
        std::string domain;
        std::int64_t version = 0;
        auto set = read_message(f.bytes, [&](const Field& o) -> Result<void> {
          // Sub-fields with an unexpected wire type are ignored here, whereas the other readers
          // fail on them.
          if (o.number == 1 && o.wire == WireType::Bytes) domain = std::string(o.text());
          if (o.number == 2 && o.wire == WireType::Varint)
            version = static_cast<std::int64_t>(o.scalar);
          return {};
        });
        if (!set) return set;
        // Only the default domain, empty or "ai.onnx", sets opset. If several entries match, the
        // last one wins.
        if (domain.empty() || domain == "ai.onnx") model.opset = version;
        return {};
      }
      default:
        return {};
    }
  });
  // Every error from nested readers, unsupported features included, gets this prefix.
  if (!parsed) return fail(fmt::format("malformed ONNX model: {}", parsed.error().message));
  if (!model.has_graph) return fail("malformed ONNX model: no graph");
  return model;
}

}  // namespace vornix_infer::onnx
