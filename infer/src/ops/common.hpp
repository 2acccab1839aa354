#pragma once

// Helpers shared by the operators: index arithmetic on row-major tensors and symbolic lengths.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph.hpp"

namespace vornix_infer {

// Ranks above this are refused when facts are inferred, so that run-time loops can index with
// fixed-size arrays instead of allocating.
inline constexpr std::size_t kMaxRank = 8;

using Index = std::array<std::size_t, kMaxRank>;

inline Index strides_of(std::span<const std::int64_t> shape) {
  Index strides{};
  std::size_t stride = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= static_cast<std::size_t>(shape[i]);
  }
  return strides;
}

// Advances a multi-index over `shape` in row-major order; false after the last one.
inline bool next_index(Index& index, std::span<const std::int64_t> shape) {
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (++index[i] < static_cast<std::size_t>(shape[i])) return true;
    index[i] = 0;
  }
  return false;
}

inline std::int64_t product(std::span<const std::int64_t> shape, std::size_t from, std::size_t to) {
  std::int64_t p = 1;
  for (std::size_t i = from; i < to; ++i) p *= shape[i];
  return p;
}

Result<void> check_rank(const Fact& fact);
// `dim + delta`, symbolic or not.
Dim add(const Dim& dim, std::int64_t delta);
// `dim * factor + delta`; fails when a symbolic dimension would need a fractional coefficient.
Result<Dim> scale(const Dim& dim, std::int64_t factor, std::int64_t delta);
// Numpy broadcasting of two shapes.
Result<std::vector<Dim>> broadcast(std::span<const Dim> a, std::span<const Dim> b);
// The integer values of a known 0-D or 1-D input, as lengths that may be symbolic.
std::optional<std::vector<Dim>> dims_value(const ValueInfo& info);
std::optional<std::vector<std::int64_t>> ints_value(const ValueInfo& info);
const Fact* fact_of(std::span<const ValueInfo> inputs, std::size_t i);
std::vector<std::int64_t> shape_of(const Tensor& tensor);

}  // namespace vornix_infer
