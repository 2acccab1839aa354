#pragma once

// A simulated audio system with the devices most engine tests need, and denoiser factories that
// pass audio through, fail, or stop the worker with a fatal error, each counting the workers that
// are still alive so that tests can tell that every "denoiser" thread was joined.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vornix/base/fatal.hpp"
#include "vornix/engine/pipeline/start.hpp"
#include "vornix/engine/virtual_mic/hal.hpp"
#include "vornix/host/sim.hpp"

namespace vornix_engine::test_support {

// Hands its input back unchanged and counts the hops it processed; ends its thread by a fatal
// error at the first hop after `break_next_hop` was set.
class CountingPassThrough final : public denoiser::Denoiser {
 public:
  CountingPassThrough(double rate, std::size_t hop, std::shared_ptr<std::atomic<int>> hops,
                      std::shared_ptr<std::atomic<bool>> break_next_hop = nullptr)
      : rate_(rate), hop_(hop), hops_(std::move(hops)), break_next_hop_(std::move(break_next_hop)) {}
  double sample_rate() const override { return rate_; }
  std::size_t hop_size() const override { return hop_; }
  void process(std::span<const float> input, std::span<float> output) override {
    if (break_next_hop_ && break_next_hop_->exchange(false)) {
      vornix_base::fatal("block matches the hop size");
    }
    std::copy_n(input.begin(), hop_, output.begin());
    hops_->fetch_add(1);
  }

 private:
  double rate_;
  std::size_t hop_;
  std::shared_ptr<std::atomic<int>> hops_;
  std::shared_ptr<std::atomic<bool>> break_next_hop_;
};

// Counts the copies of the factories: every "denoiser" thread holds one for as long as its body
// lives, so a count back at its baseline means every worker thread has ended.
struct WorkerCensus {
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> hops = std::make_shared<std::atomic<int>>(0);
  // Set it to end the running worker by a fatal error at its next hop.
  std::shared_ptr<std::atomic<bool>> break_next_hop = std::make_shared<std::atomic<bool>>(false);

  long copies() const { return token.use_count(); }
};

inline pipeline::DenoiserFactory pass_through_factory(const WorkerCensus& census,
                                                      double rate = 48000.0,
                                                      std::size_t hop = 480) {
  return [token = census.token, builds = census.builds, hops = census.hops, rate,
          hop]() -> std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> {
    (void)token;
    builds->fetch_add(1);
    return std::make_unique<CountingPassThrough>(rate, hop, hops);
  };
}

inline pipeline::DenoiserFactory failing_factory(const WorkerCensus& census, std::string text) {
  return [token = census.token, builds = census.builds,
          text]() -> std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> {
    (void)token;
    builds->fetch_add(1);
    return std::unexpected(text);
  };
}

// A broken model archive: the worker ends by a fatal error before it answers.
inline pipeline::DenoiserFactory fatal_factory(const WorkerCensus& census) {
  return [token = census.token,
          builds =
              census.builds]() -> std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> {
    (void)token;
    builds->fetch_add(1);
    vornix_base::fatal("model archive is readable");
  };
}

// A factory whose builds wait until `gate` opens (a model that takes long to load) and fail while
// `broken` is set, so tests can hold a start in progress or repair a failing model.
inline pipeline::DenoiserFactory controlled_factory(const WorkerCensus& census,
                                                    std::shared_future<void> gate,
                                                    std::shared_ptr<std::atomic<bool>> broken) {
  return [token = census.token, builds = census.builds, hops = census.hops,
          break_next_hop = census.break_next_hop, gate,
          broken]() -> std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> {
    (void)token;
    builds->fetch_add(1);
    gate.wait();
    if (broken->load()) return std::unexpected(std::string("model is broken"));
    return std::make_unique<CountingPassThrough>(48000.0, 480, hops, break_next_hop);
  };
}

struct SimRig {
  explicit SimRig(vornix_host::sim::Clock clock = vornix_host::sim::Clock::Manual)
      : system(std::make_shared<vornix_host::sim::SimAudioSystem>(clock)) {}

  vornix_host::ObjectId add_virtual_device(double rate = 48000.0,
                                           std::vector<std::uint32_t> channels = {2}) {
    virtual_device = system->add_device(vornix_host::sim::virtual_device(
        std::string(virtual_mic::hal::kVirtualDeviceUid), rate, std::move(channels)));
    return virtual_device;
  }

  vornix_host::ObjectId add_microphone(std::string name, std::uint32_t rate = 48000,
                                       bool make_default = false) {
    const auto id = system->add_device(vornix_host::sim::microphone(std::move(name), rate));
    if (make_default) system->set_default_input(id);
    return id;
  }

  pipeline::PipelineEnvironment environment(pipeline::DenoiserFactory factory) const {
    return pipeline::PipelineEnvironment{system, std::move(factory)};
  }

  // Nothing registered on any device, no stream, no activity.
  bool nothing_left() const {
    return system->live_io_procs() == 0 && system->live_listeners() == 0 &&
           system->live_streams() == 0 && system->live_activities() == 0;
  }

  std::shared_ptr<vornix_host::sim::SimAudioSystem> system;
  vornix_host::ObjectId virtual_device = vornix_host::kUnknownObject;
};

// Polls `condition` until it holds or `limit` passes; returns whether it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vornix_engine::test_support
