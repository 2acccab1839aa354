// Every operator through the whole conversion a caller goes through (load, facts, analyse,
// typed, simplify, streaming form when the graph has the streaming axis, optimise, plan,
// state, run), checked against expected values computed by numpy from the operator definitions
// (fixtures/make_fixtures.py). Streaming cases feed the sequence one frame per step and must
// reproduce the whole-sequence result; graphs that need future frames must be refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixture_case.hpp"
#include "vornix/infer/model.hpp"
#include "vornix/infer/plan.hpp"

namespace vornix_infer {
namespace {

using fixtures::FixtureCase;

// Used as a relative bound in run_and_compare, where a value of 10 may differ by 1e-4 * 11 =
// 1.1e-3, but as an absolute bound in the caller-added-nodes test.
constexpr float kTolerance = 1e-4f;

// The symbol "S" is written back through `symbol` because into_streaming needs that same symbol
// later. Facts and selected inputs follow the order of inputs in the case file.
Result<InferenceModel> load_with_facts(const FixtureCase& c, Symbol& symbol) {
  auto model = InferenceModel::load_onnx(c.model);
  if (!model) return fail("load: " + model.error().message);
  symbol = model->symbol("S");
  std::vector<std::string_view> input_names, output_names;
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    std::vector<Dim> dims;
    for (const std::string& dim : c.inputs[i].fact) {
      // A fact such as "1,S,4" becomes Dim(1), Dim(symbol), Dim(4); any entry other than "S" must
      // parse as an integer or std::stoll throws.
      dims.push_back(dim == "S" ? Dim(symbol) : Dim(std::stoll(dim)));
    }
    if (auto ok = model->set_input_fact(i, Fact::f32(std::move(dims))); !ok) {
      return fail("set_input_fact: " + ok.error().message);
    }
    input_names.push_back(c.inputs[i].name);
  }
  for (const auto& output : c.outputs) output_names.push_back(output.name);
  if (auto ok = model->select_inputs(input_names); !ok) {
    return fail("select_inputs: " + ok.error().message);
  }
  // With no output lines in the case, the model keeps the outputs it was loaded with.
  if (!output_names.empty()) {
    if (auto ok = model->select_outputs(output_names); !ok) {
      return fail("select_outputs: " + ok.error().message);
    }
  }
  if (auto ok = model->analyse(true); !ok) return fail("analyse: " + ok.error().message);
  return model;
}

// into_typed consumes the analysed model, and simplify then works in place on the typed one.
// Build_plan, the refusal test and the caller-added-nodes test all start from this result.
Result<TypedModel> typed_and_simplified(const FixtureCase& c, Symbol& symbol) {
  auto model = load_with_facts(c, symbol);
  if (!model) return fail(model.error().message);
  auto typed = std::move(*model).into_typed();
  if (!typed) return fail("into_typed: " + typed.error().message);
  if (auto ok = typed->simplify(); !ok) return fail("simplify: " + ok.error().message);
  return typed;
}

// Streaming conversion happens only when some input has an "S" axis. Its result goes back through
// into_typed and replaces `typed`, so optimize and into_plan below run on whichever model applies,
// always after the streaming conversion.
Result<std::shared_ptr<const Plan>> build_plan(const FixtureCase& c) {
  Symbol symbol;
  auto typed = typed_and_simplified(c, symbol);
  if (!typed) return fail(typed.error().message);
  if (c.streaming()) {
    auto streamed = std::move(*typed).into_streaming(symbol, 1);
    if (!streamed) return fail("into_streaming: " + streamed.error().message);
    auto streaming = std::move(*streamed).into_typed();
    if (!streaming) return fail("streamed into_typed: " + streaming.error().message);
    typed = std::move(streaming);
  }
  if (auto ok = typed->optimize(); !ok) return fail("optimize: " + ok.error().message);
  auto plan = std::move(*typed).into_plan();
  if (!plan) return fail("into_plan: " + plan.error().message);
  return plan;
}

// Only the first input with an "S" axis is consulted. A case without one returns 1, so the graph
// runs once on whole values.
std::int64_t frame_count(const FixtureCase& c) {
  for (const auto& input : c.inputs) {
    if (const int axis = input.streaming_axis(); axis >= 0) {
      return input.values.shape[static_cast<std::size_t>(axis)];
    }
  }
  return 1;
}

// What step `t` feeds to input `i`: one frame of a streaming input, or all of a fixed one.
std::vector<float> step_input(const FixtureCase& c, std::size_t i, std::int64_t t) {
  const auto& input = c.inputs[i];
  const int axis = input.streaming_axis();
  return axis < 0 ? input.values.data : fixtures::frame_of(input.values, axis, t);
}

// A negative streaming_axis from the case file means the whole output is expected at every step.
std::vector<float> step_expectation(const FixtureCase& c, std::size_t o, std::int64_t t) {
  const auto& output = c.outputs[o];
  if (output.streaming_axis < 0) return output.values.data;
  return fixtures::frame_of(output.values, output.streaming_axis, t);
}

// One step of `state` at frame t, compared with the expected frame of every output.
void run_and_compare(State& state, const FixtureCase& c, std::int64_t t, const std::string& what) {
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    const std::vector<float> values = step_input(c, i, t);
    // The span points into the state's own buffer, so the size assertion must come before the
    // copy. A failed ASSERT returns from this helper before anything is written.
    std::span<float> buffer = state.input(i);
    ASSERT_EQ(buffer.size(), values.size()) << what << ": size of input " << c.inputs[i].name;
    std::copy(values.begin(), values.end(), buffer.begin());
  }
  auto ran = state.run();
  ASSERT_TRUE(ran) << what << ": run: " << ran.error().message;
  for (std::size_t o = 0; o < c.outputs.size(); ++o) {
    const std::vector<float> expected = step_expectation(c, o, t);
    std::span<const float> actual = state.output(o);
    ASSERT_EQ(actual.size(), expected.size())
        << what << ": size of output " << c.outputs[o].name << " at frame " << t;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      // Error allowed grows with the magnitude: an expected 0 allows 1e-4, an expected -3 allows
      // 4e-4.
      ASSERT_NEAR(actual[k], expected[k], kTolerance * (1.0f + std::abs(expected[k])))
          << what << ": output " << c.outputs[o].name << " frame " << t << " element " << k;
    }
  }
}

// For whole shape [1, 5, 4] and axis 1 this gives [1, 1, 4], the shape of one step. A negative
// axis leaves the shape unchanged.
std::vector<std::int64_t> step_shape(const std::vector<std::int64_t>& whole, int axis) {
  std::vector<std::int64_t> shape = whole;
  if (axis >= 0) shape[static_cast<std::size_t>(axis)] = 1;
  return shape;
}

class OperatorCase : public testing::TestWithParam<const char*> {};

// The per-step input and output shapes of the state are checked against the fixture shapes, with
// the streaming axis cut to 1, before any frame runs.
TEST_P(OperatorCase, StreamsToTheExpectedValues) {
  std::string problem;
  const auto c = fixtures::load_fixture(GetParam(), problem);
  ASSERT_TRUE(c) << problem;
  auto plan = build_plan(*c);
  ASSERT_TRUE(plan) << plan.error().message;
  auto state = State::create(*plan);
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_EQ(state->input_count(), c->inputs.size());
  ASSERT_EQ(state->output_count(), c->outputs.size());
  for (std::size_t i = 0; i < c->inputs.size(); ++i) {
    const auto shape = state->input_shape(i);
    EXPECT_EQ(std::vector<std::int64_t>(shape.begin(), shape.end()),
              step_shape(c->inputs[i].values.shape, c->inputs[i].streaming_axis()))
        << "input " << c->inputs[i].name;
  }
  for (std::size_t o = 0; o < c->outputs.size(); ++o) {
    const auto shape = state->output_shape(o);
    EXPECT_EQ(std::vector<std::int64_t>(shape.begin(), shape.end()),
              step_shape(c->outputs[o].values.shape, c->outputs[o].streaming_axis))
        << "output " << c->outputs[o].name;
  }
  for (std::int64_t t = 0; t < frame_count(*c); ++t) {
    run_and_compare(*state, *c, t, GetParam());
    // A fatal ASSERT inside run_and_compare only leaves that helper, so this check stops the loop
    // at the first failing frame instead of running the later frames.
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Shapes, broadcasting, negative axes and attribute defaults, one small graph each.
INSTANTIATE_TEST_SUITE_P(
    Operators, OperatorCase,
    testing::Values(
        "add_broadcast_last_axis", "add_broadcast_both_sides", "mul_by_scalar_initializer",
        "mul_broadcast_row", "relu_values", "sigmoid_values", "tanh_values", "cast_float_int_float",
        "shape_cast_to_float", "constant_node_added", "constant_of_shape_default_zero",
        "constant_of_shape_value", "concat_negative_axis", "concat_three_with_initializer",
        "gather_negative_indices", "gather_scalar_negative_axis", "reshape_zero_and_minus_one",
        "reshape_from_shape_subgraph", "slice_negative_start_clamped_end", "slice_default_axes",
        "slice_steps_negative", "squeeze_negative_axis", "squeeze_default_all_ones",
        "unsqueeze_negative_axes", "transpose_perm", "transpose_default_reverses",
        "pad_constant_value", "pad_default_zero", "matmul_2d", "matmul_batch_broadcast",
        "matmul_single_row_single_column", "einsum_grouped_linear", "conv_grouped_strided_padded",
        "conv_attribute_defaults", "conv_depthwise_dilated", "conv_transpose_depthwise_stride2",
        "conv_transpose_attribute_defaults", "gru_sequence_lbr0", "gru_sequence_lbr1",
        "gru_defaults_no_bias_no_state"),
    [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Fed one frame per step, these must equal the whole-sequence result: delay lines of a padded
// convolution, GRU memory, folded shape subgraphs over the streaming axis.
INSTANTIATE_TEST_SUITE_P(Streaming, OperatorCase,
                         testing::Values("stream_pad_conv_relu", "stream_cast_pads_conv_grouped",
                                         "stream_gru_lbr0", "stream_gru_lbr1",
                                         "stream_grouped_linear_gru_head",
                                         "stream_conv_transpose_skip_add"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

class RefusedCase : public testing::TestWithParam<const char*> {};

TEST_P(RefusedCase, StreamingConversionFailsNamingTheNode) {
  std::string problem;
  const auto c = fixtures::load_fixture(GetParam(), problem);
  ASSERT_TRUE(c) << problem;
  // refused_node is set only by a `refuse` line; a case in this suite without one is a broken
  // fixture.
  ASSERT_TRUE(c->refused_node);
  Symbol symbol;
  auto typed = typed_and_simplified(*c, symbol);
  ASSERT_TRUE(typed) << typed.error().message;
  auto streamed = std::move(*typed).into_streaming(symbol, 1);
  ASSERT_FALSE(streamed) << "a graph that needs future frames was accepted";
  // Only the node's name has to appear somewhere in the error message; its wording is not checked.
  EXPECT_NE(streamed.error().message.find(*c->refused_node), std::string::npos)
      << "the error does not name the node: " << streamed.error().message;
}

INSTANTIATE_TEST_SUITE_P(NeedsFutureFrames, RefusedCase,
                         testing::Values("refuse_pad_after_last_frame",
                                         "refuse_conv_centred_in_time", "refuse_slice_across_time",
                                         "refuse_gather_across_time"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// The nodes a caller adds to a streaming model: a maximum over the channel axis, and a mean made
// of a sum over it times a constant holding 1 / channels. The reduced axis stays with length 1.
TEST(CallerAddedNodes, ReduceTheMaskOverChannelsFrameByFrame) {
  std::string problem;
  const auto c = fixtures::load_fixture("stream_mask_two_channels", problem);
  ASSERT_TRUE(c) << problem;
  // Output 0 of the fixture has its two channels on axis 0 and its frames on axis 2, which is why
  // the reductions below use axis 0 and frames come from shape[2].
  const fixtures::Values& mask = c->outputs[0].values;  // [2, 1, T, 4], expected per frame
  const std::int64_t frames = mask.shape[2];
  const std::size_t bins = static_cast<std::size_t>(mask.shape[3]);

  enum class Reduction { Max, Mean };
  // The model is rebuilt from the fixture on every pass because into_typed and into_plan consume
  // it, so one streaming model cannot serve both reductions.
  for (const Reduction reduction : {Reduction::Max, Reduction::Mean}) {
    const bool max = reduction == Reduction::Max;
    Symbol symbol;
    auto typed = typed_and_simplified(*c, symbol);
    ASSERT_TRUE(typed) << typed.error().message;
    auto streamed = std::move(*typed).into_streaming(symbol, 1);
    ASSERT_TRUE(streamed) << streamed.error().message;
    auto streaming = std::move(*streamed).into_typed();
    ASSERT_TRUE(streaming) << streaming.error().message;
    const Outlet m = streaming->output_outlet(0);
    std::string_view output;
    if (max) {
      // Reduces axis 0 of the model's first output, the two-channel axis, for each frame.
      auto reduced = streaming->add_reduce("reduce_mask_max", Reducer::Max, {0}, m);
      ASSERT_TRUE(reduced) << reduced.error().message;
      output = "reduce_mask_max";
    } else {
      auto sum = streaming->add_reduce("reduce_mask_sum", Reducer::Sum, {0}, m);
      ASSERT_TRUE(sum) << sum.error().message;
      // 0.5 is 1 / channels for the two channels here; the all-ones shape lets it broadcast over
      // the summed output.
      auto half = Tensor::from_f32({1, 1, 1, 1}, {0.5f});
      ASSERT_TRUE(half);
      auto ch = streaming->add_const("ch", std::move(*half));
      ASSERT_TRUE(ch) << ch.error().message;
      auto mean = streaming->add_mul("reduce_mask_div_ch", *sum, *ch);
      ASSERT_TRUE(mean) << mean.error().message;
      output = "reduce_mask_div_ch";
    }
    // Only the added node's output is selected, which is why the state below must report exactly
    // one output.
    ASSERT_TRUE(streaming->select_outputs(std::span(&output, 1)));
    ASSERT_TRUE(streaming->optimize());
    auto plan = std::move(*streaming).into_plan();
    ASSERT_TRUE(plan) << plan.error().message;
    auto state = State::create(*plan);
    ASSERT_TRUE(state) << state.error().message;
    ASSERT_EQ(state->output_count(), 1u);
    const auto shape = state->output_shape(0);
    // The reduced axis stays at length 1 and the streaming axis is 1 per step, so only the bins
    // axis keeps its full length.
    EXPECT_EQ(std::vector<std::int64_t>(shape.begin(), shape.end()),
              (std::vector<std::int64_t>{1, 1, 1, static_cast<std::int64_t>(bins)}));

    for (std::int64_t t = 0; t < frames; ++t) {
      const std::vector<float> frame = step_input(*c, 0, t);
      // Only input 0 is fed; this fixture is expected to have just the one streaming input.
      std::copy(frame.begin(), frame.end(), state->input(0).begin());
      ASSERT_TRUE(state->run());
      const std::vector<float> expected_mask = fixtures::frame_of(mask, 2, t);  // [2][1][1][4]
      for (std::size_t b = 0; b < bins; ++b) {
        // One expected frame holds channel 0 in its first `bins` values and channel 1 in the next
        // `bins`. With bins 4 and b 2, the pair is elements 2 and 6.
        const float first = expected_mask[b], second = expected_mask[bins + b];
        const float expected = max ? std::max(first, second) : (first + second) / 2;
        EXPECT_NEAR(state->output(0)[b], expected, kTolerance)
            << output << " frame " << t << " bin " << b;
      }
    }
  }
}

// One plan, several streams: each state keeps its own memory, so a stream started later
// still begins from silence, whatever the other stream has seen.
TEST(StreamingState, StatesOfOnePlanKeepSeparateMemory) {
  // Runs once for a padded convolution and once for a GRU.
  for (const char* name : {"stream_pad_conv_relu", "stream_gru_lbr1"}) {
    std::string problem;
    const auto c = fixtures::load_fixture(name, problem);
    ASSERT_TRUE(c) << problem;
    auto plan = build_plan(*c);
    ASSERT_TRUE(plan) << plan.error().message;
    auto early = State::create(*plan);
    auto late = State::create(*plan);
    ASSERT_TRUE(early && late);
    // The late state starts three steps after the early one. With 5 frames, t runs 0..7: early
    // sees frames 0..4 at t 0..4, and late sees frames 0..4 at t 3..7. Late must match the same
    // expected frames as early, though early has already advanced when late begins.
    constexpr std::int64_t kLag = 3;
    for (std::int64_t t = 0; t < frame_count(*c) + kLag; ++t) {
      if (t < frame_count(*c)) run_and_compare(*early, *c, t, std::string(name) + " early");
      if (t >= kLag) run_and_compare(*late, *c, t - kLag, std::string(name) + " late");
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vornix_infer
