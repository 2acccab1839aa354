#pragma once

// The "denoiser" worker: builds the enhancer, announces the model's rate and hop, then moves whole
// hops from the input ring through the `Denoiser` into the output ring until told to stop. Short
// of input it parks for at most `kWorkerIdlePark`; the capture callback wakes it after every
// block. Apart from that park, its loop never allocates, locks or blocks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vornix/base/channel.hpp"
#include "vornix/base/parker.hpp"
#include "vornix/engine/denoiser.hpp"
#include "vornix/engine/pipeline/ring.hpp"

namespace vornix_engine::pipeline {

inline constexpr std::chrono::milliseconds kWorkerIdlePark{50};

// What the worker announces once, after building its denoiser.
struct ModelFormat {
  double sample_rate = 0.0;
  std::size_t hop_size = 0;
};
using ReadyMessage = std::expected<ModelFormat, std::string>;

// Builds the enhancer on the worker thread; the running program passes `denoiser::make_denoiser`.
using DenoiserFactory =
    std::function<std::expected<std::unique_ptr<denoiser::Denoiser>, std::string>()>;

using StopFlag = std::shared_ptr<std::atomic<bool>>;
// The pipeline's failure flag: raised by device callbacks and by a worker that ends on its own,
// read by the engine's watchdog.
using FailureFlag = std::shared_ptr<std::atomic<bool>>;
// The worker thread's parker: the worker parks on it; `Capture` and the `Worker`'s drop unpark it.
using WorkerWake = std::shared_ptr<vornix_base::Parker>;

// The worker loop on the current thread: runs until `stop` reads true (checked before every turn),
// then releases the denoiser and both ring ends.
void run_worker(std::unique_ptr<denoiser::Denoiser> denoiser, RingReader input, RingWriter output,
                const StopFlag& stop, vornix_base::Parker& parker,
                std::chrono::nanoseconds idle_park = kWorkerIdlePark);

// The body of the thread "denoiser": builds the denoiser with `make`, sends the ready message
// (success with its rate and hop, or the failure text; a failed send is ignored) and, when the
// build succeeded, runs the worker loop. However the body ends before `stop` was set (a failed
// build, a fatal error or any other exception on its way out), it raises `failed` first: a worker
// gone while its pipeline looks alive would leave the virtual microphone silent for good.
void denoiser_thread_main(const DenoiserFactory& make, vornix_base::Sender<ReadyMessage> ready,
                          RingReader input, RingWriter output, StopFlag stop, FailureFlag failed,
                          WorkerWake wake, std::chrono::nanoseconds idle_park = kWorkerIdlePark);

// Owns the thread "denoiser". Dropping it sets the stop flag, wakes the thread and joins it; a
// thread that ended by a fatal error is joined the same way.
class Worker {
 public:
  // Starts the thread "denoiser" running `denoiser_thread_main`. Fails with the system's text
  // when the thread cannot be created.
  static std::expected<Worker, std::string> spawn(
      DenoiserFactory make, vornix_base::Sender<ReadyMessage> ready, RingReader input,
      RingWriter output, StopFlag stop, FailureFlag failed,
      std::chrono::nanoseconds idle_park = kWorkerIdlePark);

  Worker(Worker&& other) noexcept = default;
  Worker& operator=(Worker&&) = delete;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // The handle through which the capture callback wakes the thread.
  const WorkerWake& wake() const noexcept { return wake_; }

 private:
  Worker(StopFlag stop, WorkerWake wake, std::thread thread)
      : stop_(std::move(stop)), wake_(std::move(wake)), thread_(std::move(thread)) {}

  StopFlag stop_;
  WorkerWake wake_;
  std::thread thread_;
};

// The rate or hop handed to the real-time request: truncated, negative or NaN giving 0 and values
// beyond the 32-bit range giving its maximum.
std::uint32_t saturate_to_u32(double value) noexcept;

}  // namespace vornix_engine::pipeline
