// Type and shape analysis, folding what is known at conversion time.

#include "passes.hpp"

namespace vornix_infer {

Result<void> analyse_graph(Graph& graph, bool tolerant, std::vector<std::string>& unsettled) {
  prune(graph);
  unsettled.assign(graph.nodes.size(), std::string{});
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    auto analysed = analyse_node(graph, i, true);
    if (analysed) continue;
    if (!tolerant) return analysed;
    unsettled[i] = analysed.error().message;
    for (ValueInfo& output : graph.nodes[i].outputs) output = ValueInfo{};
  }
  return {};
}

}  // namespace vornix_infer
