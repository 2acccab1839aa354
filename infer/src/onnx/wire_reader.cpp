/*
 * Reads protobuf wire fields from a span one at a time. next reads a key varint and splits it into
 * a field number (key >> 3) and a wire type (key & 7), then reads the payload. Varints and
 * fixed-width values land in Field::scalar, and length-delimited payloads become sub-spans that
 * are not copied. pos_ never passes the end of the data, because every advance is checked against
 * what remains first.
 */
#include "onnx/wire_reader.hpp"

#include <fmt/format.h>

namespace vornix_infer::onnx {

// Each byte adds its low 7 bits, low group first, and a clear top bit ends the value: 0x96 0x01
// gives 0x16 | (1 << 7) = 150. At most ten bytes are read, and only the lowest bit of the tenth
// byte fits into the result.
Result<std::uint64_t> WireReader::varint() {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) return fail("truncated varint");
    auto byte = static_cast<std::uint8_t>(data_[pos_++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return fail("varint longer than ten bytes");
}

Result<Field> WireReader::next() {
  auto key = varint();
  if (!key) return std::unexpected(key.error());
  Field field;
  field.number = static_cast<std::uint32_t>(*key >> 3);
  // Field numbers must be from 1 to 2^29 - 1.
  if (field.number == 0 || *key >> 3 > 0x1FFFFFFF) return fail("invalid field number");
  switch (*key & 7) {
    case 0: {
      field.wire = WireType::Varint;
      auto value = varint();
      if (!value) return std::unexpected(value.error());
      field.scalar = *value;
      return field;
    }
    case 1:
    case 5: {
      std::size_t width = (*key & 7) == 1 ? 8 : 4;
      field.wire = width == 8 ? WireType::Fixed64 : WireType::Fixed32;
      if (data_.size() - pos_ < width) return fail("truncated fixed-width field");
      for (std::size_t b = 0; b < width; ++b)
        field.scalar |= static_cast<std::uint64_t>(data_[pos_ + b]) << (8 * b);
      pos_ += width;
      return field;
    }
    case 2: {
      field.wire = WireType::Bytes;
      auto length = varint();
      if (!length) return std::unexpected(length.error());
      // The length is compared before the cast to size_t, so a huge claimed length cannot wrap.
      if (*length > data_.size() - pos_)
        return fail(fmt::format("field {} claims {} bytes but only {} remain", field.number,
                                *length, data_.size() - pos_));
      field.bytes = data_.subspan(pos_, static_cast<std::size_t>(*length));
      pos_ += static_cast<std::size_t>(*length);
      return field;
    }
    default:
      // Wire types 3, 4, 6 and 7 are rejected.
      return fail(fmt::format("unsupported wire type {}", *key & 7));
  }
}

}  // namespace vornix_infer::onnx
