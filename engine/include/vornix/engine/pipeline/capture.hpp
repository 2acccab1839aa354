#pragma once

// The producer side of the input ring, run on the input device's render thread: keeps channel 0
// of each frame, resamples it to the model rate when the device runs at another rate, writes it
// into the input ring, records the block's peak level and wakes the worker. Never allocates,
// locks or blocks; a full ring drops samples.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "vornix/engine/pipeline/resampler.hpp"
#include "vornix/engine/pipeline/ring.hpp"
#include "vornix/engine/pipeline/stats.hpp"
#include "vornix/engine/pipeline/worker.hpp"

namespace vornix_engine::pipeline {

class Capture {
 public:
  // `resampler` is present only when the device rate differs from the model rate; `step` is the
  // device rate divided by the model rate.
  Capture(std::optional<SincResampler> resampler, RingWriter writer, WorkerWake worker,
          std::shared_ptr<Stats> stats, double step)
      : resampler_(std::move(resampler)),
        writer_(std::move(writer)),
        worker_(std::move(worker)),
        stats_(std::move(stats)),
        step_(step) {}

  // Consumes one run of interleaved frames with `channels` channels (0 counts as 1).
  void push(std::span<const float> samples, std::size_t channels) noexcept;

 private:
  void write(float value) noexcept;

  std::optional<SincResampler> resampler_;
  RingWriter writer_;
  WorkerWake worker_;
  std::shared_ptr<Stats> stats_;
  double step_;
};

}  // namespace vornix_engine::pipeline
