#pragma once

// The engine's view of an enhancer: one block of `hop_size` samples at `sample_rate` in, one block
// out. Everything here runs on the pipeline's "denoiser" worker thread; a denoiser is never shared.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace vornix_engine::denoiser {

class Denoiser {
 public:
  virtual ~Denoiser() = default;
  // Rate, in Hz, of the samples that `process` takes and gives.
  virtual double sample_rate() const = 0;
  // Number of samples in one block.
  virtual std::size_t hop_size() const = 0;
  // Enhances one block; both blocks hold at least `hop_size` samples. Never allocates.
  virtual void process(std::span<const float> input, std::span<float> output) = 0;
};

// Loads the compiled-in model, builds the enhancer with the engine's fixed settings and warms it
// up with 8 hops of silence. Fails with the enhancer's error text.
std::expected<std::unique_ptr<Denoiser>, std::string> make_denoiser();

}  // namespace vornix_engine::denoiser
