#pragma once

// A `Denoiser` that hands its input back unchanged (times `gain`) and counts its calls, so that
// tests can drive the worker without the model.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

#include "vornix/engine/denoiser.hpp"

namespace vornix_engine::test_support {

class PassThroughDenoiser final : public denoiser::Denoiser {
 public:
  PassThroughDenoiser(double sample_rate, std::size_t hop, std::shared_ptr<std::atomic<int>> calls,
                      float gain = 1.0f)
      : sample_rate_(sample_rate), hop_(hop), calls_(std::move(calls)), gain_(gain) {}

  double sample_rate() const override { return sample_rate_; }
  std::size_t hop_size() const override { return hop_; }
  void process(std::span<const float> input, std::span<float> output) override {
    std::transform(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(hop_), output.begin(),
                   [this](float x) { return x * gain_; });
    calls_->fetch_add(1, std::memory_order_release);
  }

 private:
  double sample_rate_;
  std::size_t hop_;
  std::shared_ptr<std::atomic<int>> calls_;
  float gain_;
};

}  // namespace vornix_engine::test_support
