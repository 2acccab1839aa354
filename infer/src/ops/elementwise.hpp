#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "graph.hpp"

namespace vornix_infer {

enum class Activation : std::uint8_t { None, Relu, Sigmoid, Tanh };

std::string_view activation_name(Activation activation);
float sigmoid(float x);
// y = f(x); `x` and `y` may be the same buffer.
void apply_activation(Activation activation, std::span<const float> x, std::span<float> y);
// The activation an op applies, when it is a plain activation op.
std::optional<Activation> activation_of(const Op& op);

std::unique_ptr<Op> make_activation(Activation activation);
std::unique_ptr<Op> make_cast(DatumType to);
std::unique_ptr<Op> make_add();

}  // namespace vornix_infer

namespace vornix_infer {

// Makes `op` apply `activation` to its own output, when it can; false leaves it unchanged.
bool fuse_activation_into(Op& op, Activation activation);

}  // namespace vornix_infer
