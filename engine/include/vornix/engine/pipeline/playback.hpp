#pragma once

// The consumer side of the output ring, run on the virtual device's IO thread: fills each device
// buffer from the ring at the device's rate. It outputs silence until the ring holds a target
// fill (priming), throws away a backlog far above the target, nudges the resampling step by at
// most 0.1% so that the fill settles near a low mark whatever the clocks' drift, and primes again
// after an underrun. Never allocates, locks or blocks.
//
// All fills and thresholds are counted in samples of the ring (the model rate); `pull` counts
// device frames.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vornix/engine/pipeline/resampler.hpp"
#include "vornix/engine/pipeline/ring.hpp"

namespace vornix_engine::pipeline {

// A fill this far above the target is discarded down to the target.
inline constexpr double kPlaybackExcess = 2400.0;
// Input samples over which the smallest fill is watched before the step is corrected.
inline constexpr double kCorrectionWindow = 4800.0;
inline constexpr double kCorrectionGain = 1e-5;
inline constexpr double kCorrectionLimit = 0.001;

class Playback {
 public:
  struct Thresholds {
    double target = 0.0;  // fill at which priming ends
    double low = 0.0;     // fill that the drift correction steers towards
  };

  // `step` is the model rate divided by the device rate; `hop` the model's hop size.
  Playback(SincResampler resampler, RingReader reader, double step, double hop);

  // Fills `out` completely, one sample per device frame.
  void pull(std::span<float> out) noexcept;

  // Observers for the thread that pulls.
  std::optional<Thresholds> thresholds() const noexcept { return thresholds_; }
  double correction() const noexcept { return correction_; }
  bool priming() const noexcept { return priming_; }
  // Samples waiting in the ring now.
  std::size_t fill() noexcept { return reader_.available(); }
  // Times the ring ran dry while playing, and times a backlog was thrown away.
  std::uint64_t underruns() const noexcept { return underruns_; }
  std::uint64_t skips() const noexcept { return skips_; }

 private:
  void fix_thresholds(std::size_t count) noexcept;
  void update_correction(double fill, double consumed, double previous_min,
                         double previous_consumed) noexcept;
  void reset_window() noexcept;

  std::optional<Thresholds> thresholds_;
  SincResampler resampler_;
  RingReader reader_;
  double step_;
  double hop_;
  double correction_ = 0.0;
  double window_min_;
  double window_consumed_ = 0.0;
  bool priming_ = true;
  std::uint64_t underruns_ = 0;
  std::uint64_t skips_ = 0;
};

}  // namespace vornix_engine::pipeline
