#pragma once

// Windowed-sinc interpolator: 257 phases of 24 Blackman-windowed taps, blended linearly between
// neighbouring phases. The caller moves a fractional read position: it calls `feed` while
// `position() >= 1.0` and `interpolate` while `position() < 1.0`, with step = input rate / output
// rate. An output taken at position f after the newest input was fed estimates the input signal
// 12 - f samples before that newest sample. Used by one thread only; never allocates after
// construction.

#include <array>
#include <cstddef>
#include <span>

namespace vornix_engine::pipeline {

class SincResampler {
 public:
  static constexpr std::size_t kTaps = 24;
  static constexpr std::size_t kPhases = 256;  // rows 0..256: the last row closes the blend

  // `cutoff` is the pass band as a fraction of the input's Nyquist frequency, in (0, 1].
  explicit SincResampler(double cutoff);

  // Stores one input sample and moves the read position back by one sample.
  void feed(float value) noexcept;
  // One output sample at the current position; then advances the position by `step`.
  float interpolate(double step) noexcept;

  double position() const noexcept { return position_; }
  // The taps of phase `phase` (0 to 256).
  std::span<const float, kTaps> row(std::size_t phase) const noexcept {
    return std::span<const float, kTaps>(table_.data() + phase * kTaps, kTaps);
  }

 private:
  std::array<float, (kPhases + 1) * kTaps> table_;
  // Each input sample is stored twice (at i and i + 24), so the 24 newest always lie contiguous,
  // oldest first, at history_[index_ .. index_ + 23].
  std::array<float, 2 * kTaps> history_{};
  std::size_t index_ = 0;
  double position_ = 1.0;
};

}  // namespace vornix_engine::pipeline
