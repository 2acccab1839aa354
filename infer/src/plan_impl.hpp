#pragma once

#include <memory>
#include <vector>

#include "graph.hpp"
#include "vornix/infer/plan.hpp"

namespace vornix_infer {

// One op's call in a step: where its inputs and outputs live and which memory is its own.
struct PlanStep {
  std::size_t node = 0;
  std::vector<std::size_t> inputs;   // value indices
  std::vector<std::size_t> outputs;  // value indices
  std::size_t state_offset = 0;
  std::size_t state_size = 0;
};

class Plan {
 public:
  static Result<std::unique_ptr<Plan>> build(std::unique_ptr<Graph> graph);

  const Graph& graph() const { return *graph_; }
  const std::vector<PlanStep>& steps() const { return steps_; }
  // Shape and element type of every value; constants hold their tensor.
  const std::vector<Fact>& value_facts() const { return value_facts_; }
  const std::vector<std::shared_ptr<const Tensor>>& constants() const { return constants_; }
  // The value whose buffer a value shares, or the value itself.
  const std::vector<std::size_t>& buffer_of() const { return buffer_of_; }
  const std::vector<std::size_t>& input_values() const { return input_values_; }
  const std::vector<std::size_t>& output_values() const { return output_values_; }
  std::size_t state_floats() const { return state_floats_; }

 private:
  std::unique_ptr<Graph> graph_;
  std::vector<PlanStep> steps_;
  std::vector<Fact> value_facts_;
  std::vector<std::shared_ptr<const Tensor>> constants_;
  std::vector<std::size_t> buffer_of_;
  std::vector<std::size_t> input_values_;
  std::vector<std::size_t> output_values_;
  std::size_t state_floats_ = 0;
};

}  // namespace vornix_infer
