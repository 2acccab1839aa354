/*
 * Implements the shared shape helpers that operators call while inferring facts. They check a rank
 * against kMaxRank, do affine arithmetic on lengths that may be symbolic, and broadcast two shapes
 * numpy-style. They also pull constant integer inputs out of a ValueInfo, either as Dim lists or
 * as plain int64 lists. Every function here is stateless and works only on its arguments.
 */
#include "ops/common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vornix_infer {

Result<void> check_rank(const Fact& fact) {
  if (fact.shape.size() > kMaxRank)
    return fail(fmt::format("rank {} is above the supported {}", fact.shape.size(), kMaxRank));
  return {};
}

// The code treats a symbolic Dim as coefficient * symbol + value(), so only the constant term
// moves. For example, 2*S+3 with delta 4 becomes 2*S+7.
Dim add(const Dim& dim, std::int64_t delta) {
  if (dim.is_known()) return Dim(dim.value() + delta);
  return Dim::affine(dim.symbol(), dim.coefficient(), dim.value() + delta);
}

// The symbolic path scales both the coefficient and the constant term by factor and then adds
// delta. For example, (S+1) with factor 2 and delta -1 becomes 2*S+1.
Result<Dim> scale(const Dim& dim, std::int64_t factor, std::int64_t delta) {
  if (dim.is_known()) return Dim(dim.value() * factor + delta);
  return Dim::affine(dim.symbol(), dim.coefficient() * factor, dim.value() * factor + delta);
}

// The shapes are aligned from the right, and a shorter shape is padded in front with length-1
// axes. For example, a=[3,1] and b=[4] give rank 2: axis 0 pairs 3 with the padding 1 and gives 3,
// and axis 1 pairs 1 with 4 and gives 4, so the result is [3,4]. Symbolic lengths match only when
// they compare equal, so two different symbols fail.
Result<std::vector<Dim>> broadcast(std::span<const Dim> a, std::span<const Dim> b) {
  std::size_t rank = std::max(a.size(), b.size());
  std::vector<Dim> out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const Dim one(1);
    const Dim& x = i + a.size() >= rank ? a[i + a.size() - rank] : one;
    const Dim& y = i + b.size() >= rank ? b[i + b.size() - rank] : one;
    // Equal lengths and a 1 on the right keep x. A 1 on the left takes y, so [1] against [1] stays
    // 1.
    if (x == y || y == one) {
      out[i] = x;
    } else if (x == one) {
      out[i] = y;
    } else {
      return fail(fmt::format("shapes do not broadcast at axis {}", i));
    }
  }
  return out;
}

// Dims already derived for the value take priority over a constant. Only I64 constants are turned
// into Dims here, unlike ints_value, which also reads I32.
std::optional<std::vector<Dim>> dims_value(const ValueInfo& info) {
  if (info.dims) return info.dims;
  if (info.konst && info.konst->type() == DatumType::I64 && info.konst->shape().size() <= 1) {
    auto values = info.konst->i64();
    return std::vector<Dim>(values.begin(), values.end());
  }
  return std::nullopt;
}

// Accepts constants of any rank and flattens them to one list. Types other than I64 and I32 give
// nullopt.
std::optional<std::vector<std::int64_t>> ints_value(const ValueInfo& info) {
  if (!info.konst) return std::nullopt;
  if (info.konst->type() == DatumType::I64) {
    auto values = info.konst->i64();
    return std::vector<std::int64_t>(values.begin(), values.end());
  }
  if (info.konst->type() == DatumType::I32) {
    // The I32 elements are copied out of the raw bytes, 4 at a time, to avoid unaligned reads, and
    // each one is widened to int64.
    std::vector<std::int64_t> values(info.konst->element_count());
    auto bytes = info.konst->bytes();
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::int32_t v = 0;
      std::memcpy(&v, bytes.data() + i * 4, 4);
      values[i] = v;
    }
    return values;
  }
  return std::nullopt;
}

const Fact* fact_of(std::span<const ValueInfo> inputs, std::size_t i) {
  // Gives null both when the index is past the inputs and when the input exists but has no fact,
  // as with an absent optional input.
  if (i >= inputs.size() || !inputs[i].fact) return nullptr;
  return &*inputs[i].fact;
}

std::vector<std::int64_t> shape_of(const Tensor& tensor) {
  return {tensor.shape().begin(), tensor.shape().end()};
}

}  // namespace vornix_infer
