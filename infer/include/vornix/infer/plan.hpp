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

// How a plan stores the weights of its matrix-vector products and recurrent layers (together
// nearly all of a network's weight bytes). Fixed16 stores each output's weights as 16-bit
// integers with one f32 scale per output (the largest weight maps to 32767) and widens them in
// the kernel: a step reads half the bytes, each weight is off by at most 1/65534 of its output's
// largest weight, and sums stay in f32. Convolution weights stay f32 in either form.
enum class WeightPrecision : std::uint8_t { Full, Fixed16 };

// Bytes of weights that one step of `plan` reads: the traffic a step brings from memory when
// nothing of the plan stayed in the caches since the last step.
std::size_t weight_bytes(const Plan& plan);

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
