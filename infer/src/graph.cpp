/*
 * Holds the graph machinery that every conversion stage shares: node lookup and insertion,
 * per-node type and shape inference with constant folding, pruning, small shape helpers, and the
 * default frame-by-frame check that ops inherit. `add_node` appends a node and runs `analyse_node`
 * on it, removing it again if inference fails. `analyse_node` accepts only inputs from earlier
 * nodes, so the node list must stay in topological order. `prune` keeps that order while it
 * renumbers every outlet.
 */
#include "graph.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ops/common.hpp"

namespace vornix_infer {

// By default, per-stream memory starts at zero; ops with other start values override this.
void Op::init_state(std::span<float> state) const {
  std::ranges::fill(state, 0.0F);
}

Result<StreamingOutcome> Op::to_streaming(const StreamingView& view) {
  return streaming_framewise(view);
}

// The rules are that no input may carry lookback, and each output may have at most one streaming
// axis, which must be exactly `1*S+0`. Streaming must also be present on both sides or on neither.
Result<StreamingOutcome> streaming_framewise(const StreamingView& view) {
  bool streamed_in = false;
  for (std::size_t i = 0; i < view.input_axes.size(); ++i) {
    if (view.input_lookback[i] > 0)
      return fail(
          "padding in front of the streaming axis must be followed by a convolution over it");
    streamed_in = streamed_in || view.input_axes[i] >= 0;
  }
  bool streamed_out = false;
  for (const Fact& fact : view.output_facts) {
    int axes = 0;
    for (const Dim& dim : fact.shape) {
      if (!depends_on(dim, view.symbol)) continue;
      ++axes;
      // For example, `S-2` (coefficient 1, offset -2) or `2*S` fails here; only a plain `S`
      // passes.
      if (dim.coefficient() != 1 || dim.value() != 0)
        return fail("changes the length of the streaming axis, which needs frames out of order");
    }
    if (axes > 1) return fail("has more than one streaming axis");
    streamed_out = streamed_out || axes == 1;
  }
  // A streaming input with no streaming output means the op reduced or mixed over time, as a
  // global pooling would.
  if (streamed_in && !streamed_out)
    return fail("mixes frames along the streaming axis, which needs future frames");
  if (!streamed_in && streamed_out) return fail("makes a streaming axis out of no streaming input");
  return StreamingOutcome{};
}

Symbol Graph::symbol(std::string_view name) {
  return intern_symbol(name);
}

std::vector<ValueInfo> Graph::input_infos(const Node& node) const {
  std::vector<ValueInfo> infos;
  infos.reserve(node.inputs.size());
  // Absent optional inputs get an empty `ValueInfo`, so position i still matches input i for
  // `infer`.
  for (Outlet input : node.inputs) infos.push_back(input == kNoInput ? ValueInfo{} : info(input));
  return infos;
}

// This is a linear scan where the first match wins; `add_node` rejects duplicate names, so there
// is only one match.
std::optional<std::size_t> Graph::find_node(std::string_view name) const {
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].name == name) return i;
  return std::nullopt;
}

std::optional<Outlet> Graph::find_value(std::string_view name) const {
  for (std::size_t i = 0; i < nodes.size(); ++i)
    for (std::size_t slot = 0; slot < nodes[i].output_names.size(); ++slot)
      if (nodes[i].output_names[slot] == name) return Outlet{i, slot};
  return std::nullopt;
}

Result<Outlet> Graph::add_node(std::string name, std::unique_ptr<Op> op,
                               std::vector<Outlet> node_inputs) {
  for (Outlet input : node_inputs) {
    // Inputs are checked against existing nodes before the new node is appended, so a new node can
    // only read earlier nodes.
    if (input.node >= nodes.size() || input.slot >= nodes[input.node].outputs.size())
      return fail(
          fmt::format("node {}: input outlet {}/{} does not exist", name, input.node, input.slot));
  }
  if (find_node(name)) return fail(fmt::format("a node named {} already exists", name));
  Node node;
  node.name = std::move(name);
  node.op = std::move(op);
  node.inputs = std::move(node_inputs);
  // The first output takes the node's own name, so `find_value(name)` returns slot 0.
  node.output_names.push_back(node.name);
  nodes.push_back(std::move(node));
  // If inference fails, `pop_back` leaves the graph exactly as it was before the call.
  auto analysed = analyse_node(*this, nodes.size() - 1, true);
  if (!analysed) {
    nodes.pop_back();
    return std::unexpected(analysed.error());
  }
  return Outlet{nodes.size() - 1, 0};
}

// Output buffers are allocated as zeros from the output facts, so every output shape must be
// concrete. `compute` gets an empty state span, so folding covers only ops that need no per-stream
// memory.
Result<std::vector<std::shared_ptr<const Tensor>>> evaluate(
    const Op& op, std::span<const std::shared_ptr<const Tensor>> inputs,
    std::span<const Fact> output_facts) {
  std::vector<Tensor> outputs;
  for (const Fact& fact : output_facts) {
    auto shape = concrete(fact.shape);
    if (!shape) return fail("output shape is not known");
    auto tensor = Tensor::zeros(fact.type, *shape);
    if (!tensor) return std::unexpected(tensor.error());
    outputs.push_back(std::move(*tensor));
  }
  std::vector<const Tensor*> in;
  for (const auto& input : inputs) in.push_back(input.get());
  std::vector<Tensor*> out;
  for (Tensor& tensor : outputs) out.push_back(&tensor);
  op.compute(in, out, {});
  std::vector<std::shared_ptr<const Tensor>> values;
  for (Tensor& tensor : outputs)
    values.push_back(std::make_shared<const Tensor>(std::move(tensor)));
  return values;
}

Result<void> analyse_node(Graph& graph, std::size_t index, bool fold) {
  Node& node = graph.nodes[index];
  auto context = [&](const Error& error) {
    return fail(fmt::format("node {} ({}): {}", node.name, node.op->type(), error.message));
  };
  for (Outlet input : node.inputs) {
    if (input == kNoInput) continue;
    // The `input.node >= index` test enforces topological order and also catches out-of-range
    // indices.
    if (input.node >= index || input.slot >= graph.nodes[input.node].outputs.size())
      return context(Error{"input comes from a missing output"});
  }
  std::vector<ValueInfo> inputs = graph.input_infos(node);
  // Operators index shapes with fixed-size arrays: no value of a higher rank reaches them.
  for (const ValueInfo& input : inputs) {
    if (!input.fact) continue;
    if (auto ok = check_rank(*input.fact); !ok) return context(ok.error());
  }
  auto facts = node.op->infer(inputs);
  if (!facts) return context(facts.error());
  for (const Fact& fact : *facts) {
    if (auto ok = check_rank(fact); !ok) return context(ok.error());
  }
  if (node.output_names.size() > facts->size())
    return context(Error{fmt::format("declares {} outputs, the operator makes {}",
                                     node.output_names.size(), facts->size())});
  node.outputs.resize(facts->size());
  node.output_names.resize(std::max(node.output_names.size(), facts->size()));
  for (std::size_t i = 0; i < facts->size(); ++i) {
    // Each output is reset, so a second analysis keeps no stale constant or dims from an earlier
    // pass.
    node.outputs[i] = ValueInfo{};
    node.outputs[i].fact = (*facts)[i];
  }
  // A constant node's value is its first output. It returns early, skipping dims and folding.
  if (auto value = node.op->constant()) {
    node.outputs[0].konst = std::move(value);
    return {};
  }
  if (!node.outputs.empty()) {
    // Shape arithmetic is kept as symbolic dims. When every dim is known, for example [1,32], the
    // dims also become an i64 constant shaped like output 0, so later nodes can fold on them.
    if (auto dims = node.op->infer_dims(inputs)) {
      if (auto known = concrete(*dims)) {
        std::vector<std::int64_t> shape;
        for (const Dim& d : node.outputs[0].fact->shape) shape.push_back(d.value());
        auto value = Tensor::from_i64(shape, *known);
        if (!value) return context(value.error());
        node.outputs[0].konst = std::make_shared<const Tensor>(std::move(*value));
      }
      node.outputs[0].dims = std::move(*dims);
    }
  }
  // Folding needs a foldable op and at least one input, and it skips outputs that are already
  // constant.
  if (!fold || !node.op->foldable() || node.inputs.empty() || node.outputs[0].konst) return {};
  std::vector<std::shared_ptr<const Tensor>> values;
  for (const ValueInfo& input : inputs) {
    // A single unknown input ends folding quietly; the node stays computed at run time.
    if (!input.konst) return {};
    values.push_back(input.konst);
  }
  for (const ValueInfo& output : node.outputs)
    if (!concrete(output.fact->shape)) return {};
  auto results = evaluate(*node.op, values, *facts);
  if (!results) return context(results.error());
  for (std::size_t i = 0; i < results->size(); ++i) node.outputs[i].konst = (*results)[i];
  return {};
}

// A depth-first walk starts from both graph outputs and graph inputs, so inputs survive even when
// no output uses them.
void prune(Graph& graph) {
  std::vector<bool> keep(graph.nodes.size(), false);
  std::vector<std::size_t> stack;
  for (Outlet outlet : graph.outputs) stack.push_back(outlet.node);
  for (Outlet outlet : graph.inputs) stack.push_back(outlet.node);
  while (!stack.empty()) {
    std::size_t index = stack.back();
    stack.pop_back();
    if (keep[index]) continue;
    keep[index] = true;
    for (Outlet input : graph.nodes[index].inputs)
      if (input != kNoInput) stack.push_back(input.node);
  }
  // Kept nodes are renumbered in their old order, so topological order holds. Dropped entries stay
  // 0, but no kept outlet refers to them.
  std::vector<std::size_t> renumber(graph.nodes.size(), 0);
  std::vector<Node> kept;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    if (!keep[i]) continue;
    renumber[i] = kept.size();
    kept.push_back(std::move(graph.nodes[i]));
  }
  auto remap = [&](Outlet& outlet) {
    if (outlet != kNoInput) outlet.node = renumber[outlet.node];
  };
  for (Node& node : kept)
    for (Outlet& input : node.inputs) remap(input);
  for (Outlet& outlet : graph.inputs) remap(outlet);
  for (Outlet& outlet : graph.outputs) remap(outlet);
  graph.nodes = std::move(kept);
}

// This returns nullopt as soon as any dimension is symbolic.
std::optional<std::vector<std::int64_t>> concrete(std::span<const Dim> shape) {
  std::vector<std::int64_t> values;
  values.reserve(shape.size());
  for (const Dim& dim : shape) {
    if (!dim.is_known()) return std::nullopt;
    values.push_back(dim.value());
  }
  return values;
}

std::vector<Dim> to_dims(std::span<const std::int64_t> shape) {
  return std::vector<Dim>(shape.begin(), shape.end());
}

std::size_t element_count(std::span<const std::int64_t> shape) {
  std::size_t count = 1;
  // An empty shape (a scalar) gives a count of 1.
  for (std::int64_t dim : shape) count *= static_cast<std::size_t>(dim);
  return count;
}

Result<std::size_t> normalise_axis(std::int64_t axis, std::size_t rank) {
  auto r = static_cast<std::int64_t>(rank);
  // For example, axis -1 with rank 3 becomes 2, while axis 3 or -4 with rank 3 fails.
  if (axis < -r || axis >= r)
    return fail(fmt::format("axis {} out of range for rank {}", axis, rank));
  return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

// For example, `2*S+1` with S=10 becomes the known length 21; dims over other symbols are returned
// unchanged.
Dim substitute(const Dim& dim, Symbol symbol, std::int64_t value) {
  if (dim.is_known() || dim.symbol() != symbol) return dim;
  return Dim(dim.coefficient() * value + dim.value());
}

bool depends_on(const Dim& dim, Symbol symbol) {
  return !dim.is_known() && dim.symbol() == symbol;
}

}  // namespace vornix_infer
