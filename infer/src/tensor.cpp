/*
 * Supplies the tensor and shape primitives: element counts checked for overflow and size, a
 * process-wide symbol table guarded by a mutex, affine dims, text for facts, and tensors that
 * either own zeroed bytes or view another tensor's bytes. Constructors go through zeros, which
 * enforces the size cap. Typed accessors return empty spans on a type mismatch rather than
 * reinterpreting the bytes.
 */
#include "vornix/infer/tensor.hpp"

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

namespace vornix_infer {

namespace {

// Tensors larger than this are refused: a shape read from a file must not be able to ask for
// more memory than any real model needs.
constexpr std::size_t kMaxTensorBytes = std::size_t{1} << 28;

// Multiplies dims left to right, checking before each product that it cannot pass the size_t
// maximum; a zero dim makes the count zero and skips the check. An empty shape gives 1.
Result<std::size_t> checked_count(std::span<const std::int64_t> shape) {
  std::size_t count = 1;
  for (std::int64_t dim : shape) {
    if (dim < 0) return fail(fmt::format("negative dimension {}", dim));
    if (dim != 0 && count > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(dim))
      return fail("tensor element count overflows");
    count *= static_cast<std::size_t>(dim);
  }
  return count;
}

std::mutex& symbol_lock() {
  static std::mutex lock;
  return lock;
}

std::deque<std::string>& symbol_table() {
  static std::deque<std::string> names;
  return names;
}

}  // namespace

// A linear search returns the existing id for a known name, so interning a name twice yields the
// same Symbol; a new name takes the next index. Ids are table positions, and the table only grows.
Symbol intern_symbol(std::string_view name) {
  std::lock_guard lock(symbol_lock());
  auto& names = symbol_table();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return Symbol{static_cast<std::uint32_t>(i)};
  names.emplace_back(name);
  return Symbol{static_cast<std::uint32_t>(names.size() - 1)};
}

// An unknown id renders as a question mark followed by the id instead of failing.
std::string symbol_name(Symbol symbol) {
  std::lock_guard lock(symbol_lock());
  auto& names = symbol_table();
  if (symbol.id < names.size()) return names[symbol.id];
  return fmt::format("?{}", symbol.id);
}

std::size_t element_size(DatumType type) {
  switch (type) {
    case DatumType::F32:
      return 4;
    case DatumType::I64:
      return 8;
    case DatumType::I32:
      return 4;
    case DatumType::Bool:
      return 1;
  }
  return 1;
}

std::string_view type_name(DatumType type) {
  switch (type) {
    case DatumType::F32:
      return "F32";
    case DatumType::I64:
      return "I64";
    case DatumType::I32:
      return "I32";
    case DatumType::Bool:
      return "Bool";
  }
  return "?";
}

// A zero coefficient drops the symbol and leaves a plain known dim; affine(N, 2, -1) stands for
// 2*N-1.
Dim Dim::affine(Symbol symbol, std::int64_t coefficient, std::int64_t offset) {
  if (coefficient == 0) return Dim(offset);
  Dim dim(symbol);
  dim.coefficient_ = coefficient;
  dim.value_ = offset;
  return dim;
}

// Writes each dim and a comma, then the type: with N named T, dims 3 and 2*N-1 of F32 give
// "3,2*T-1,F32". A name comes from symbol_names when that list covers the id, otherwise from the
// global table.
std::string Fact::debug(std::span<const std::string> symbol_names) const {
  std::string text;
  for (const Dim& dim : shape) {
    if (dim.is_known()) {
      text += fmt::format("{}", dim.value());
    } else {
      std::string name = dim.symbol().id < symbol_names.size() ? symbol_names[dim.symbol().id]
                                                               : symbol_name(dim.symbol());
      if (dim.coefficient() != 1) name = fmt::format("{}*{}", dim.coefficient(), name);
      if (dim.value() > 0) name += fmt::format("+{}", dim.value());
      if (dim.value() < 0) name += fmt::format("{}", dim.value());
      text += name;
    }
    text += ',';
  }
  text += type_name(type);
  return text;
}

Result<Tensor> Tensor::zeros(DatumType type, std::vector<std::int64_t> shape) {
  auto count = checked_count(shape);
  if (!count) return std::unexpected(count.error());
  // Dividing the cap by the element size keeps the product from overflowing; F32 allows at most
  // 2^26 elements.
  if (*count > kMaxTensorBytes / element_size(type))
    return fail(fmt::format("tensor of {} elements is too large", *count));
  Tensor tensor;
  tensor.type_ = type;
  tensor.shape_ = std::move(shape);
  tensor.storage_.assign(*count * element_size(type), std::byte{0});
  return tensor;
}

Result<Tensor> Tensor::from_f32(std::vector<std::int64_t> shape, std::vector<float> values) {
  auto tensor = zeros(DatumType::F32, std::move(shape));
  if (!tensor) return tensor;
  if (tensor->element_count() != values.size())
    return fail(fmt::format("{} values do not fill a tensor of {} elements", values.size(),
                            tensor->element_count()));
  // The count check makes the buffer exactly values.size()*4 bytes; the empty guard skips memcpy
  // when there is nothing to copy.
  if (!values.empty()) std::memcpy(tensor->storage_.data(), values.data(), values.size() * 4);
  return tensor;
}

Result<Tensor> Tensor::from_i64(std::vector<std::int64_t> shape, std::vector<std::int64_t> values) {
  auto tensor = zeros(DatumType::I64, std::move(shape));
  if (!tensor) return tensor;
  if (tensor->element_count() != values.size())
    return fail(fmt::format("{} values do not fill a tensor of {} elements", values.size(),
                            tensor->element_count()));
  if (!values.empty()) std::memcpy(tensor->storage_.data(), values.data(), values.size() * 8);
  return tensor;
}

// Computed from the byte span, so owning tensors and views answer alike.
std::size_t Tensor::element_count() const {
  return bytes().size() / element_size(type_);
}

std::span<float> Tensor::f32() {
  if (type_ != DatumType::F32) return {};
  return {reinterpret_cast<float*>(bytes().data()), element_count()};
}

std::span<const float> Tensor::f32() const {
  if (type_ != DatumType::F32) return {};
  return {reinterpret_cast<const float*>(bytes().data()), element_count()};
}

std::span<std::int64_t> Tensor::i64() {
  if (type_ != DatumType::I64) return {};
  return {reinterpret_cast<std::int64_t*>(bytes().data()), element_count()};
}

std::span<const std::int64_t> Tensor::i64() const {
  if (type_ != DatumType::I64) return {};
  return {reinterpret_cast<const std::int64_t*>(bytes().data()), element_count()};
}

// The view keeps base's byte span instead of copying it, so base must outlive the view. Element
// counts must match: a [2,3] base can be viewed as [6] but not as [4].
Result<Tensor> Tensor::view_of(Tensor& base, std::vector<std::int64_t> shape) {
  auto count = checked_count(shape);
  if (!count) return std::unexpected(count.error());
  if (*count != base.element_count())
    return fail(fmt::format("a view of {} elements cannot have {}", base.element_count(), *count));
  Tensor view;
  view.type_ = base.type_;
  view.shape_ = std::move(shape);
  view.view_ = base.bytes();
  return view;
}

// Only the shape changes; because the element count must stay the same, the storage is left as it
// is.
Result<void> Tensor::reshape(std::vector<std::int64_t> shape) {
  auto count = checked_count(shape);
  if (!count) return std::unexpected(count.error());
  if (*count != element_count())
    return fail(
        fmt::format("cannot reshape {} elements into {} elements", element_count(), *count));
  shape_ = std::move(shape);
  return {};
}

}  // namespace vornix_infer
