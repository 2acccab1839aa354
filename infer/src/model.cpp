// The model stages of the public API, each a thin layer over the graph passes.

#include "vornix/infer/model.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "graph.hpp"
#include "ops/ops.hpp"
#include "passes.hpp"
#include "plan_impl.hpp"

namespace vornix_infer {

// Takes ownership of the graph. Each stage type keeps its graph in a unique pointer and hands it
// on by moving it, so a stage must not be used again after one of its into_ conversions has
// succeeded.
InferenceModel::InferenceModel(std::unique_ptr<Graph> graph) : graph_(std::move(graph)) {}
InferenceModel::InferenceModel(InferenceModel&&) noexcept = default;
InferenceModel& InferenceModel::operator=(InferenceModel&&) noexcept = default;
InferenceModel::~InferenceModel() = default;

// Parses the bytes into a graph through load_onnx_graph and forwards any error unchanged.
Result<InferenceModel> InferenceModel::load_onnx(std::span<const std::byte> bytes) {
  auto graph = load_onnx_graph(bytes);
  if (!graph) return std::unexpected(graph.error());
  return InferenceModel(std::move(*graph));
}

Symbol InferenceModel::symbol(std::string_view name) {
  return graph_->symbol(name);
}

// The input is an index into the graph's current input list. With two inputs, index 2 fails with
// "input 2 does not exist (the model has 2)". The fact is stored only after every check has
// passed.
Result<void> InferenceModel::set_input_fact(std::size_t input, Fact fact) {
  if (input >= graph_->inputs.size())
    return fail(
        fmt::format("input {} does not exist (the model has {})", input, graph_->inputs.size()));
  // Only known lengths are checked, so symbolic dimensions pass through unchanged.
  for (const Dim& dim : fact.shape) {
    if (dim.is_known() && dim.value() < 0) return fail("a fact cannot have a negative length");
  }
  Node& node = graph_->nodes[graph_->inputs[input].node];
  // dynamic_cast yields null when the input node's operator is not a SourceOp, and the call then
  // fails.
  auto* source = dynamic_cast<SourceOp*>(node.op.get());
  if (!source) return fail(fmt::format("input {} is not a model input", input));
  source->set_fact(std::move(fact));
  return {};
}

// The new list follows the order of the names, and a repeated name gives a repeated entry. The
// inputs are replaced only after every name is found, so one bad name leaves them unchanged. The
// search runs over the current inputs only, so an input dropped by an earlier selection cannot be
// chosen again.
Result<void> InferenceModel::select_inputs(std::span<const std::string_view> names) {
  std::vector<Outlet> selected;
  for (std::string_view name : names) {
    auto found = std::ranges::find_if(
        graph_->inputs, [&](Outlet outlet) { return graph_->nodes[outlet.node].name == name; });
    if (found == graph_->inputs.end()) return fail(fmt::format("no input named {}", name));
    selected.push_back(*found);
  }
  graph_->inputs = std::move(selected);
  return {};
}

// Works like select_inputs, but each name is looked up among all values in the graph through
// find_value, not just among the current outputs.
Result<void> InferenceModel::select_outputs(std::span<const std::string_view> names) {
  std::vector<Outlet> selected;
  for (std::string_view name : names) {
    auto found = graph_->find_value(name);
    if (!found) return fail(fmt::format("no value named {}", name));
    selected.push_back(*found);
  }
  graph_->outputs = std::move(selected);
  return {};
}

// unsettled_ is state shared with into_typed, which passes it to analyse_graph again and then to
// check_typed.
Result<void> InferenceModel::analyse(bool tolerant) {
  return analyse_graph(*graph_, tolerant, unsettled_);
}

Result<TypedModel> InferenceModel::into_typed() && {
  // Again, in case inputs or outputs changed since the caller's analysis.
  if (auto ok = analyse_graph(*graph_, true, unsettled_); !ok) return std::unexpected(ok.error());
  if (auto ok = check_typed(*graph_, unsettled_); !ok) return std::unexpected(ok.error());
  // The graph moves out only on success. On any failure above it stays in this model.
  return TypedModel(std::move(graph_));
}

TypedModel::TypedModel(std::unique_ptr<Graph> graph) : graph_(std::move(graph)) {}
TypedModel::TypedModel(TypedModel&&) noexcept = default;
TypedModel& TypedModel::operator=(TypedModel&&) noexcept = default;
TypedModel::~TypedModel() = default;

Result<void> TypedModel::simplify() {
  return simplify_graph(*graph_);
}

Result<StreamingModel> TypedModel::into_streaming(Symbol symbol, std::int64_t frames) && {
  if (auto ok = make_streaming(*graph_, symbol, frames); !ok) return std::unexpected(ok.error());
  // The graph moves only after make_streaming succeeds.
  return StreamingModel(std::move(graph_));
}

std::size_t TypedModel::input_count() const {
  return graph_->inputs.size();
}
std::size_t TypedModel::output_count() const {
  return graph_->outputs.size();
}
Fact TypedModel::input_fact(std::size_t input) const {
  // Index checks come from at(), which throws std::out_of_range. The stored fact is dereferenced
  // without a check, so the outlet must already have one.
  return *graph_->info(graph_->inputs.at(input)).fact;
}
Fact TypedModel::output_fact(std::size_t output) const {
  return *graph_->info(graph_->outputs.at(output)).fact;
}
Outlet TypedModel::output_outlet(std::size_t output) const {
  return graph_->outputs.at(output);
}

Result<Outlet> TypedModel::add_reduce(std::string name, Reducer reducer,
                                      std::vector<std::int64_t> axes, Outlet input) {
  return graph_->add_node(std::move(name), make_reduce(reducer, std::move(axes), true), {input});
}

Result<Outlet> TypedModel::add_const(std::string name, Tensor value) {
  return graph_->add_node(std::move(name),
                          make_const(std::make_shared<const Tensor>(std::move(value))), {});
}

Result<Outlet> TypedModel::add_mul(std::string name, Outlet left, Outlet right) {
  return graph_->add_node(std::move(name), make_mul(), {left, right});
}

// A name is first tried as a node: a node with at least one output contributes its output 0. A
// node without outputs, or a name that matches no node, falls back to find_value. The error names
// only nodes, although both lookups have failed.
Result<void> TypedModel::select_outputs(std::span<const std::string_view> names) {
  std::vector<Outlet> selected;
  for (std::string_view name : names) {
    auto node = graph_->find_node(name);
    if (node && !graph_->nodes[*node].outputs.empty()) {
      selected.push_back(Outlet{*node, 0});
      continue;
    }
    auto value = graph_->find_value(name);
    if (!value) return fail(fmt::format("no node named {}", name));
    selected.push_back(*value);
  }
  graph_->outputs = std::move(selected);
  return {};
}

Result<void> TypedModel::optimize(WeightPrecision precision) {
  return optimise_graph(*graph_, precision);
}

Result<std::shared_ptr<const Plan>> TypedModel::into_plan() && {
  auto plan = Plan::build(std::move(graph_));
  if (!plan) return std::unexpected(plan.error());
  // The built plan is wrapped in a shared pointer to const, so callers can share it but cannot
  // change it.
  return std::shared_ptr<const Plan>(std::move(*plan));
}

StreamingModel::StreamingModel(std::unique_ptr<Graph> graph) : graph_(std::move(graph)) {}
StreamingModel::StreamingModel(StreamingModel&&) noexcept = default;
StreamingModel& StreamingModel::operator=(StreamingModel&&) noexcept = default;
StreamingModel::~StreamingModel() = default;

// Performs no checks and always succeeds, handing the graph straight back as a typed model.
Result<TypedModel> StreamingModel::into_typed() && {
  return TypedModel(std::move(graph_));
}

}  // namespace vornix_infer
