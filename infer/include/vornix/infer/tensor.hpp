#pragma once

// Owning row-major tensors and the facts (element type and shape, possibly symbolic) that the
// model conversion reasons about.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vornix/infer/error.hpp"

namespace vornix_infer {

enum class DatumType : std::uint8_t { F32, I64, I32, Bool };

std::size_t element_size(DatumType type);
std::string_view type_name(DatumType type);

// A named symbolic dimension (e.g. the time axis "S"). Obtained from `InferenceModel::symbol`;
// symbols of the same name are the same symbol, in every model.
struct Symbol {
  std::uint32_t id = 0;
  friend bool operator==(Symbol, Symbol) = default;
};

// The symbol of a name, made on first use (set-up time only: it takes a lock).
Symbol intern_symbol(std::string_view name);
std::string symbol_name(Symbol symbol);

// One dimension: a known length, or `coefficient * symbol + offset`.
class Dim {
 public:
  Dim(std::int64_t value = 0) : value_(value) {}  // NOLINT: lengths convert implicitly
  Dim(Symbol symbol) : symbolic_(true), symbol_(symbol), coefficient_(1) {}  // NOLINT

  bool is_known() const { return !symbolic_; }
  std::int64_t value() const { return value_; }  // the length when known, else the offset
  Symbol symbol() const { return symbol_; }
  std::int64_t coefficient() const { return coefficient_; }
  static Dim affine(Symbol symbol, std::int64_t coefficient, std::int64_t offset);

  friend bool operator==(const Dim&, const Dim&) = default;

 private:
  std::int64_t value_ = 0;
  bool symbolic_ = false;
  Symbol symbol_{};
  std::int64_t coefficient_ = 0;
};

// Element type and shape of a value.
struct Fact {
  DatumType type = DatumType::F32;
  std::vector<Dim> shape;

  static Fact f32(std::vector<Dim> shape) { return Fact{DatumType::F32, std::move(shape)}; }
  // Debug form used in diagnostics, e.g. "1,1,S,32,F32"; `symbol_names` overrides the names of
  // symbols by id.
  std::string debug(std::span<const std::string> symbol_names = {}) const;
};

class Tensor {
 public:
  Tensor() = default;
  // A tensor of zeros; fails when the element count does not fit in memory.
  static Result<Tensor> zeros(DatumType type, std::vector<std::int64_t> shape);
  static Result<Tensor> from_f32(std::vector<std::int64_t> shape, std::vector<float> values);
  static Result<Tensor> from_i64(std::vector<std::int64_t> shape, std::vector<std::int64_t> values);

  DatumType type() const { return type_; }
  std::span<const std::int64_t> shape() const { return shape_; }
  std::size_t element_count() const;
  std::span<float> f32();
  std::span<const float> f32() const;
  std::span<std::int64_t> i64();
  std::span<const std::int64_t> i64() const;
  std::span<std::byte> bytes() { return view_.data() ? view_ : std::span<std::byte>(storage_); }
  std::span<const std::byte> bytes() const {
    return view_.data() ? std::span<const std::byte>(view_) : std::span<const std::byte>(storage_);
  }
  // A tensor of another shape over the elements of `base`, which must outlive it. Copies of a
  // view are views of the same elements.
  static Result<Tensor> view_of(Tensor& base, std::vector<std::int64_t> shape);
  // Same elements under another shape with the same element count.
  Result<void> reshape(std::vector<std::int64_t> shape);

 private:
  DatumType type_ = DatumType::F32;
  std::vector<std::int64_t> shape_;
  std::vector<std::byte> storage_;  // aligned by the allocator for the element type
  std::span<std::byte> view_;       // the elements of another tensor, when this is a view
};

}  // namespace vornix_infer
