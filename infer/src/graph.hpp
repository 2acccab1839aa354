#pragma once

// The engine's model representation, shared by every stage of the conversion. A graph is a list
// of nodes in topological order; each node holds an operator and the facts of its outputs.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/infer/error.hpp"
#include "vornix/infer/model.hpp"
#include "vornix/infer/plan.hpp"
#include "vornix/infer/tensor.hpp"

namespace vornix_infer {

// An optional input that the model leaves out.
inline constexpr Outlet kNoInput{std::numeric_limits<std::size_t>::max(), 0};

// What the conversion knows about one value.
struct ValueInfo {
  std::optional<Fact> fact;
  std::shared_ptr<const Tensor> konst;   // the value itself, when known at conversion time
  std::optional<std::vector<Dim>> dims;  // an integer vector of lengths that may be symbolic
};

// What the streaming conversion knows about a node's inputs and outputs.
struct StreamingView {
  Symbol symbol;
  std::span<const Fact> input_facts;             // symbolic facts before streaming
  std::span<const int> input_axes;               // streaming axis of each input, -1 when none
  std::span<const std::int64_t> input_lookback;  // past frames the input expects to be prepended
  std::span<const Fact> output_facts;
};

struct StreamingOutcome {
  std::int64_t lookback = 0;  // frames of front padding that the consumer must turn into memory
};

class Op {
 public:
  virtual ~Op() = default;
  virtual std::string_view type() const = 0;

  // Output facts from what is known of the inputs. May record parameters read from constant
  // inputs; called again after the streaming conversion with concrete facts.
  virtual Result<std::vector<Fact>> infer(std::span<const ValueInfo> inputs) = 0;
  // Integer outputs computed from symbolic lengths (shape arithmetic), when the op can.
  virtual std::optional<std::vector<Dim>> infer_dims(std::span<const ValueInfo>) const {
    return std::nullopt;
  }
  // How many leading inputs stay data inputs once constants have been absorbed by `infer`.
  virtual std::size_t data_input_count(std::size_t given) const { return given; }
  // Whether outputs may be computed at conversion time when every input is known.
  virtual bool foldable() const { return true; }
  // The value of a constant node.
  virtual std::shared_ptr<const Tensor> constant() const { return nullptr; }

  // Computes the outputs, already shaped, from the inputs. Must not allocate.
  virtual void compute(std::span<const Tensor* const> inputs, std::span<Tensor* const> outputs,
                       std::span<float> state) const = 0;
  // Floats of per-stream memory and their start values.
  virtual std::size_t state_size() const { return 0; }
  virtual void init_state(std::span<float> state) const;

  // Streaming conversion: check that the op works frame by frame (or turn it into a form that
  // keeps memory) and report the lookback of its first output.
  virtual Result<StreamingOutcome> to_streaming(const StreamingView& view);
  // Replaces a symbol by a length in every parameter the op keeps.
  virtual void substitute(Symbol, std::int64_t) {}
  // Whether the output holds the first input's elements in the same order (only the shape
  // differs), so that the plan can let it share the input's buffer.
  virtual bool is_view() const { return false; }
  // Whether the op, as it stands, passes its first input through unchanged (same shape).
  virtual bool is_noop() const { return false; }
  // Tuning once every shape is concrete: picks kernels and packs weights in `precision`. Changes
  // what `state_size` reports, so it runs before any plan is built.
  virtual Result<void> prepare(std::span<const ValueInfo>, WeightPrecision) { return {}; }
  // Bytes of constant weights that one step reads (the packed form once prepared).
  virtual std::size_t weight_bytes() const { return 0; }
};

// A node's generic check for frame-by-frame operation; ops call it from `to_streaming`.
Result<StreamingOutcome> streaming_framewise(const StreamingView& view);

struct Node {
  std::string name;
  std::unique_ptr<Op> op;
  std::vector<Outlet> inputs;
  std::vector<ValueInfo> outputs;
  std::vector<std::string> output_names;
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<Outlet> inputs;
  std::vector<Outlet> outputs;

  Symbol symbol(std::string_view name);
  const ValueInfo& info(Outlet outlet) const { return nodes[outlet.node].outputs[outlet.slot]; }
  ValueInfo& info(Outlet outlet) { return nodes[outlet.node].outputs[outlet.slot]; }
  std::vector<ValueInfo> input_infos(const Node& node) const;
  std::string describe(const Fact& fact) const { return fact.debug(); }
  std::optional<std::size_t> find_node(std::string_view name) const;
  std::optional<Outlet> find_value(std::string_view name) const;
  // Appends a node after inferring its facts.
  Result<Outlet> add_node(std::string name, std::unique_ptr<Op> op, std::vector<Outlet> inputs);
};

// Runs an op's inference for one node, folding it into constants when possible.
Result<void> analyse_node(Graph& graph, std::size_t index, bool fold);
// Drops nodes that no output needs (model inputs stay) and renumbers the rest.
void prune(Graph& graph);
// Computes a foldable op on known inputs.
Result<std::vector<std::shared_ptr<const Tensor>>> evaluate(
    const Op& op, std::span<const std::shared_ptr<const Tensor>> inputs,
    std::span<const Fact> output_facts);

// Shapes.
std::optional<std::vector<std::int64_t>> concrete(std::span<const Dim> shape);
std::vector<Dim> to_dims(std::span<const std::int64_t> shape);
std::size_t element_count(std::span<const std::int64_t> shape);
// A normalised axis in [0, rank), or an error for an axis out of range.
Result<std::size_t> normalise_axis(std::int64_t axis, std::size_t rank);
// Replaces `symbol` by `value` in a dimension.
Dim substitute(const Dim& dim, Symbol symbol, std::int64_t value);
bool depends_on(const Dim& dim, Symbol symbol);

}  // namespace vornix_infer
