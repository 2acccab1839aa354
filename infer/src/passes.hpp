#pragma once

// The conversion passes, one per file, each working on the shared graph.

#include <memory>
#include <span>

#include "graph.hpp"

namespace vornix_infer {

// load.cpp: an ONNX model's graph; nothing is inferred yet.
Result<std::unique_ptr<Graph>> load_onnx_graph(std::span<const std::byte> bytes);
// analyse.cpp: facts of every node that the outputs need; tolerant analysis skips what cannot be
// settled and keeps the reason for later.
Result<void> analyse_graph(Graph& graph, bool tolerant, std::vector<std::string>& unsettled);
// typed.cpp: every fact settled, every source a model input.
Result<void> check_typed(const Graph& graph, std::span<const std::string> unsettled);
// simplify.cpp: constants folded, constant parameters absorbed, unused nodes dropped.
Result<void> simplify_graph(Graph& graph);
// streaming.cpp: the streaming form over `symbol`, one frame per step.
Result<void> make_streaming(Graph& graph, Symbol symbol, std::int64_t frames);
// optimise.cpp: fusions and weight packing on a graph whose shapes are concrete.
Result<void> optimise_graph(Graph& graph, WeightPrecision precision);

}  // namespace vornix_infer
