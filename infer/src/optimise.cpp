// Optimisation of a graph whose shapes are all concrete: activations fused into the producing
// op, then each op prepares itself (packing weights) for the shapes it will see.

#include <fmt/format.h>

#include <algorithm>

#include "ops/elementwise.hpp"
#include "passes.hpp"

namespace vornix_infer {

namespace {

std::size_t consumers(const Graph& graph, Outlet outlet) {
  std::size_t count = 0;
  for (const Node& node : graph.nodes) count += std::ranges::count(node.inputs, outlet);
  count += std::ranges::count(graph.outputs, outlet);
  return count;
}

void replace_uses(Graph& graph, Outlet from, Outlet to) {
  for (Node& node : graph.nodes) std::ranges::replace(node.inputs, from, to);
  std::ranges::replace(graph.outputs, from, to);
}

void fuse_activations(Graph& graph) {
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    Node& node = graph.nodes[i];
    auto activation = activation_of(*node.op);
    if (!activation || node.inputs.size() != 1) continue;
    Outlet source = node.inputs[0];
    if (consumers(graph, source) != 1) continue;
    if (!fuse_activation_into(*graph.nodes[source.node].op, *activation)) continue;
    replace_uses(graph, Outlet{i, 0}, source);
    // Keep the activation node's name on the value so outputs chosen by name still find it.
    graph.nodes[source.node].output_names[source.slot] = node.output_names[0];
  }
}

// Ops left with nothing to do (a pad whose padding went into a convolution's memory).
void bypass_noops(Graph& graph) {
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    Node& node = graph.nodes[i];
    if (!node.op->is_noop() || node.inputs.empty() || node.outputs.size() != 1) continue;
    Outlet source = node.inputs[0];
    if (graph.info(source).fact->shape != node.outputs[0].fact->shape) continue;
    // A model output keeps its own buffer: the caller reads outputs by position, not by name.
    if (std::ranges::count(graph.outputs, Outlet{i, 0}) > 0) continue;
    replace_uses(graph, Outlet{i, 0}, source);
  }
}

}  // namespace

Result<void> optimise_graph(Graph& graph, WeightPrecision precision) {
  for (const Node& node : graph.nodes)
    for (const ValueInfo& output : node.outputs)
      if (!output.fact || !concrete(output.fact->shape))
        return fail("optimisation needs concrete shapes; convert to the streaming form first");
  bypass_noops(graph);
  fuse_activations(graph);
  prune(graph);
  for (Node& node : graph.nodes) {
    if (auto ok = node.op->prepare(graph.input_infos(node), precision); !ok)
      return fail(fmt::format("node {} ({}): {}", node.name, node.op->type(), ok.error().message));
  }
  return {};
}

}  // namespace vornix_infer
