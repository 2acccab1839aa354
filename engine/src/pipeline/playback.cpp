#include "vornix/engine/pipeline/playback.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vornix_engine::pipeline {
namespace {

constexpr double kNoMinimum = std::numeric_limits<double>::max();
// Room for the resampler's reach beyond one buffer.
constexpr double kThresholdMargin = 144.0;

}  // namespace

Playback::Playback(SincResampler resampler, RingReader reader, double step, double hop)
    : resampler_(std::move(resampler)),
      reader_(std::move(reader)),
      step_(step),
      hop_(hop),
      window_min_(kNoMinimum) {}

void Playback::fix_thresholds(std::size_t count) noexcept {
  // Sized by the first buffer: a hop arrives all at once, so the fill must cover the hop plus two
  // buffers before sound starts, and the correction keeps one buffer in reserve.
  const double consumed = static_cast<double>(count) * step_;
  thresholds_ = Thresholds{hop_ + 2.0 * consumed + kThresholdMargin, consumed + kThresholdMargin};
}

void Playback::reset_window() noexcept {
  window_min_ = kNoMinimum;
  window_consumed_ = 0.0;
}

void Playback::update_correction(double fill, double consumed, double previous_min,
                                 double previous_consumed) noexcept {
  const double expected = fill - consumed;
  window_min_ = std::isnan(previous_min) ? expected : std::min(expected, previous_min);
  window_consumed_ = previous_consumed + consumed;
  if (window_consumed_ >= kCorrectionWindow) {
    correction_ = std::clamp((window_min_ - thresholds_->low) * kCorrectionGain, -kCorrectionLimit,
                             kCorrectionLimit);
    reset_window();
  }
}

void Playback::pull(std::span<float> out) noexcept {
  const std::size_t count = out.size();
  const double fill = static_cast<double>(reader_.available());
  if (!thresholds_) fix_thresholds(count);
  const Thresholds limits = *thresholds_;

  if (priming_) {
    if (fill < limits.target) {
      std::fill(out.begin(), out.end(), 0.0f);
      return;
    }
    priming_ = false;
    reset_window();
  }

  double previous_min = window_min_;
  double previous_consumed = window_consumed_;
  if (fill > limits.target + kPlaybackExcess) {
    // A backlog this large is latency nobody wants back; jump to the target at once. The skip
    // cannot fail: the excess is smaller than the fill just measured.
    (void)reader_.skip(static_cast<std::size_t>(fill - limits.target));
    ++skips_;
    previous_min = kNoMinimum;
    previous_consumed = 0.0;
  }

  const double step = (1.0 + correction_) * step_;
  update_correction(fill, static_cast<double>(count) * step, previous_min, previous_consumed);

  for (std::size_t i = 0; i < count; ++i) {
    while (resampler_.position() >= 1.0) {
      const auto sample = reader_.pop();
      if (!sample) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.end(), 0.0f);
        priming_ = true;
        ++underruns_;
        return;
      }
      resampler_.feed(*sample);
    }
    out[i] = resampler_.interpolate(step);
  }
}

}  // namespace vornix_engine::pipeline
