// The three networks of the model archive, converted to their streaming form and fed one frame
// per step from fresh states, against the reference outputs of a whole-sequence run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/networks.hpp"
#include "vornix/infer/model.hpp"
#include "vornix/infer/plan.hpp"

namespace vornix_infer {
namespace {

using vornix_infer::testing::golden_tensor;
using vornix_infer::testing::GoldenTensor;
using vornix_infer::testing::network_bytes;

// Checks that each of the three networks, once converted to its streaming form, gives frame by
// frame the outputs of a whole-sequence reference run, within an absolute error of kTolerance per
// element. streaming_model converts a network and streaming_plan turns it into a shared Plan.
// stream_and_compare cuts each golden input into frames, runs a State one step per frame and
// compares each output frame. The parameterised suites cover optimised and plain plans, two
// channels in one state, and two States of one plan. kFrames is the length of the time axis of
// every golden tensor, and time_axis finds that axis by this value.
constexpr std::int64_t kFrames = 100;
constexpr float kTolerance = 1e-3F;

// One network under test: input and output names as the archive and reference set use them, with
// one shape per input.
struct NetworkCase {
  std::string network;  // name in the reference set
  std::string member;   // archive member
  std::vector<std::string> inputs;
  // Element 0 of each shape is always overwritten by the channel count in streaming_model. The -1
  // entry becomes the symbol S that into_streaming cuts into single frames.
  std::vector<std::vector<std::int64_t>> facts;  // -1 marks the streaming axis
  std::vector<std::string> outputs;
};

const std::vector<NetworkCase>& network_cases() {
  // Index 0 is the encoder, 1 the ERB decoder and 2 the DF decoder. GoldenCase::network and the
  // mask test index into this table. Each decoder input name matches an encoder output name, so
  // stream_and_compare can read decoder inputs from the encoder's reference outputs.
  static const std::vector<NetworkCase> cases{
      {"encoder",
       "enc.onnx",
       {"feat_erb", "feat_spec"},
       {{1, 1, -1, 32}, {1, 2, -1, 96}},
       {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}},
      {"erb_decoder",
       "erb_dec.onnx",
       {"emb", "e3", "e2", "e1", "e0"},
       {{1, -1, 512}, {1, 64, -1, 8}, {1, 64, -1, 8}, {1, 64, -1, 16}, {1, 64, -1, 32}},
       {"m"}},
      {"df_decoder", "df_dec.onnx", {"emb", "c0"}, {{1, -1, 512}, {1, 64, -1, 96}}, {"coefs"}},
  };
  return cases;
}

template <class T>
T expect_ok(Result<T> result, const std::string& step) {
  // The failure is recorded against the step name and the test goes on, so one failed step can
  // still report the steps after it.
  if (!result) ADD_FAILURE() << step << ": " << result.error().message;
  return std::move(*result);
}

void expect_ok(Result<void> result, const std::string& step) {
  EXPECT_TRUE(result.has_value()) << step << ": " << result.error().message;
}

// Loads a network and brings it into its streaming form, the way the enhancer does.
// `channels` replaces the leading batch axis of every input, as the enhancer does.
TypedModel streaming_model(const NetworkCase& c, std::int64_t channels = 1) {
  // Each step that returns a result the next step needs throws on error. Steps that only configure
  // the model record a failure and let the conversion go on.
  auto bytes = network_bytes(c.member);
  auto model = InferenceModel::load_onnx(bytes);
  if (!model) throw std::runtime_error(model.error().message);
  Symbol s = model->symbol("S");
  for (std::size_t i = 0; i < c.facts.size(); ++i) {
    std::vector<Dim> shape;
    // A negative entry becomes the streaming symbol, and any other entry stays a fixed size.
    for (std::int64_t d : c.facts[i]) shape.push_back(d < 0 ? Dim(s) : Dim(d));
    shape[0] = Dim(channels);
    expect_ok(model->set_input_fact(i, Fact::f32(shape)), "set_input_fact");
  }
  std::vector<std::string_view> inputs(c.inputs.begin(), c.inputs.end());
  std::vector<std::string_view> outputs(c.outputs.begin(), c.outputs.end());
  expect_ok(model->select_inputs(inputs), "select_inputs");
  expect_ok(model->select_outputs(outputs), "select_outputs");
  // Facts, inputs and outputs must all be set before analyse, so that the typed model is built
  // with them.
  expect_ok(model->analyse(true), "analyse");
  auto typed = std::move(*model).into_typed();
  if (!typed) throw std::runtime_error(typed.error().message);
  expect_ok(typed->simplify(), "simplify");
  // Cuts the symbolic axis S into steps of one frame, which matches the single frame that
  // stream_and_compare writes per run.
  auto streamed = std::move(*typed).into_streaming(s, 1);
  if (!streamed) throw std::runtime_error(streamed.error().message);
  auto streaming = std::move(*streamed).into_typed();
  if (!streaming) throw std::runtime_error(streaming.error().message);
  return std::move(*streaming);
}

std::size_t time_axis(const GoldenTensor& t) {
  // Returns the first axis whose length is kFrames. If no axis has that length, the result is
  // shape.size().
  auto it = std::ranges::find(t.shape, kFrames);
  return static_cast<std::size_t>(it - t.shape.begin());
}

// Frame `t` of a whole-sequence tensor, row-major.
std::vector<float> frame_of(const GoldenTensor& tensor, std::int64_t t) {
  std::size_t axis = time_axis(tensor);
  // outer is the product of the dimensions before the time axis, and inner the product after it.
  // For shape [1, 64, 100, 8], outer is 64 and inner is 8.
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= static_cast<std::size_t>(tensor.shape[d]);
  for (std::size_t d = axis + 1; d < tensor.shape.size(); ++d)
    inner *= static_cast<std::size_t>(tensor.shape[d]);
  std::vector<float> frame;
  // Takes inner contiguous values from each outer block at offset (o * kFrames + t) * inner. For
  // the shape above this gives 64 runs of 8, one frame of 512 values in channel-major order.
  for (std::size_t o = 0; o < outer; ++o) {
    auto start = tensor.values.begin() +
                 static_cast<std::ptrdiff_t>((o * kFrames + static_cast<std::size_t>(t)) * inner);
    frame.insert(frame.end(), start, start + static_cast<std::ptrdiff_t>(inner));
  }
  return frame;
}

// Streams the golden inputs (the encoder's own, or the encoder's golden outputs for the decoders)
// and returns the largest deviation seen for each output.
// Channel 0 carries the reference frames and must give the reference outputs. With a second
// channel, that channel carries the reference frames at half scale and must give what a
// one-channel `companion` state gives for them: channels must not leak into each other.
void stream_and_compare(const NetworkCase& c, State& state, State* companion = nullptr) {
  std::vector<GoldenTensor> inputs;
  for (const std::string& name : c.inputs) {
    // Only the encoder reads its own reference inputs. Each decoder is fed the encoder's reference
    // outputs rather than a streamed encoder's results, so each network is checked on its own.
    bool encoder = c.network == "encoder";
    inputs.push_back(golden_tensor("encoder", encoder ? "input" : "output", name));
  }
  std::vector<GoldenTensor> expected;
  for (const std::string& name : c.outputs)
    expected.push_back(golden_tensor(c.network, "output", name));
  ASSERT_EQ(state.input_count(), inputs.size());
  ASSERT_EQ(state.output_count(), expected.size());
  std::vector<float> worst(expected.size(), 0.0F);
  for (std::int64_t t = 0; t < kFrames; ++t) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto frame = frame_of(inputs[i], t);
      if (companion) {
        // The companion receives its half-scale frame first. The same values are then appended
        // after channel 0 for the two-channel state, because the channel axis leads every input.
        auto half = frame;
        for (float& v : half) v *= 0.5F;
        std::ranges::copy(half, companion->input(i).begin());
        frame.insert(frame.end(), half.begin(), half.end());
      }
      // Only the main state's input size is checked. With two channels it must be exactly twice
      // the size of one reference frame.
      ASSERT_EQ(state.input(i).size(), frame.size()) << c.inputs[i];
      std::ranges::copy(frame, state.input(i).begin());
    }
    ASSERT_TRUE(state.run().has_value());
    if (companion) {
      ASSERT_TRUE(companion->run().has_value());
    }
    for (std::size_t o = 0; o < expected.size(); ++o) {
      auto want = frame_of(expected[o], t);
      // The expected second half is whatever the one-channel companion produced on this step, not
      // a reference value.
      if (companion) {
        auto second = companion->output(o);
        want.insert(want.end(), second.begin(), second.end());
      }
      auto got = state.output(o);
      ASSERT_EQ(got.size(), want.size()) << c.outputs[o];
      for (std::size_t k = 0; k < want.size(); ++k) {
        float error = std::abs(got[k] - want[k]);
        // The NaN check comes before the tolerance check so that a NaN is reported as such,
        // together with its frame.
        ASSERT_FALSE(std::isnan(got[k])) << c.outputs[o] << " frame " << t;
        worst[o] = std::max(worst[o], error);
        // A fatal assertion ends only this helper. The test bodies call it last, so nothing runs
        // after a failure.
        ASSERT_LE(error, kTolerance) << c.network << " " << c.outputs[o] << " frame " << t
                                     << " element " << k << ": " << got[k] << " vs " << want[k];
      }
    }
  }
  // The largest error per output is written as a test property, for example
  // "encoder.lsnr.max_error", so it appears in gtest's report.
  for (std::size_t o = 0; o < expected.size(); ++o)
    ::testing::Test::RecordProperty(c.network + "." + c.outputs[o] + ".max_error",
                                    std::to_string(worst[o]));
}

// Streaming plan of a network, with the packed kernels (optimised) or the plain loops.
std::shared_ptr<const Plan> streaming_plan(const NetworkCase& c, bool optimise,
                                           std::int64_t channels = 1) {
  TypedModel model = streaming_model(c, channels);
  if (optimise) {
    // optimize changes the model in place. Only its error is used here.
    auto optimised = model.optimize();
    if (!optimised) throw std::runtime_error(optimised.error().message);
  }
  auto plan = std::move(model).into_plan();
  if (!plan) throw std::runtime_error(plan.error().message);
  // Returns a shared Plan, so several States can be created from one plan.
  return *plan;
}

// network indexes network_cases(). channels is the leading axis size passed to streaming_plan. The
// GoldenStates suite only ever uses one channel.
struct GoldenCase {
  std::size_t network;
  bool optimise;
  std::int64_t channels = 1;
};

class GoldenNetworks : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenNetworks, StreamingMatchesWholeSequenceFrameByFrame) {
  const NetworkCase& c = network_cases()[GetParam().network];
  auto state = State::create(streaming_plan(c, GetParam().optimise, GetParam().channels));
  ASSERT_TRUE(state.has_value()) << state.error().message;
  if (GetParam().channels == 1) {
    stream_and_compare(c, *state);
    return;
  }
  // The companion is built from its own one-channel plan with the same optimise setting. It
  // supplies the expected outputs for the second channel.
  auto companion = State::create(streaming_plan(c, GetParam().optimise));
  ASSERT_TRUE(companion.has_value());
  stream_and_compare(c, *state, &*companion);
}

class GoldenStates : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenStates, TwoStatesOfOnePlanStreamIndependently) {
  const NetworkCase& c = network_cases()[GetParam().network];
  auto plan = streaming_plan(c, GetParam().optimise, GetParam().channels);
  auto first = State::create(plan);
  ASSERT_TRUE(first.has_value());
  // Advance one state with other inputs so that its memory differs, then check a fresh one.
  for (int step = 0; step < 5; ++step) {
    for (std::size_t i = 0; i < first->input_count(); ++i)
      std::ranges::fill(first->input(i), 0.5F + static_cast<float>(step));
    ASSERT_TRUE(first->run().has_value());
  }
  // The second state is created after the first has run, from the same plan. It must still match
  // the reference from frame 0.
  auto second = State::create(plan);
  ASSERT_TRUE(second.has_value());
  stream_and_compare(c, *second);
}

INSTANTIATE_TEST_SUITE_P(Networks, GoldenNetworks,
                         ::testing::Values(GoldenCase{0, true}, GoldenCase{1, true},
                                           GoldenCase{2, true}, GoldenCase{0, false},
                                           GoldenCase{1, false}, GoldenCase{2, false},
                                           GoldenCase{0, true, 2}, GoldenCase{1, true, 2},
                                           GoldenCase{2, true, 2}),
                         [](const auto& info) {
                           // Builds names such as "erb_decoder_plain_loops" or
                           // "encoder_optimised_two_channels". All two-channel cases are
                           // optimised.
                           return network_cases()[info.param.network].network +
                                  (info.param.optimise ? "_optimised" : "_plain_loops") +
                                  (info.param.channels > 1 ? "_two_channels" : "");
                         });

INSTANTIATE_TEST_SUITE_P(Networks, GoldenStates,
                         ::testing::Values(GoldenCase{0, true}, GoldenCase{1, true},
                                           GoldenCase{2, true}, GoldenCase{0, false},
                                           GoldenCase{1, false}, GoldenCase{2, false}),
                         [](const auto& info) {
                           return network_cases()[info.param.network].network +
                                  (info.param.optimise ? "_optimised" : "_plain_loops");
                         });

// The mask reductions the enhancer appends: with one channel, the maximum over channels and the
// sum scaled by 1/channels both leave the mask as it is.
TEST(GoldenNetworks, MaskReductionsOverOneChannelKeepTheMask) {
  // Uses the ERB decoder, whose single output "m" is the mask.
  const NetworkCase& c = network_cases()[1];
  for (Reducer reducer : {Reducer::Max, Reducer::Sum}) {
    // The model is rebuilt for each reducer because add_reduce and add_mul add nodes to it.
    TypedModel model = streaming_model(c);
    ASSERT_EQ(model.output_count(), 1U);
    Outlet mask = model.output_outlet(0);
    std::string output;
    if (reducer == Reducer::Max) {
      // Reduces over axis 0, the channel axis that streaming_model set to 1.
      ASSERT_TRUE(model.add_reduce("reduce_mask_max", Reducer::Max, {0}, mask).has_value());
      output = "reduce_mask_max";
    } else {
      auto sum = model.add_reduce("reduce_mask_sum", Reducer::Sum, {0}, mask);
      ASSERT_TRUE(sum.has_value());
      // A [1,1,1,1] constant of 1.0 is 1/channels for one channel. Multiplying by it stands for
      // the division.
      auto ch = model.add_const("ch", *Tensor::from_f32({1, 1, 1, 1}, {1.0F}));
      ASSERT_TRUE(ch.has_value());
      ASSERT_TRUE(model.add_mul("reduce_mask_div_ch", *sum, *ch).has_value());
      output = "reduce_mask_div_ch";
    }
    std::vector<std::string_view> names{output};
    // Selecting only the reduced output keeps output_count at 1, so stream_and_compare still
    // compares it against the reference "m".
    ASSERT_TRUE(model.select_outputs(names).has_value());
    // After conversion the time axis is one frame long, so the mask is [1, 1, 1, 32] per step.
    EXPECT_EQ(model.output_fact(0).shape, (std::vector<Dim>{1, 1, 1, 32}));
    ASSERT_TRUE(model.optimize().has_value());
    auto plan = std::move(model).into_plan();
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    auto state = State::create(*plan);
    ASSERT_TRUE(state.has_value());
    stream_and_compare(c, *state);
  }
}

}  // namespace
}  // namespace vornix_infer
