#include "vornix/engine/pipeline/capture.hpp"

#include <algorithm>
#include <cmath>

namespace vornix_engine::pipeline {

void Capture::push(std::span<const float> samples, std::size_t channels) noexcept {
  const std::size_t stride = channels == 0 ? 1 : channels;
  float block_peak = 0.0f;
  for (std::size_t i = 0; i < samples.size(); i += stride) {
    const float value = samples[i];
    // The comparison is false for NaN, which therefore never raises the peak.
    if (std::abs(value) > block_peak) block_peak = std::abs(value);
    write(value);
  }
  // The meter shows levels up to full scale; louder (or infinite) input reads as full scale.
  stats_->raise_peak(std::min(block_peak, 1.0f));
  worker_->unpark();
}

void Capture::write(float value) noexcept {
  if (!resampler_) {
    (void)writer_.push(value);
    return;
  }
  resampler_->feed(value);
  while (resampler_->position() < 1.0) (void)writer_.push(resampler_->interpolate(step_));
}

}  // namespace vornix_engine::pipeline
