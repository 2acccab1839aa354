#pragma once

// Running a model. A `Plan` is immutable and may be shared; a `State` holds one stream's memory
// (delay lines, recurrent hidden states) and every buffer a step needs, all made by `create`.
// `run` advances the stream by one frame and never allocates, locks or blocks: fill the input
// buffers, call `run`, read the output buffers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "vornix/infer/error.hpp"

namespace vornix_infer {

class Plan;
struct StateImpl;

class State {
 public:
  static Result<State> create(std::shared_ptr<const Plan> plan);

  State(State&&) noexcept;
  State& operator=(State&&) noexcept;
  ~State();

  std::size_t input_count() const;
  std::size_t output_count() const;
  // The buffer of input `i` for the next step (row-major, shape `input_shape(i)`).
  std::span<float> input(std::size_t i);
  std::span<const std::int64_t> input_shape(std::size_t i) const;
  // One step. Outputs stay valid until the next `run`.
  Result<void> run();
  std::span<const float> output(std::size_t i) const;
  std::span<const std::int64_t> output_shape(std::size_t i) const;

 private:
  explicit State(std::unique_ptr<StateImpl> impl);
  std::unique_ptr<StateImpl> impl_;
};

}  // namespace vornix_infer
