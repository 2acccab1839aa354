// Simplification: constant nodes replace what was folded, ops keep the constant parameters they
// absorbed, and nothing that no output needs survives.

#include "ops/ops.hpp"
#include "passes.hpp"

namespace vornix_infer {

Result<void> simplify_graph(Graph& graph) {
  for (Node& node : graph.nodes) {
    bool all_known = node.outputs.size() == 1 && node.outputs[0].konst != nullptr;
    if (all_known && !node.op->constant()) {
      node.op = make_const(node.outputs[0].konst);
      node.inputs.clear();
      continue;
    }
    node.inputs.resize(std::min(node.inputs.size(), node.op->data_input_count(node.inputs.size())));
  }
  prune(graph);
  return {};
}

}  // namespace vornix_infer
