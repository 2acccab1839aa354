/*
 * Runs the denoiser on its own named thread. The thread builds the denoiser from the factory and
 * sends either the error or the model's rate and hop over the ready channel. It then moves whole
 * hops from the input ring through the denoiser to the output ring until the stop flag is set.
 * When less than a hop is waiting it parks, to be woken by capture or by the timeout. A guard
 * raises the failure flag whenever the thread's body is left before stop was set. Worker's
 * destructor sets stop, wakes the thread and joins it.
 */
#include "vornix/engine/pipeline/worker.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "vornix/base/thread.hpp"
#include "vornix/host/realtime.hpp"

namespace vornix_engine::pipeline {

// NaN and non-positive values give 0, values at or above the maximum give the maximum, and others
// truncate. Example: 480.7 gives 480.
std::uint32_t saturate_to_u32(double value) noexcept {
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (!(value > 0.0)) return 0;
  if (value >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

void run_worker(std::unique_ptr<denoiser::Denoiser> denoiser, RingReader input, RingWriter output,
                const StopFlag& stop, vornix_base::Parker& parker,
                std::chrono::nanoseconds idle_park) {
  const std::size_t hop = denoiser->hop_size();
  const double rate = denoiser->sample_rate();
  // A refusal leaves the thread at ordinary priority, which still works, only with less margin.
  (void)vornix_host::promote_current_thread_to_realtime(saturate_to_u32(static_cast<double>(hop)),
                                                        static_cast<double>(saturate_to_u32(rate)));

  std::vector<float> in_block(hop, 0.0f);
  std::vector<float> out_block(hop, 0.0f);
  // The acquire load pairs with the release store in ~Worker.
  while (!stop->load(std::memory_order_acquire)) {
    // Never a partial hop: the enhancer's state advances by exactly one hop per call.
    if (input.available() < hop) {
      // Ends early when the capture side unparks the shared Parker, otherwise after idle_park.
      parker.park_timeout(idle_park);
      continue;
    }
    // The available() call above just refreshed the cached tail that pop_block checks, so a whole
    // hop is there.
    input.pop_block(in_block);
    denoiser->process(in_block, out_block);
    // A full output ring drops the whole hop; its input stays consumed.
    (void)output.push_block(out_block);
  }
}

namespace {

// Raises the failure flag when the thread's body is left before the stop flag was set, by a
// return or by an exception on its way to the thread's entry.
class RaiseUnlessStopped {
 public:
  // Holds references to the thread function's parameters, which outlive this guard.
  RaiseUnlessStopped(const StopFlag& stop, const FailureFlag& failed)
      : stop_(stop), failed_(failed) {}
  RaiseUnlessStopped(const RaiseUnlessStopped&) = delete;
  RaiseUnlessStopped& operator=(const RaiseUnlessStopped&) = delete;
  ~RaiseUnlessStopped() {
    // A null failure flag is skipped.
    if (failed_ && !stop_->load(std::memory_order_acquire)) {
      failed_->store(true, std::memory_order_release);
    }
  }

 private:
  const StopFlag& stop_;
  const FailureFlag& failed_;
};

}  // namespace

void denoiser_thread_main(const DenoiserFactory& make, vornix_base::Sender<ReadyMessage> ready,
                          RingReader input, RingWriter output, StopFlag stop, FailureFlag failed,
                          WorkerWake wake, std::chrono::nanoseconds idle_park) {
  // Declared first, so it is destroyed last. Example: a factory error returns early with stop
  // unset, so the failure flag is raised.
  const RaiseUnlessStopped raise_on_end(stop, failed);
  auto built = make();
  if (!built) {
    (void)ready.send(std::unexpected(std::move(built.error())));
    return;
  }
  std::unique_ptr<denoiser::Denoiser> denoiser = std::move(*built);
  const ModelFormat format{denoiser->sample_rate(), denoiser->hop_size()};
  (void)ready.send(format);
  run_worker(std::move(denoiser), std::move(input), std::move(output), stop, *wake, idle_park);
}

std::expected<Worker, std::string> Worker::spawn(DenoiserFactory make,
                                                 vornix_base::Sender<ReadyMessage> ready,
                                                 RingReader input, RingWriter output, StopFlag stop,
                                                 FailureFlag failed,
                                                 std::chrono::nanoseconds idle_park) {
  auto wake = std::make_shared<vornix_base::Parker>();
  // `stop` and `wake` are copied, so the returned Worker shares them with the thread; the other
  // captures are moved in.
  auto thread = vornix_base::spawn_named(
      "denoiser",
      [make = std::move(make), ready = std::move(ready), input = std::move(input),
       output = std::move(output), stop, failed = std::move(failed), wake, idle_park]() mutable {
        denoiser_thread_main(make, std::move(ready), std::move(input), std::move(output),
                             std::move(stop), std::move(failed), std::move(wake), idle_park);
      });
  // When no thread starts, the lambda and the ring ends it holds are destroyed, and the failure
  // flag is not raised.
  if (!thread) return std::unexpected(std::move(thread.error()));
  return Worker(std::move(stop), std::move(wake), std::move(*thread));
}

// A moved-from Worker has a null stop flag. Stop is stored before the unpark, so the woken thread
// sees it and leaves its loop.
Worker::~Worker() {
  if (stop_) stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) {
    wake_->unpark();
    thread_.join();
  }
}

}  // namespace vornix_engine::pipeline
