// Damaged model bytes must come back as errors, never as a crash or a read out of bounds (run
// under the address sanitizer in CI): empty input, every kind of truncation, structural damage,
// and random bit flips, on the tiny fixtures and on the three real networks of the model archive.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixture_case.hpp"
#include "support/networks.hpp"
#include "vornix/infer/model.hpp"
#include "vornix/infer/plan.hpp"

namespace vornix_infer {
namespace {

using Bytes = std::vector<std::byte>;

// The bytes of a network of the model archive ("enc.onnx", "erb_dec.onnx", "df_dec.onnx").
Bytes network(std::string_view member) {
  return vornix_infer::testing::network_bytes(member);
}

Bytes fixture_model(const std::string& name) {
  std::string problem;
  auto c = fixtures::load_fixture(name, problem);
  EXPECT_TRUE(c) << problem;
  return c ? c->model : Bytes{};
}

struct GraphField {
  std::size_t tag = 0;  // offset of the field's tag
  std::size_t end = 0;  // one past its last byte; 0 when the model has no graph field
};

// Where the top-level graph field (number 7) of a serialised model lies: any cut before its end
// leaves the model without a complete graph.
GraphField find_graph_field(const Bytes& bytes) {
  std::size_t at = 0;
  auto varint = [&]() {
    std::uint64_t value = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
      const auto byte = std::to_integer<std::uint8_t>(bytes[at++]);
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80u) == 0) break;
    }
    return value;
  };
  while (at < bytes.size()) {
    const std::size_t tag_at = at;
    const std::uint64_t tag = varint();
    switch (tag & 7) {
      case 0:
        varint();
        break;
      case 1:
        at += 8;
        break;
      case 5:
        at += 4;
        break;
      case 2: {
        const std::uint64_t length = varint();
        at += length;
        if ((tag >> 3) == 7) return {tag_at, at};
        break;
      }
      default:
        return {};
    }
  }
  return {};
}

// Goes as far through the conversion as the damaged model allows. Every step may fail; none may
// crash. Returns whether loading failed.
bool load_fails_and_rest_is_safe(const Bytes& bytes, const fixtures::FixtureCase* facts) {
  auto model = InferenceModel::load_onnx(bytes);
  if (!model) {
    EXPECT_FALSE(model.error().message.empty());
    return true;
  }
  if (facts == nullptr) return false;
  const Symbol symbol = model->symbol("S");
  for (std::size_t i = 0; i < facts->inputs.size(); ++i) {
    std::vector<Dim> dims;
    for (const auto& dim : facts->inputs[i].fact) {
      dims.push_back(dim == "S" ? Dim(symbol) : Dim(std::stoll(dim)));
    }
    if (!model->set_input_fact(i, Fact::f32(dims))) return false;
  }
  if (!model->analyse(true)) return false;
  auto typed = std::move(*model).into_typed();
  if (!typed || !typed->simplify()) return false;
  if (facts->streaming()) {
    auto streamed = std::move(*typed).into_streaming(symbol, 1);
    if (!streamed) return false;
    typed = std::move(*streamed).into_typed();
    if (!typed) return false;
  }
  if (!typed->optimize()) return false;
  auto plan = std::move(*typed).into_plan();
  if (!plan) return false;
  auto state = State::create(*plan);
  if (!state) return false;
  for (int step = 0; step < 3; ++step) (void)state->run();
  return false;
}

TEST(BadModelBytes, EmptyAndTinyInputsAreErrors) {
  const Bytes empty;
  EXPECT_FALSE(InferenceModel::load_onnx(empty));
  for (std::uint8_t first = 0; first < 255; ++first) {
    const Bytes one{std::byte{first}};
    EXPECT_FALSE(InferenceModel::load_onnx(one)) << "single byte " << int(first);
  }
  const Bytes garbage{std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff},
                      std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff},
                      std::byte{0xff}, std::byte{0xff}, std::byte{0x01}};
  EXPECT_FALSE(InferenceModel::load_onnx(garbage));
}

const char* const kFixtures[] = {"conv_grouped_strided_padded", "gru_sequence_lbr1",
                                 "stream_grouped_linear_gru_head", "reshape_from_shape_subgraph",
                                 "stream_conv_transpose_skip_add"};

TEST(BadModelBytes, EveryTruncationOfAFixtureBeforeItsGraphEndsIsAnError) {
  for (const char* name : kFixtures) {
    const Bytes whole = fixture_model(name);
    const std::size_t graph_end = find_graph_field(whole).end;
    ASSERT_GT(graph_end, 0u) << name;
    for (std::size_t length = 0; length < graph_end; ++length) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_FALSE(InferenceModel::load_onnx(cut)) << name << " cut to " << length << " bytes";
    }
  }
}

TEST(BadModelBytes, TruncatedNetworksAreErrors) {
  for (const char* member : {"enc.onnx", "erb_dec.onnx", "df_dec.onnx"}) {
    const Bytes whole = network(member);
    ASSERT_FALSE(whole.empty()) << member << " is not in the model archive";
    const std::size_t graph_end = find_graph_field(whole).end;
    ASSERT_GT(graph_end, 0u) << member;
    std::vector<std::size_t> lengths{
        0, 1, 2, 5, 16, 100, graph_end - 1, graph_end - 2, graph_end / 2};
    std::mt19937 generator(7);
    for (int i = 0; i < 40; ++i) lengths.push_back(generator() % graph_end);
    for (std::size_t length : lengths) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_FALSE(InferenceModel::load_onnx(cut)) << member << " cut to " << length;
    }
  }
}

TEST(BadModelBytes, StructuralDamageIsAnError) {
  const Bytes whole = fixture_model("conv_attribute_defaults");
  ASSERT_FALSE(whole.empty());
  struct Damage {
    const char* what;
    void (*apply)(Bytes&);
  };
  const Damage damages[] = {
      {"graph length past the end",
       [](Bytes& b) {
         // A huge varint put in front of the graph's real length.
         const auto at = static_cast<std::ptrdiff_t>(find_graph_field(b).tag) + 1;
         b.insert(b.begin() + at,
                  {std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0x7f}});
       }},
      {"graph length one byte short",
       [](Bytes& b) {
         // The graph's length varint shrinks by one (the fixtures' graphs are < 16 KiB, two
         // bytes of varint at most): its last nested field is then cut.
         const std::size_t at = find_graph_field(b).tag + 1;
         if ((std::to_integer<unsigned>(b[at]) & 0x7fu) != 0) {
           b[at] = std::byte(std::to_integer<unsigned>(b[at]) - 1);
         } else {
           b[at] = std::byte(0xff);
           b[at + 1] = std::byte(std::to_integer<unsigned>(b[at + 1]) - 1);
         }
       }},
      {"unknown wire type at the top level", [](Bytes& b) { b[0] = std::byte{0x0f}; }},
      {"operator renamed to one that does not exist",
       [](Bytes& b) {
         const std::string_view needle = "Conv";
         for (std::size_t i = 0; i + needle.size() <= b.size(); ++i) {
           if (std::string_view(reinterpret_cast<const char*>(&b[i]), needle.size()) == needle) {
             b[i] = std::byte{'X'};
             return;
           }
         }
       }},
  };
  for (const Damage& damage : damages) {
    Bytes bytes = whole;
    damage.apply(bytes);
    ASSERT_NE(bytes, whole) << damage.what;
    auto model = InferenceModel::load_onnx(bytes);
    if (model) {
      // An unknown operator may only be noticed when its facts are settled; it must be refused
      // by then.
      auto analysed = model->analyse(false);
      EXPECT_FALSE(analysed) << damage.what;
    }
  }
}

TEST(BadModelBytes, RandomBitFlipsNeverCrashTheConversion) {
  std::mt19937 generator(12345);
  int refused = 0, flips = 0;
  for (const char* name : kFixtures) {
    std::string problem;
    const auto c = fixtures::load_fixture(name, problem);
    ASSERT_TRUE(c) << problem;
    for (int i = 0; i < 150; ++i) {
      Bytes bytes = c->model;
      const std::size_t at = generator() % bytes.size();
      bytes[at] ^= std::byte(1u << (generator() % 8));
      refused += load_fails_and_rest_is_safe(bytes, &*c) ? 1 : 0;
      ++flips;
    }
  }
  // Many flips land in weights and merely change numbers; those in tags, lengths and names
  // must have been caught (and none read past a buffer, which the sanitizer build reports).
  RecordProperty("refused_flips", refused);
  EXPECT_GT(refused, flips / 20) << refused << " of " << flips << " flips refused";
}

TEST(BadModelBytes, BitFlipsInTheRealNetworksNeverCrashTheLoader) {
  std::mt19937 generator(99);
  for (const char* member : {"enc.onnx", "erb_dec.onnx", "df_dec.onnx"}) {
    const Bytes whole = network(member);
    ASSERT_FALSE(whole.empty()) << member;
    // The structure (names, shapes, attributes) sits in front of the weights in some exports and
    // behind them in others, so flips are spread over both ends as well as at random.
    for (int i = 0; i < 60; ++i) {
      Bytes bytes = whole;
      std::size_t at = generator() % bytes.size();
      if (i % 3 == 0) at = generator() % std::min<std::size_t>(4096, bytes.size());
      if (i % 3 == 1)
        at = bytes.size() - 1 - generator() % std::min<std::size_t>(4096, bytes.size());
      bytes[at] ^= std::byte(1u << (generator() % 8));
      load_fails_and_rest_is_safe(bytes, nullptr);
    }
  }
}

}  // namespace
}  // namespace vornix_infer

namespace vornix_infer {
namespace {

// Inputs the loader fuzzer found; each once broke the analysis (undefined behaviour or a write
// past a fixed-size array), so the sanitizer builds guard against their return.
Bytes fuzz_finding(const std::string& name) {
  std::ifstream file(std::string(VORNIX_SOURCE_DIR) + "/infer/tests/fixtures/fuzz_findings/" + name,
                     std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::vector<char> chars((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Bytes bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

TEST(FuzzFindings, ValueOfRankAboveTheSupportedIsRefusedByName) {
  auto model = InferenceModel::load_onnx(fuzz_finding("rank_above_supported.bin"));
  ASSERT_TRUE(model) << model.error().message;
  auto analysed = model->analyse(false);
  ASSERT_FALSE(analysed);
  EXPECT_NE(analysed.error().message.find("rank 9 is above the supported 8"), std::string::npos)
      << analysed.error().message;
}

TEST(FuzzFindings, SliceStepNearTheIntegerLimitIsCountedWithoutOverflow) {
  auto model = InferenceModel::load_onnx(fuzz_finding("slice_huge_step.bin"));
  ASSERT_TRUE(model) << model.error().message;
  auto analysed = model->analyse(false);
  EXPECT_TRUE(analysed) << analysed.error().message;
}

TEST(FuzzFindings, Int64ProductBeyondTheLimitWrapsInsteadOfOverflowing) {
  // Constant folding multiplies the model's int64 values; past the type's range the product
  // wraps (two's complement), as integer tensors do, instead of being undefined behaviour.
  auto model = InferenceModel::load_onnx(fuzz_finding("int64_product_overflow.bin"));
  ASSERT_TRUE(model) << model.error().message;
  // The analysis gets past the folded product and refuses the model at a later node.
  auto analysed = model->analyse(false);
  ASSERT_FALSE(analysed);
  EXPECT_NE(analysed.error().message.find("(Conv)"), std::string::npos) << analysed.error().message;
}

}  // namespace
}  // namespace vornix_infer
