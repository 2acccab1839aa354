#pragma once

// A bounds-checked reader of the protocol-buffer wire format: every length is checked against the
// bytes that remain before anything is read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vornix/infer/error.hpp"

namespace vornix_infer::onnx {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

struct Field {
  std::uint32_t number = 0;
  WireType wire = WireType::Varint;
  std::uint64_t scalar = 0;          // varint, fixed32 or fixed64 payload
  std::span<const std::byte> bytes;  // length-delimited payload
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

class WireReader {
 public:
  explicit WireReader(std::span<const std::byte> data) : data_(data) {}
  bool at_end() const { return pos_ >= data_.size(); }
  Result<Field> next();
  Result<std::uint64_t> varint();

 private:
  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

// Visits each element of a repeated scalar field, packed or not.
Result<void> for_each_varint(const Field& field, auto&& visit) {
  if (field.wire == WireType::Varint) {
    visit(field.scalar);
    return {};
  }
  if (field.wire != WireType::Bytes) return fail("repeated integer field has a wrong wire type");
  WireReader reader(field.bytes);
  while (!reader.at_end()) {
    auto value = reader.varint();
    if (!value) return std::unexpected(value.error());
    visit(*value);
  }
  return {};
}

Result<void> for_each_fixed32(const Field& field, auto&& visit) {
  if (field.wire == WireType::Fixed32) {
    visit(static_cast<std::uint32_t>(field.scalar));
    return {};
  }
  if (field.wire != WireType::Bytes || field.bytes.size() % 4 != 0)
    return fail("repeated float field has a wrong wire type or length");
  for (std::size_t i = 0; i < field.bytes.size(); i += 4) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b)
      bits |= static_cast<std::uint32_t>(field.bytes[i + b]) << (8 * b);
    visit(bits);
  }
  return {};
}

}  // namespace vornix_infer::onnx
