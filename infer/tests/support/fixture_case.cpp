/*
 * Loads a named test case from two files in the fixtures directory: the model as raw bytes from
 * `<name>.onnx`, and a line-based `<name>.case` text. In the text, each `input` and `output` line
 * is followed by a `values` line holding a shape and numbers. A `refuse` line names the node that
 * streaming conversion must reject. `streaming_axis` and `streaming` find the axis marked "S" in
 * input facts, and `frame_of` slices one time step out of row-major values so a test can feed or
 * check frame by frame.
 */
#include "support/fixture_case.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace vornix_infer::fixtures {
namespace {

// Built on std::getline, so "1,S,4" gives {"1", "S", "4"}, empty text gives no parts, and a
// trailing separator adds no empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

// The line reads "values", then a comma-separated shape or "scalar", then the numbers. A scalar
// has an empty shape and so needs exactly one number. Shape 2,3 needs exactly 6. A non-numeric
// dimension makes std::stoll throw.
bool parse_values(const std::string& line, Values& values, std::string& problem) {
  std::istringstream stream(line);
  std::string keyword, shape;
  stream >> keyword >> shape;
  if (keyword != "values") {
    problem = "expected a values line, found: " + line.substr(0, 40);
    return false;
  }
  values.shape.clear();
  if (shape != "scalar") {
    for (const std::string& dim : split(shape, ',')) values.shape.push_back(std::stoll(dim));
  }
  std::size_t count = 1;
  for (std::int64_t dim : values.shape) count *= static_cast<std::size_t>(dim);
  values.data.clear();
  float value = 0;
  while (stream >> value) values.data.push_back(value);
  if (values.data.size() != count) {
    problem = "values line holds " + std::to_string(values.data.size()) + " numbers, shape needs " +
              std::to_string(count);
    return false;
  }
  return true;
}

}  // namespace

// The position of the first "S" entry in the fact, or -1 when the input has no streaming axis.
int CaseInput::streaming_axis() const {
  for (std::size_t axis = 0; axis < fact.size(); ++axis) {
    if (fact[axis] == "S") return static_cast<int>(axis);
  }
  return -1;
}

// A single input with an "S" axis is enough to make the whole case streaming.
bool FixtureCase::streaming() const {
  for (const CaseInput& input : inputs) {
    if (input.streaming_axis() >= 0) return true;
  }
  return false;
}

// VORNIX_SOURCE_DIR has to be defined when this file is compiled; paths do not depend on the
// working directory.
std::string fixture_path(const std::string& file) {
  return std::string(VORNIX_SOURCE_DIR) + "/infer/tests/fixtures/" + file;
}

std::optional<FixtureCase> load_fixture(const std::string& name, std::string& problem) {
  FixtureCase result;
  std::ifstream model(fixture_path(name + ".onnx"), std::ios::binary);
  if (!model) {
    problem = "missing " + name + ".onnx";
    return std::nullopt;
  }
  // The whole file is read as chars, then copied byte by byte into the std::byte vector the model
  // loader takes.
  const std::string bytes{std::istreambuf_iterator<char>(model), {}};
  result.model.resize(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) result.model[i] = std::byte(bytes[i]);

  std::ifstream text(fixture_path(name + ".case"));
  if (!text) {
    problem = "missing " + name + ".case";
    return std::nullopt;
  }
  std::string line;
  // Blank lines give an empty keyword and are skipped. A later `refuse` line replaces an earlier
  // one.
  while (std::getline(text, line)) {
    std::istringstream stream(line);
    std::string keyword;
    stream >> keyword;
    if (keyword == "input") {
      CaseInput input;
      std::string fact;
      stream >> input.name >> fact;
      input.fact = split(fact, ',');
      // The line right after an input or output line must be its values line.
      if (!std::getline(text, line) || !parse_values(line, input.values, problem)) {
        return std::nullopt;
      }
      result.inputs.push_back(std::move(input));
    } else if (keyword == "output") {
      CaseOutput output;
      // The output's streaming axis is given as an integer on the output line itself, not taken
      // from an input fact.
      stream >> output.name >> output.streaming_axis;
      if (!std::getline(text, line) || !parse_values(line, output.values, problem)) {
        return std::nullopt;
      }
      result.outputs.push_back(std::move(output));
    } else if (keyword == "refuse") {
      std::string node;
      stream >> node;
      result.refused_node = node;
    } else if (!keyword.empty()) {
      problem = "unknown line in " + name + ".case: " + line.substr(0, 40);
      return std::nullopt;
    }
  }
  return result;
}

// Values are row-major, so the elements before `axis` form `outer` blocks, each holding `frames`
// runs of `inner` elements. For shape [2, 1, 5, 4], axis 2 and t 3, outer is 2 and inner 4, and
// the runs start at (0*5+3)*4 = 12 and (1*5+3)*4 = 32. `t` is not range-checked.
std::vector<float> frame_of(const Values& values, int axis, std::int64_t t) {
  std::size_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= static_cast<std::size_t>(values.shape[i]);
  for (std::size_t i = static_cast<std::size_t>(axis) + 1; i < values.shape.size(); ++i) {
    inner *= static_cast<std::size_t>(values.shape[i]);
  }
  const auto frames = static_cast<std::size_t>(values.shape[static_cast<std::size_t>(axis)]);
  std::vector<float> frame;
  frame.reserve(outer * inner);
  for (std::size_t o = 0; o < outer; ++o) {
    const float* begin = values.data.data() + (o * frames + static_cast<std::size_t>(t)) * inner;
    frame.insert(frame.end(), begin, begin + inner);
  }
  return frame;
}

}  // namespace vornix_infer::fixtures
