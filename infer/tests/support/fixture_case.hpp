#pragma once

// Reads the operator fixtures written by fixtures/make_fixtures.py: a tiny .onnx model and a
// .case text file with its inputs (facts and whole-sequence values) and expected outputs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornix_infer::fixtures {

struct Values {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

struct CaseInput {
  std::string name;
  std::vector<std::string> fact;  // one entry per axis: a length, or "S"
  Values values;
  int streaming_axis() const;  // the axis whose fact is "S", or -1
};

struct CaseOutput {
  std::string name;
  int streaming_axis = -1;
  Values values;
};

struct FixtureCase {
  std::vector<std::byte> model;
  std::vector<CaseInput> inputs;
  std::vector<CaseOutput> outputs;
  std::optional<std::string> refused_node;
  bool streaming() const;
};

// Loads <fixtures>/<name>.onnx and <name>.case; a broken or missing file is a test failure
// reported through the returned text.
std::optional<FixtureCase> load_fixture(const std::string& name, std::string& problem);

std::string fixture_path(const std::string& file);

// The elements of frame `t` along `axis` of a whole-sequence value.
std::vector<float> frame_of(const Values& values, int axis, std::int64_t t);

}  // namespace vornix_infer::fixtures
