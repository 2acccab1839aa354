#pragma once

// Model conversion, in the order a caller goes through it:
//
//   InferenceModel::load_onnx(bytes)          parse an ONNX model (IR 7+, opset 12 semantics)
//     .symbol("S")                            the model's symbolic time axis
//     .set_input_fact(i, fact)                fix element type and shape of input i
//     .select_inputs / .select_outputs        keep the named inputs and outputs, in that order
//     .analyse(tolerant)                      type and shape inference (tolerant: skip what cannot
//                                             be settled instead of failing)
//     .into_typed()                     -> TypedModel (every fact settled)
//   TypedModel::simplify()                    fold constants and shape subgraphs
//     .into_streaming(symbol, 1)        -> StreamingModel (streams one frame of `symbol` per
//                                             step; refuses anything that needs future frames)
//   StreamingModel::into_typed()        -> TypedModel (streaming form, all shapes known)
//     .add_reduce / .add_const / .add_mul     extra nodes fed by outlets
//     .select_outputs                         choose outputs by node name
//     .optimize(precision)                    fuse, pre-pack weights (f32 or 16-bit)
//     .into_plan()                      -> Plan (immutable; see plan.hpp)
//
// All of it runs at set-up time on the caller's thread; nothing here is used per step.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/infer/error.hpp"
#include "vornix/infer/plan.hpp"
#include "vornix/infer/tensor.hpp"

namespace vornix_infer {

class Plan;
class TypedModel;
class StreamingModel;
struct Graph;  // internal representation, shared by all model stages

// A node's output: the value a later node, or the model's outputs, can take.
struct Outlet {
  std::size_t node = 0;
  std::size_t slot = 0;
  friend bool operator==(Outlet, Outlet) = default;
};

enum class Reducer : std::uint8_t { Max, Sum };

class InferenceModel {
 public:
  static Result<InferenceModel> load_onnx(std::span<const std::byte> bytes);

  InferenceModel(InferenceModel&&) noexcept;
  InferenceModel& operator=(InferenceModel&&) noexcept;
  ~InferenceModel();

  // The symbol of this name (created on first use).
  Symbol symbol(std::string_view name);
  Result<void> set_input_fact(std::size_t input, Fact fact);
  Result<void> select_inputs(std::span<const std::string_view> names);
  Result<void> select_outputs(std::span<const std::string_view> names);
  Result<void> analyse(bool tolerant);
  Result<TypedModel> into_typed() &&;

 private:
  explicit InferenceModel(std::unique_ptr<Graph> graph);
  std::unique_ptr<Graph> graph_;
  std::vector<std::string> unsettled_;  // why analysis skipped a node, by node
};

class TypedModel {
 public:
  TypedModel(TypedModel&&) noexcept;
  TypedModel& operator=(TypedModel&&) noexcept;
  ~TypedModel();

  Result<void> simplify();
  Result<StreamingModel> into_streaming(Symbol symbol, std::int64_t frames) &&;

  std::size_t input_count() const;
  std::size_t output_count() const;
  Fact input_fact(std::size_t input) const;
  Fact output_fact(std::size_t output) const;
  Outlet output_outlet(std::size_t output) const;

  // A reduction over `axes`, which stay with length 1.
  Result<Outlet> add_reduce(std::string name, Reducer reducer, std::vector<std::int64_t> axes,
                            Outlet input);
  Result<Outlet> add_const(std::string name, Tensor value);
  // Element-wise product with broadcasting.
  Result<Outlet> add_mul(std::string name, Outlet left, Outlet right);
  // Makes the named nodes' first outputs the model's outputs, in this order.
  Result<void> select_outputs(std::span<const std::string_view> names);

  Result<void> optimize(WeightPrecision precision = WeightPrecision::Full);
  Result<std::shared_ptr<const Plan>> into_plan() &&;

 private:
  friend class InferenceModel;
  friend class StreamingModel;
  explicit TypedModel(std::unique_ptr<Graph> graph);
  std::unique_ptr<Graph> graph_;
};

class StreamingModel {
 public:
  StreamingModel(StreamingModel&&) noexcept;
  StreamingModel& operator=(StreamingModel&&) noexcept;
  ~StreamingModel();

  Result<TypedModel> into_typed() &&;

 private:
  friend class TypedModel;
  explicit StreamingModel(std::unique_ptr<Graph> graph);
  std::unique_ptr<Graph> graph_;
};

}  // namespace vornix_infer
