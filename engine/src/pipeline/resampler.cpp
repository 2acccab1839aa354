#include "vornix/engine/pipeline/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vornix_engine::pipeline {
namespace {

double blackman(double w) {
  using std::numbers::pi;
  return 0.42 - 0.5 * std::cos(2.0 * pi * w) + 0.08 * std::cos(4.0 * pi * w);
}

float dot(const float* window, const float* taps) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < SincResampler::kTaps; ++k) sum += window[k] * taps[k];
  return sum;
}

}  // namespace

SincResampler::SincResampler(double cutoff) {
  using std::numbers::pi;
  for (std::size_t phase = 0; phase <= kPhases; ++phase) {
    const double frac = static_cast<double>(phase) * 0.00390625;
    std::array<double, kTaps> taps{};
    double sum = 0.0;
    for (std::size_t i = 0; i < kTaps; ++i) {
      const double x = static_cast<double>(i) - 11.0 - frac;
      const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(pi * x * cutoff) / (pi * x * cutoff);
      const double w = std::clamp((x + 12.0) / 24.0, 0.0, 1.0);
      taps[i] = blackman(w) * sinc;
      sum += taps[i];
    }
    // Normalising each row keeps the gain at zero frequency exactly 1 for every phase and cutoff,
    // which is why the sinc itself is not scaled by the cutoff.
    for (std::size_t i = 0; i < kTaps; ++i) {
      table_[phase * kTaps + i] = static_cast<float>(taps[i] / sum);
    }
  }
}

void SincResampler::feed(float value) noexcept {
  history_[index_] = value;
  history_[index_ + kTaps] = value;
  index_ = index_ + 1 == kTaps ? 0 : index_ + 1;
  position_ -= 1.0;
}

float SincResampler::interpolate(double step) noexcept {
  const double t = static_cast<double>(kPhases) * position_;
  // A negative position reads phase 0; at most 255 so that phase + 1 is still a row.
  const std::size_t phase = t > 0.0 ? std::min(static_cast<std::size_t>(t), kPhases - 1) : 0;
  const float frac = static_cast<float>(t - static_cast<double>(phase));
  const float* window = history_.data() + index_;
  const float a = dot(window, table_.data() + phase * kTaps);
  const float b = dot(window, table_.data() + (phase + 1) * kTaps);
  position_ += step;
  return a + (b - a) * frac;
}

}  // namespace vornix_engine::pipeline
