// The streaming form: every value that carries the streaming symbol advances one frame per step.
// Ops that mix frames either turn into forms with per-stream memory or are refused here.

#include <fmt/format.h>

#include "passes.hpp"

namespace vornix_infer {

namespace {

Result<int> streaming_axis(const Fact& fact, Symbol symbol) {
  int axis = -1;
  for (std::size_t d = 0; d < fact.shape.size(); ++d) {
    if (!depends_on(fact.shape[d], symbol)) continue;
    if (axis >= 0) return fail("more than one streaming axis");
    axis = static_cast<int>(d);
  }
  return axis;
}

}  // namespace

Result<void> make_streaming(Graph& graph, Symbol symbol, std::int64_t frames) {
  if (frames != 1)
    return fail(fmt::format("streaming {} frames per step is not supported (only 1)", frames));
  // Ops must hold their constant parameters themselves: the streaming form edits them (a pad
  // hands its front padding to a convolution) and must not find them read back from inputs.
  if (auto ok = simplify_graph(graph); !ok) return ok;
  std::vector<std::vector<std::int64_t>> lookback(graph.nodes.size());
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    Node& node = graph.nodes[i];
    lookback[i].assign(node.outputs.size(), 0);
    auto context = [&](const Error& error) {
      return fail(fmt::format("node {} ({}): {}", node.name, node.op->type(), error.message));
    };
    std::vector<Fact> input_facts;
    std::vector<int> input_axes;
    std::vector<std::int64_t> input_lookback;
    for (Outlet input : node.inputs) {
      if (input == kNoInput) {
        input_facts.emplace_back();
        input_axes.push_back(-1);
        input_lookback.push_back(0);
        continue;
      }
      const Fact& fact = *graph.info(input).fact;
      auto axis = streaming_axis(fact, symbol);
      if (!axis) return context(axis.error());
      input_facts.push_back(fact);
      input_axes.push_back(*axis);
      input_lookback.push_back(lookback[input.node][input.slot]);
    }
    std::vector<Fact> output_facts;
    for (const ValueInfo& output : node.outputs) output_facts.push_back(*output.fact);
    if (node.inputs.empty()) {
      // Sources stream when they carry the symbol; constants must not.
      for (const Fact& fact : output_facts) {
        auto axis = streaming_axis(fact, symbol);
        if (!axis) return context(axis.error());
      }
      continue;
    }
    StreamingView view{symbol, input_facts, input_axes, input_lookback, output_facts};
    auto outcome = node.op->to_streaming(view);
    if (!outcome) return context(outcome.error());
    if (!lookback[i].empty()) lookback[i][0] = outcome->lookback;
  }
  for (Outlet output : graph.outputs)
    if (lookback[output.node][output.slot] > 0)
      return fail(fmt::format("output {} is padded in front of the streaming axis",
                              graph.nodes[output.node].name));
  for (Node& node : graph.nodes) node.op->substitute(symbol, frames);
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    if (auto ok = analyse_node(graph, i, false); !ok) return ok;
  }
  return {};
}

}  // namespace vornix_infer
