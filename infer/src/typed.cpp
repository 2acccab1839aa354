// Checks that lead from the analysed model to the typed model.

#include <fmt/format.h>

#include <algorithm>

#include "ops/ops.hpp"
#include "passes.hpp"

namespace vornix_infer {

// Walks the nodes in index order and returns the first problem found. For each node, a non-empty
// message stored in unsettled at the same index is returned before any other check. After that
// come outputs without a fact, and then a source node that is not among the graph inputs.
Result<void> check_typed(const Graph& graph, std::span<const std::string> unsettled) {
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const Node& node = graph.nodes[i];
    if (i < unsettled.size() && !unsettled[i].empty()) return fail(unsettled[i]);
    // A node with no outputs counts as settled only if it also declares no output names. For
    // example, outputs empty and output_names {"y"} fails; a node with outputs is settled only
    // when every output carries a fact.
    bool settled = !node.outputs.empty() || node.output_names.empty();
    for (const ValueInfo& output : node.outputs) settled = settled && output.fact.has_value();
    if (!settled)
      return fail(fmt::format("node {} ({}): facts are not settled", node.name, node.op->type()));
    if (dynamic_cast<const SourceOp*>(node.op.get()) &&
        std::ranges::find(graph.inputs, Outlet{i, 0}) == graph.inputs.end())
      return fail(fmt::format("input {} is needed but not selected", node.name));
  }
  return {};
}

}  // namespace vornix_infer
