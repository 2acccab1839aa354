// Conversion errors, streaming refusals and streaming forms on small graphs written in the test:
// each failing case must fail at the right step with a message that names the node.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/onnx_writer.hpp"
#include "vornix/infer/model.hpp"
#include "vornix/infer/plan.hpp"

namespace vornix_infer {
namespace {

using testing::attr_float;
using testing::attr_int;
using testing::attr_ints;
using testing::attr_string;
using testing::OnnxGraph;

// Runs every conversion step; returns "" or "<step>: <message>" of the first failure.
std::string convert(const std::vector<std::byte>& bytes, bool optimise = true,
                    bool simplify = true) {
  // Each step's result is checked before the next step consumes it, and the returned string starts
  // with that step's name. The step name is what ConversionFailures compares against.
  auto model = InferenceModel::load_onnx(bytes);
  if (!model) return "load: " + model.error().message;
  Symbol s = model->symbol("S");
  // Tolerant analysis, so a fact that stays unknown does not fail here. Such a node is instead
  // reported by into_typed.
  if (auto ok = model->analyse(true); !ok) return "analyse: " + ok.error().message;
  auto typed = std::move(*model).into_typed();
  if (!typed) return "typed: " + typed.error().message;
  if (simplify) {
    if (auto ok = typed->simplify(); !ok) return "simplify: " + ok.error().message;
  }
  // S is the symbol that the written graphs use for their time axis, and 1 asks for one frame per
  // step.
  auto streamed = std::move(*typed).into_streaming(s, 1);
  if (!streamed) return "streaming: " + streamed.error().message;
  // The streaming model is typed again before it is optimised and planned. Errors here are also
  // tagged "typed", the same tag as the first conversion.
  auto streaming = std::move(*streamed).into_typed();
  if (!streaming) return "typed: " + streaming.error().message;
  if (optimise) {
    if (auto ok = streaming->optimize(); !ok) return "optimise: " + ok.error().message;
  }
  auto plan = std::move(*streaming).into_plan();
  if (!plan) return "plan: " + plan.error().message;
  auto state = State::create(*plan);
  if (!state) return "state: " + state.error().message;
  // Building the state is the last check. An empty result means every step succeeded.
  return "";
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.1F * static_cast<float>(i) - 0.3F;
  return v;
}

// Declared ahead because the ConversionApi tests below call it before its definition.
std::shared_ptr<const Plan> plan_of(TypedModel model, bool optimise);

// Time-axis length of a graph input as a symbolic dimension.
const testing::DimEntry kS = std::string("S");

// One graph that must not convert, with the step it must fail at and the fragments its message
// must contain.
struct FailureCase {
  std::string name;
  // The model is built on demand, so each case's graph is written only when that case runs.
  std::function<std::vector<std::byte>()> model;
  std::string step;                    // where it must fail
  std::vector<std::string> fragments;  // what the message must contain
};

// A function-local static, built on first call. Both the instantiation's range and its name
// generator call this, so the list exists whenever they need it.
const std::vector<FailureCase>& failure_cases() {
  static const std::vector<FailureCase> cases{
      {"unknown operator",
       [] {
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .node("Foo", {"x"}, {"y"}, "mystery")
             .output("y")
             .model();
       },
       "load",
       {"mystery", "unknown operator Foo"}},
      {"unsupported attribute",
       [] {
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .node("Relu", {"x"}, {"y"}, "leaky", {attr_float("alpha", 0.1F)})
             .output("y")
             .model();
       },
       "load",
       {"leaky", "unsupported attribute alpha"}},
      {"pad mode other than constant",
       [] {
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .initializer_i64("pads", {6}, {0, 0, 1, 0, 0, 1})
             .node("Pad", {"x", "pads"}, {"y"}, "mirror", {attr_string("mode", "reflect")})
             .output("y")
             .model();
       },
       "load",
       {"mirror", "reflect"}},
      {"GRU in both directions",
       [] {
         return OnnxGraph()
             .input("x", {kS, 1, 2})
             .initializer("w", {2, 3, 2}, ramp(12))
             .initializer("r", {2, 3, 1}, ramp(6))
             .node("GRU", {"x", "w", "r"}, {"y"}, "both_ways",
                   {attr_int("hidden_size", 1), attr_string("direction", "bidirectional")})
             .output("y")
             .model();
       },
       "load",
       {"both_ways", "bidirectional"}},
      {"initialiser whose shape its data cannot fill",
       [] {
         // The declared shape asks for 2^40 floats while the raw data holds four bytes. Loading
         // must refuse it and name the initialiser.
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .initializer_raw("w_huge", {1 << 20, 1 << 20}, testing::kFloat, "abcd")
             .node("Mul", {"x", "w_huge"}, {"y"}, "scale")
             .output("y")
             .model();
       },
       "load",
       {"w_huge"}},
      {"input that nothing defines",
       [] {
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .node("Relu", {"ghost"}, {"y"}, "r")
             .output("y")
             .model();
       },
       "load",
       {"r", "ghost is not defined"}},
      {"output that nothing defines",
       [] {
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .node("Relu", {"x"}, {"y"}, "r")
             .output("nowhere")
             .model();
       },
       "load",
       {"nowhere"}},
      {"operator set newer than supported",
       [] {
         // The graph is written with operator set 13, and loading must refuse it by that number.
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .node("Relu", {"x"}, {"y"}, "r")
             .output("y")
             .model(13);
       },
       "load",
       {"operator set 13"}},
      {"convolution weights for other input channels",
       [] {
         // The input has 3 channels, but the weights [4, 2, 1, 1] expect 2 per group with the
         // default group of 1. Only typing, where both shapes are known, can see the mismatch.
         return OnnxGraph()
             .input("x", {1, 3, kS, 8})
             .initializer("w", {4, 2, 1, 1}, ramp(8))
             .node("Conv", {"x", "w"}, {"y"}, "mismatch")
             .output("y")
             .model();
       },
       "typed",
       {"mismatch", "channels"}},
      {"concatenation along the streaming axis",
       [] {
         // Axis 1 is S. Joining x to itself along it doubles the time length, so no output frame
         // depends on one input frame alone.
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .node("Concat", {"x", "x"}, {"y"}, "cat_time", {attr_int("axis", 1)})
             .output("y")
             .model();
       },
       "streaming",
       {"cat_time"}},
      {"sum over the streaming axis",
       [] {
         // Axis 1 is S, so each sum needs every frame of the sequence, future ones included.
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .node("ReduceSum", {"x"}, {"y"}, "sum_time", {attr_ints("axes", {1})})
             .output("y")
             .model();
       },
       "streaming",
       {"sum_time", "future frames"}},
      {"einsum contracting the streaming axis",
       [] {
         // The subscript t appears in the inputs but not in the output "bj", so the time axis is
         // summed away.
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .initializer("w", {4, 3}, ramp(12))
             .node("Einsum", {"x", "w"}, {"y"}, "einsum_time",
                   {attr_string("equation", "bti,ij->bj")})
             .output("y")
             .model();
       },
       "streaming",
       {"einsum_time"}},
      {"transposed convolution spreading frames over time",
       [] {
         // The kernel is 3 frames along the time axis. A transposed convolution then writes each
         // input frame into several output frames.
         return OnnxGraph()
             .input("x", {1, 1, kS, 4})
             .initializer("w", {1, 1, 3, 1}, ramp(3))
             .node("ConvTranspose", {"x", "w"}, {"y"}, "convt_time")
             .output("y")
             .model();
       },
       "streaming",
       {"convt_time"}},
      {"reshape that moves frames across a leading axis",
       [] {
         // [1, S, 4] -> [2, S, 2]: the same element count, but each output frame mixes frames.
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .initializer_i64("one", {}, {1})
             .initializer_i64("two", {1}, {2})
             .node("Shape", {"x"}, {"shape"}, "shape")
             .node("Gather", {"shape", "one"}, {"frames"}, "frames")
             .node("Unsqueeze", {"frames"}, {"frames1"}, "frames1", {attr_ints("axes", {0})})
             .node("Concat", {"two", "frames1", "two"}, {"target"}, "target", {attr_int("axis", 0)})
             .node("Reshape", {"x", "target"}, {"y"}, "mix_time")
             .output("y")
             .model();
       },
       "streaming",
       {"mix_time", "across the streaming axis"}},
      {"front padding that no convolution takes",
       [] {
         // Pads list the begins of the three axes, then their ends. This puts 2 frames in front of
         // axis 1, the time axis, and a Relu takes them rather than a convolution.
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .initializer_i64("pads", {6}, {0, 2, 0, 0, 0, 0})
             .node("Pad", {"x", "pads"}, {"p"}, "front_pad")
             .node("Relu", {"p"}, {"y"}, "relu_after_pad")
             .output("y")
             .model();
       },
       "streaming",
       {"relu_after_pad", "convolution"}},
      {"front padding longer than the kernel",
       [] {
         // 3 frames of front padding before a 3-tap kernel: more than the 2 frames of memory such
         // a convolution holds.
         return OnnxGraph()
             .input("x", {1, 1, kS, 4})
             .initializer_i64("pads", {8}, {0, 0, 3, 0, 0, 0, 0, 0})
             .initializer("w", {1, 1, 3, 1}, ramp(3))
             .node("Pad", {"x", "pads"}, {"p"}, "pad3")
             .node("Conv", {"p", "w"}, {"y"}, "conv3")
             .output("y")
             .model();
       },
       "streaming",
       {"conv3", "more frames"}},
      {"padded stream as a model output",
       [] {
         // The padded stream leaves the graph directly, so no convolution can take its front
         // padding as memory.
         return OnnxGraph()
             .input("x", {1, kS, 4})
             .initializer_i64("pads", {6}, {0, 1, 0, 0, 0, 0})
             .node("Pad", {"x", "pads"}, {"y"}, "pad_out")
             .output("y")
             .model();
       },
       "streaming",
       {"pad_out"}},
  };
  return cases;
}

// Parameterised by index into failure_cases(), one test per case.
class ConversionFailures : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ConversionFailures, FailAtTheirStepNamingTheCause) {
  const FailureCase& c = failure_cases()[GetParam()];
  std::string error = convert(c.model());
  ASSERT_FALSE(error.empty()) << c.name << " converted";
  // The prefix before the first colon is the step that convert() put in front. For example, "load:
  // node mystery: unknown operator Foo" gives "load".
  EXPECT_EQ(error.substr(0, error.find(':')), c.step) << error;
  for (const std::string& fragment : c.fragments)
    EXPECT_NE(error.find(fragment), std::string::npos) << c.name << ": " << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConversionFailures,
                         ::testing::Range<std::size_t>(0, failure_cases().size()),
                         [](const auto& info) {
                           // Test names may only hold letters, digits and underscores. For
                           // example, "GRU in both directions" becomes "GRU_in_both_directions".
                           std::string name = failure_cases()[info.param].name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Each step that takes an index or a name must refuse one the model does not have, while the model
// stays usable for the steps that follow.
TEST(ConversionApi, StepsRejectWhatTheModelDoesNotHave) {
  auto bytes =
      OnnxGraph().input("x", {1, kS, 4}).node("Relu", {"x"}, {"y"}, "r").output("y").model();
  auto model = InferenceModel::load_onnx(bytes);
  ASSERT_TRUE(model.has_value());
  Symbol s = model->symbol("S");
  // The graph has a single input, so index 1 is past the end.
  EXPECT_FALSE(model->set_input_fact(1, Fact::f32({1, 1, 4})).has_value());
  std::vector<std::string_view> missing{"nope"};
  EXPECT_FALSE(model->select_inputs(missing).has_value());
  EXPECT_FALSE(model->select_outputs(missing).has_value());
  ASSERT_TRUE(model->analyse(false).has_value());
  auto typed = std::move(*model).into_typed();
  ASSERT_TRUE(typed.has_value());
  EXPECT_FALSE(typed->select_outputs(missing).has_value());
  // Only one frame per step is accepted. The refusal must say how many frames were asked for.
  auto streamed = std::move(*typed).into_streaming(s, 2);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_NE(streamed.error().message.find("2 frames per step"), std::string::npos);
}

TEST(ConversionApi, StreamingWithoutSimplifyingFirstGivesTheSameForm) {
  // A causal pad and convolution: the pad's front padding must become the convolution's memory
  // whether or not the caller simplified before converting. An impulse comes out as the taps
  // in reverse order, one per step.
  auto bytes = OnnxGraph()
                   .input("x", {1, 1, kS, 1})
                   .initializer_i64("pads", {8}, {0, 0, 2, 0, 0, 0, 0, 0})
                   .initializer("w", {1, 1, 3, 1}, {1.0F, 2.0F, 4.0F})
                   .node("Pad", {"x", "pads"}, {"p"}, "pad")
                   .node("Conv", {"p", "w"}, {"y"}, "conv")
                   .output("y")
                   .model();
  for (bool simplify : {true, false}) {
    auto model = InferenceModel::load_onnx(bytes);
    ASSERT_TRUE(model.has_value());
    Symbol s = model->symbol("S");
    ASSERT_TRUE(model->analyse(false).has_value());
    auto typed = std::move(*model).into_typed();
    ASSERT_TRUE(typed.has_value());
    if (simplify) {
      ASSERT_TRUE(typed->simplify().has_value());
    }
    auto streamed = std::move(*typed).into_streaming(s, 1);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
    auto streaming = std::move(*streamed).into_typed();
    ASSERT_TRUE(streaming.has_value());
    // Once streaming, the time axis of the output is a single frame per step.
    EXPECT_EQ(streaming->output_fact(0).shape, (std::vector<Dim>{1, 1, 1, 1}));
    auto state = State::create(plan_of(std::move(*streaming), false));
    ASSERT_TRUE(state.has_value());
    std::vector<float> outputs;
    // The output at a step is 4 times the current frame, plus 2 times the one before, plus 1 times
    // the frame two back. An impulse at step 0 therefore gives 4, then 2, then 1, then 0 once it
    // has left the two frames of memory.
    for (float x : {1.0F, 0.0F, 0.0F, 0.0F}) {
      ASSERT_EQ(state->input(0).size(), 1U);
      state->input(0)[0] = x;
      ASSERT_TRUE(state->run().has_value());
      outputs.push_back(state->output(0)[0]);
    }
    EXPECT_EQ(outputs, (std::vector<float>{4.0F, 2.0F, 1.0F, 0.0F}))
        << (simplify ? "simplified" : "as loaded");
  }
}

// Zero-sized axes reach the kernels: x is [0, 3] and a is [0, 2, 3], so y and z both have zero
// elements.
TEST(ConversionApi, EmptyTensorsRunWithoutTouchingMemory) {
  // Broadcasting and batched products whose output has no elements: nothing may be written.
  auto bytes = OnnxGraph()
                   .input("x", {0, 3})
                   .input("a", {0, 2, 3})
                   .input("b", {1, 3, 2})
                   .initializer("row", {1, 3}, {1.0F, 2.0F, 3.0F})
                   .node("Add", {"x", "row"}, {"y"}, "add")
                   .node("MatMul", {"a", "b"}, {"z"}, "product")
                   .output("y")
                   .output("z")
                   .model();
  auto model = InferenceModel::load_onnx(bytes);
  ASSERT_TRUE(model.has_value());
  ASSERT_TRUE(model->analyse(false).has_value());
  auto typed = std::move(*model).into_typed();
  ASSERT_TRUE(typed.has_value());
  auto state = State::create(plan_of(std::move(*typed), false));
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->run().has_value());
  EXPECT_EQ(state->output(0).size(), 0U);
  EXPECT_EQ(state->output(1).size(), 0U);
}

// The input fact is changed after loading, so the conflict only shows up when facts are checked
// against the MatMul.
TEST(ConversionApi, InputFactsThatDoNotFitAreReportedByTheNodeThatRejectsThem) {
  auto bytes = OnnxGraph()
                   .input("x", {1, kS, 4})
                   .initializer("w", {4, 3}, ramp(12))
                   .node("MatMul", {"x", "w"}, {"y"}, "project")
                   .output("y")
                   .model();
  auto model = InferenceModel::load_onnx(bytes);
  ASSERT_TRUE(model.has_value());
  // The last axis is 5, while the weights [4, 3] need 4 rows.
  ASSERT_TRUE(model->set_input_fact(0, Fact::f32({1, model->symbol("S"), 5})).has_value());
  auto strict = model->analyse(false);
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().message.find("project"), std::string::npos) << strict.error().message;
  // Tolerant analysis goes on, and the conversion to a typed model reports the same node.
  ASSERT_TRUE(model->analyse(true).has_value());
  auto typed = std::move(*model).into_typed();
  ASSERT_FALSE(typed.has_value());
  EXPECT_NE(typed.error().message.find("project"), std::string::npos) << typed.error().message;
}

// A causal convolution over time, in streaming form, against the same graph run over the whole
// sequence at once: frame t of the stream equals frame t of the sequence.
struct CausalCase {
  // Used as the parameter's test name by the instantiation below.
  std::string name;
  // Frames of front padding on the time axis. Each case sets it to dilation * (taps - 1), so the
  // output keeps S frames: for 5 taps, 4 = 1 * 4.
  std::int64_t front_pad;
  std::int64_t taps;
  std::int64_t dilation;
  // Divides the 2 input channels, so each of the 4 filters sees 2 / group of them.
  std::int64_t group;
  // Whether plan_of runs optimize before planning. The same shapes are run both ways by the packed
  // and reference cases.
  bool optimise;
};

// Weights are [4, 2 / group, taps, 3]. The Conv pads only the last axis, by 1 on each side, so its
// 6 bins stay 6 with a kernel width of 3. All time padding comes from the Pad node.
std::vector<std::byte> causal_conv_model(const CausalCase& c, const std::vector<float>& weights) {
  return OnnxGraph()
      .input("x", {1, 2, kS, 6})
      .initializer_i64("pads", {8}, {0, 0, c.front_pad, 0, 0, 0, 0, 0})
      .initializer("w", {4, 2 / c.group, c.taps, 3}, weights)
      .initializer("b", {4}, {0.5F, -0.25F, 0.0F, 1.0F})
      .node("Pad", {"x", "pads"}, {"p"}, "pad")
      .node("Conv", {"p", "w", "b"}, {"c"}, "conv",
            {attr_ints("pads", {0, 1, 0, 1}), attr_ints("dilations", {c.dilation, 1}),
             attr_int("group", c.group)})
      .node("Relu", {"c"}, {"y"}, "relu")
      .output("y")
      .model();
}

// Optimises on request and turns the typed model into a plan. Failures are reported through the
// test's expectations.
std::shared_ptr<const Plan> plan_of(TypedModel model, bool optimise) {
  if (optimise) {
    EXPECT_TRUE(model.optimize().has_value());
  }
  auto plan = std::move(model).into_plan();
  EXPECT_TRUE(plan.has_value()) << plan.error().message;
  return *plan;
}

class CausalConvolution : public ::testing::TestWithParam<CausalCase> {};

TEST_P(CausalConvolution, StreamEqualsWholeSequence) {
  const CausalCase& c = GetParam();
  // Nine frames, enough for the longest reach, 4 frames back, to be covered several times.
  constexpr std::int64_t kFrames = 9;
  // Fixed seed, so weights and signal are the same on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  // For example, group 2 with 5 taps gives 4 * 1 * 5 * 3 = 60 weights.
  std::vector<float> weights(static_cast<std::size_t>(4 * (2 / c.group) * c.taps * 3));
  for (float& w : weights) w = uniform(random);
  // Laid out as [channel][frame][bin], the order of a [1, 2, 9, 6] tensor.
  std::vector<float> signal(static_cast<std::size_t>(2 * kFrames * 6));
  for (float& v : signal) v = uniform(random);
  auto bytes = causal_conv_model(c, weights);

  // Whole sequence: the time axis fixed to kFrames.
  auto whole = InferenceModel::load_onnx(bytes);
  ASSERT_TRUE(whole.has_value());
  // Fixing S to 9 frames lets the whole sequence run in a single step, giving the reference
  // output.
  ASSERT_TRUE(whole->set_input_fact(0, Fact::f32({1, 2, kFrames, 6})).has_value());
  ASSERT_TRUE(whole->analyse(false).has_value());
  auto whole_typed = std::move(*whole).into_typed();
  ASSERT_TRUE(whole_typed.has_value()) << whole_typed.error().message;
  ASSERT_TRUE(whole_typed->simplify().has_value());
  auto whole_state = State::create(plan_of(std::move(*whole_typed), c.optimise));
  ASSERT_TRUE(whole_state.has_value());
  std::ranges::copy(signal, whole_state->input(0).begin());
  ASSERT_TRUE(whole_state->run().has_value());
  std::vector<float> expected(whole_state->output(0).begin(), whole_state->output(0).end());
  // 4 channels, 9 frames and 6 bins make 216 values.
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(4 * kFrames * 6));

  // Streaming, one frame per step.
  auto model = InferenceModel::load_onnx(bytes);
  ASSERT_TRUE(model.has_value());
  Symbol s = model->symbol("S");
  // The streaming model keeps S symbolic, so its time axis becomes one frame per step.
  ASSERT_TRUE(model->analyse(true).has_value());
  auto typed = std::move(*model).into_typed();
  ASSERT_TRUE(typed.has_value());
  ASSERT_TRUE(typed->simplify().has_value());
  auto streamed = std::move(*typed).into_streaming(s, 1);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
  auto streaming = std::move(*streamed).into_typed();
  ASSERT_TRUE(streaming.has_value());
  auto state = State::create(plan_of(std::move(*streaming), c.optimise));
  ASSERT_TRUE(state.has_value());
  // Each step takes frame t of every channel. For example, channel 1, t = 2, bin 3 reads signal[(9
  // + 2) * 6 + 3] = signal[69] into input slot 9.
  for (std::int64_t t = 0; t < kFrames; ++t) {
    for (std::int64_t ch = 0; ch < 2; ++ch)
      for (std::int64_t f = 0; f < 6; ++f)
        state->input(0)[static_cast<std::size_t>(ch * 6 + f)] =
            signal[static_cast<std::size_t>((ch * kFrames + t) * 6 + f)];
    ASSERT_TRUE(state->run().has_value());
    // Output frame t of channel m must match the same frame of the whole-sequence run, within
    // float rounding.
    for (std::int64_t m = 0; m < 4; ++m)
      for (std::int64_t f = 0; f < 6; ++f)
        EXPECT_NEAR(state->output(0)[static_cast<std::size_t>(m * 6 + f)],
                    expected[static_cast<std::size_t>((m * kFrames + t) * 6 + f)], 1e-5F)
            << "frame " << t << " channel " << m << " bin " << f;
  }
}

// Each shape is run optimised and not, so the packed kernels and the reference loops are both
// compared against the whole sequence.
INSTANTIATE_TEST_SUITE_P(Cases, CausalConvolution,
                         ::testing::Values(CausalCase{"three_taps_packed", 2, 3, 1, 1, true},
                                           CausalCase{"three_taps_reference", 2, 3, 1, 1, false},
                                           CausalCase{"grouped_five_taps_packed", 4, 5, 1, 2, true},
                                           CausalCase{"dilated_taps", 4, 3, 2, 1, true},
                                           CausalCase{"dilated_taps_reference", 4, 3, 2, 1, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vornix_infer
