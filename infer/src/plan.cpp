// The run plan (immutable, shared) and the per-stream state that owns every buffer a step uses.

#include <fmt/format.h>

#include <map>

#include "ops/ops.hpp"
#include "plan_impl.hpp"

namespace vornix_infer {

// Turns a graph with concrete shapes into flat values and steps. Each node output becomes one
// value, numbered in node order. Sources and constants get values but no step, and a view op over
// a non-constant input gets no step either, reusing its input's buffer. Every other node records
// its value indices and a slice of the shared per-stream float memory. Fails on a non-concrete
// shape, a leftover optional input, or a model input or output that is not f32.
Result<std::unique_ptr<Plan>> Plan::build(std::unique_ptr<Graph> graph) {
  prune(*graph);
  auto plan = std::make_unique<Plan>();
  // Holds only values of nodes already visited, so every input must come from an earlier node or
  // at() throws.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> value_of;
  for (std::size_t i = 0; i < graph->nodes.size(); ++i) {
    const Node& node = graph->nodes[i];
    for (std::size_t slot = 0; slot < node.outputs.size(); ++slot) {
      const ValueInfo& info = node.outputs[slot];
      if (!info.fact || !concrete(info.fact->shape))
        return fail(fmt::format("node {} ({}): shape {} is not concrete", node.name,
                                node.op->type(),
                                info.fact ? graph->describe(*info.fact) : std::string("?")));
      value_of[{i, slot}] = plan->value_facts_.size();
      // A value starts as its own buffer; the view case below may redirect it.
      plan->buffer_of_.push_back(plan->value_facts_.size());
      plan->value_facts_.push_back(*info.fact);
      plan->constants_.push_back(node.op->constant());
    }
    bool is_source = dynamic_cast<const SourceOp*>(node.op.get()) != nullptr;
    if (is_source || node.op->constant()) continue;
    // A reshape-like op needs no step: its output shares the input's buffer.
    if (node.op->is_view() && node.outputs.size() == 1 && !node.inputs.empty() &&
        node.inputs[0] != kNoInput) {
      std::size_t input = value_of.at({node.inputs[0].node, node.inputs[0].slot});
      // A view over a constant is computed as an ordinary step with a buffer of its own instead.
      if (!plan->constants_[input]) {
        // With a single output, back() is this node's value. buffer_of_[input] already names a
        // root, so a chain of views ends up sharing one buffer.
        plan->buffer_of_.back() = plan->buffer_of_[input];
        continue;
      }
    }
    PlanStep step;
    step.node = i;
    for (Outlet input : node.inputs) {
      if (input == kNoInput)
        return fail(fmt::format("node {}: an optional input is left", node.name));
      step.inputs.push_back(value_of.at({input.node, input.slot}));
    }
    for (std::size_t slot = 0; slot < node.outputs.size(); ++slot)
      step.outputs.push_back(value_of.at({i, slot}));
    // Memory slices are laid out back to back in step order: state sizes 4, 0 and 6 give offsets
    // 0, 4 and 4 and a total of 10 floats.
    step.state_offset = plan->state_floats_;
    step.state_size = node.op->state_size();
    plan->state_floats_ += step.state_size;
    plan->steps_.push_back(std::move(step));
  }
  // Only f32 is accepted, because State exposes inputs and outputs as float spans.
  for (Outlet input : graph->inputs) {
    if (graph->info(input).fact->type != DatumType::F32)
      return fail(fmt::format("input {} is not f32", graph->nodes[input.node].name));
    plan->input_values_.push_back(value_of.at({input.node, input.slot}));
  }
  for (Outlet output : graph->outputs) {
    if (graph->info(output).fact->type != DatumType::F32)
      return fail(fmt::format("output {} is not f32", graph->nodes[output.node].name));
    plan->output_values_.push_back(value_of.at({output.node, output.slot}));
  }
  plan->graph_ = std::move(graph);
  return plan;
}

// Everything one stream needs to run a plan. buffers and views are reserved to the value count
// before they are filled, so the pointers kept in values stay valid while elements are appended.
struct StateImpl {
  std::shared_ptr<const Plan> plan;
  std::vector<Tensor> buffers;        // one per value with a buffer of its own
  std::vector<Tensor> views;          // values that share another value's buffer
  std::vector<const Tensor*> values;  // every value, constants included
  std::vector<float> memory;          // every op's per-stream memory
  std::vector<const Tensor*> step_inputs;
  std::vector<Tensor*> step_outputs;
  std::vector<std::pair<std::size_t, std::size_t>> step_ranges;  // into step_inputs, step_outputs
  std::vector<std::int64_t> input_shapes, output_shapes;
};

// Allocates values in index order. Constants point at the plan's tensors. A value whose buffer_of
// entry names another value becomes a view over that root, which has a lower index and so already
// exists. The rest get zeroed tensors. Each step's memory slice is then initialised by its op, and
// its input and output pointers are flattened into step_inputs and step_outputs so that run()
// needs no lookups.
Result<State> State::create(std::shared_ptr<const Plan> plan) {
  if (!plan) return fail("no plan");
  auto impl = std::make_unique<StateImpl>();
  const auto& facts = plan->value_facts();
  impl->buffers.reserve(facts.size());
  impl->views.reserve(facts.size());
  impl->values.assign(facts.size(), nullptr);
  for (std::size_t v = 0; v < facts.size(); ++v) {
    if (plan->constants()[v]) {
      impl->values[v] = plan->constants()[v].get();
      continue;
    }
    if (std::size_t root = plan->buffer_of()[v]; root != v) {
      // values holds const pointers, hence the const_cast; the root is never a constant, because
      // build only redirects views over non-constant inputs.
      auto view =
          Tensor::view_of(*const_cast<Tensor*>(impl->values[root]), *concrete(facts[v].shape));
      if (!view) return std::unexpected(view.error());
      impl->views.push_back(std::move(*view));
      impl->values[v] = &impl->views.back();
      continue;
    }
    auto tensor = Tensor::zeros(facts[v].type, *concrete(facts[v].shape));
    if (!tensor) return std::unexpected(tensor.error());
    impl->buffers.push_back(std::move(*tensor));
    impl->values[v] = &impl->buffers.back();
  }
  // Memory starts at zero before each op's init_state sees its slice.
  impl->memory.assign(plan->state_floats(), 0.0F);
  for (const PlanStep& step : plan->steps()) {
    std::span<float> memory(impl->memory.data() + step.state_offset, step.state_size);
    plan->graph().nodes[step.node].op->init_state(memory);
    impl->step_ranges.emplace_back(impl->step_inputs.size(), impl->step_outputs.size());
    for (std::size_t v : step.inputs) impl->step_inputs.push_back(impl->values[v]);
    for (std::size_t v : step.outputs)
      impl->step_outputs.push_back(const_cast<Tensor*>(impl->values[v]));
  }
  impl->plan = std::move(plan);
  return State(std::move(impl));
}

// Counts only ops that run as steps; sources, constants and buffer-sharing views add nothing.
std::size_t weight_bytes(const Plan& plan) {
  std::size_t bytes = 0;
  for (const PlanStep& step : plan.steps())
    bytes += plan.graph().nodes[step.node].op->weight_bytes();
  return bytes;
}

State::State(std::unique_ptr<StateImpl> impl) : impl_(std::move(impl)) {}
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;
State::~State() = default;

std::size_t State::input_count() const {
  return impl_->plan->input_values().size();
}
std::size_t State::output_count() const {
  return impl_->plan->output_values().size();
}

// A writable span over the input value's buffer, filled before run(); at() throws for an index at
// or past input_count().
std::span<float> State::input(std::size_t i) {
  return const_cast<Tensor*>(impl_->values[impl_->plan->input_values().at(i)])->f32();
}

std::span<const std::int64_t> State::input_shape(std::size_t i) const {
  return impl_->values[impl_->plan->input_values().at(i)]->shape();
}

// Runs the steps in build order, each op reading its inputs and writing its outputs and its memory
// slice in place. Memory is never reset here, so it carries over from one call to the next.
Result<void> State::run() {
  const auto& steps = impl_->plan->steps();
  const auto& nodes = impl_->plan->graph().nodes;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const PlanStep& step = steps[s];
    auto [in, out] = impl_->step_ranges[s];
    std::span<const Tensor* const> inputs(impl_->step_inputs.data() + in, step.inputs.size());
    std::span<Tensor* const> outputs(impl_->step_outputs.data() + out, step.outputs.size());
    std::span<float> memory(impl_->memory.data() + step.state_offset, step.state_size);
    nodes[step.node].op->compute(inputs, outputs, memory);
  }
  return {};
}

// Reads the value in place: it reflects the latest run() and is overwritten by the next one.
std::span<const float> State::output(std::size_t i) const {
  return impl_->values[impl_->plan->output_values().at(i)]->f32();
}

std::span<const std::int64_t> State::output_shape(std::size_t i) const {
  return impl_->values[impl_->plan->output_values().at(i)]->shape();
}

}  // namespace vornix_infer
