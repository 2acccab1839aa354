// A step of a streaming network allocates nothing: every buffer and every op's memory is made
// when the state is built.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/networks.hpp"
#include "vornix/infer/model.hpp"
#include "vornix/infer/plan.hpp"
#include "vornix/test_support/allocation_counter.hpp"

namespace vornix_infer {
namespace {

// One network of the model archive: the inputs to select by name and, in the same order, the shape
// to give each input.
struct Network {
  std::string member;
  std::vector<std::string> inputs;
  std::vector<std::vector<std::int64_t>> facts;  // -1: the streaming axis
};

// `precision` empty: the plain loops, without optimisation.
State streaming_state(const Network& n, std::optional<WeightPrecision> precision) {
  // Runs the full chain from bytes to a runnable state. Each step consumes the value before it, so
  // every result is checked before it is dereferenced and moved on.
  auto bytes = testing::network_bytes(n.member);
  auto model = InferenceModel::load_onnx(bytes);
  if (!model) throw std::runtime_error(model.error().message);
  // The single symbol S replaces every -1 in the facts, and into_streaming(s, 1) later cuts that
  // axis to one frame per step.
  Symbol s = model->symbol("S");
  for (std::size_t i = 0; i < n.facts.size(); ++i) {
    std::vector<Dim> shape;
    for (std::int64_t d : n.facts[i]) shape.push_back(d < 0 ? Dim(s) : Dim(d));
    if (!model->set_input_fact(i, Fact::f32(shape))) throw std::runtime_error("fact");
  }
  std::vector<std::string_view> names(n.inputs.begin(), n.inputs.end());
  // Tolerant analysis is used, so facts that stay partly unknown do not stop the conversion here.
  if (!model->select_inputs(names) || !model->analyse(true)) throw std::runtime_error("inputs");
  auto typed = std::move(*model).into_typed();
  if (!typed || !typed->simplify()) throw std::runtime_error("typed");
  auto streamed = std::move(*typed).into_streaming(s, 1);
  if (!streamed) throw std::runtime_error(streamed.error().message);
  auto streaming = std::move(*streamed).into_typed();
  if (!streaming) throw std::runtime_error(streaming.error().message);
  // Only the optimised forms call optimize. With no precision the plan keeps the unoptimised ops.
  if (precision && !streaming->optimize(*precision)) throw std::runtime_error("optimize");
  auto plan = std::move(*streaming).into_plan();
  if (!plan) throw std::runtime_error(plan.error().message);
  auto state = State::create(*plan);
  if (!state) throw std::runtime_error(state.error().message);
  return std::move(*state);
}

// Every network is checked in three forms: f32 optimised, fixed16 optimised and plain loops,
// giving nine states in all.
TEST(StepAllocations, NoNetworkStepAllocates) {
  const std::vector<Network> networks{
      {"enc.onnx", {"feat_erb", "feat_spec"}, {{1, 1, -1, 32}, {1, 2, -1, 96}}},
      {"erb_dec.onnx",
       {"emb", "e3", "e2", "e1", "e0"},
       {{1, -1, 512}, {1, 64, -1, 8}, {1, 64, -1, 8}, {1, 64, -1, 16}, {1, 64, -1, 32}}},
      {"df_dec.onnx", {"emb", "c0"}, {{1, -1, 512}, {1, 64, -1, 96}}},
  };
  for (std::optional<WeightPrecision> precision :
       {std::optional(WeightPrecision::Full), std::optional(WeightPrecision::Fixed16),
        std::optional<WeightPrecision>()}) {
    // A label for the failure message, so a nonzero count names both the network and the form.
    const char* form = !precision                            ? " plain loops"
                       : *precision == WeightPrecision::Full ? " optimised f32"
                                                             : " optimised fixed16";
    for (const Network& n : networks) {
      State state = streaming_state(n, precision);
      // Inputs are filled before the count starts, so only the run calls fall inside the measured
      // window.
      for (std::size_t i = 0; i < state.input_count(); ++i)
        std::ranges::fill(state.input(i), 0.25F);
      // The state is fully built before this point, so the allocations made while creating it are
      // outside the difference taken below.
      const std::size_t before = vornix_test::allocation_count();
      bool ran = true;
      // Three steps are run, so allocations made lazily on a first or later step are also caught.
      // Once a step fails, && skips the remaining runs.
      for (int step = 0; step < 3; ++step) ran = ran && state.run().has_value();
      const std::size_t during = vornix_test::allocation_count() - before;
      EXPECT_TRUE(ran) << n.member;
      EXPECT_EQ(during, 0U) << n.member << form;
    }
  }
}

// The counter itself must see allocations, or the test above proves nothing.
TEST(StepAllocations, TheCounterSeesAnAllocation) {
  // A heap allocation of known size inside the window. If the counter did not hook allocation,
  // during would stay 0 and this test would fail.
  const std::size_t before = vornix_test::allocation_count();
  auto* probe = new std::vector<int>(16);
  const std::size_t during = vornix_test::allocation_count() - before;
  delete probe;
  EXPECT_GE(during, 1U);
}

}  // namespace
}  // namespace vornix_infer
