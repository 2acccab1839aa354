// Costs of the audio path's building blocks: the sample ring's block calls at the hop size, its
// throughput between two threads, and the sinc resampler per output sample.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "vornix/engine/pipeline/resampler.hpp"
#include "vornix/engine/pipeline/ring.hpp"

namespace {

using vornix_engine::pipeline::kRingCapacity;
using vornix_engine::pipeline::Ring;
using vornix_engine::pipeline::SincResampler;

constexpr std::size_t kHop = 480;
constexpr std::size_t kHopsPerRing = kRingCapacity / kHop;

// One push_block of a hop. The reader empties the ring (an O(1) skip) whenever it is full.
void BM_RingPushBlock480(benchmark::State& state) {
  auto [writer, reader] = Ring::create();
  std::vector<float> block(kHop, 0.25f);
  for (auto _ : state) {
    if (!writer.push_block(block)) {
      (void)reader.skip(reader.available());
      (void)writer.push_block(block);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kHop));
}
BENCHMARK(BM_RingPushBlock480);

// One pop_block of a hop. Each iteration refills the ring untimed and then times the 68 pops that
// empty it; the time reported per iteration is that of the 68 pops, and `ns_per_pop_block` that
// of one.
void BM_RingPopBlock480(benchmark::State& state) {
  auto [writer, reader] = Ring::create();
  std::vector<float> block(kHop, 0.25f);
  std::vector<float> out(kHop);
  double total_ns = 0.0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kHopsPerRing; ++i) (void)writer.push_block(block);
    (void)reader.available();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kHopsPerRing; ++i) {
      reader.pop_block(out);
      benchmark::DoNotOptimize(out.data());
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count() * 1e-9);
    total_ns += spent.count();
  }
  state.counters["ns_per_pop_block"] =
      total_ns / static_cast<double>(state.iterations() * kHopsPerRing);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kHopsPerRing * kHop));
}
BENCHMARK(BM_RingPopBlock480)->UseManualTime();

// A push_block and a pop_block of a hop on one thread: the round trip through the ring.
void BM_RingRoundTrip480(benchmark::State& state) {
  auto [writer, reader] = Ring::create();
  std::vector<float> block(kHop, 0.25f);
  std::vector<float> out(kHop);
  for (auto _ : state) {
    (void)writer.push_block(block);
    (void)reader.available();
    reader.pop_block(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kHop));
}
BENCHMARK(BM_RingRoundTrip480);

// Samples per second between a writer thread and a reader thread, both moving hops as fast as the
// ring lets them (each side spins when the ring is full or empty).
void BM_RingThroughputTwoThreads(benchmark::State& state) {
  constexpr std::size_t kBlocks = 20000;
  std::vector<float> block(kHop, 0.25f);
  std::vector<float> out(kHop);
  for (auto _ : state) {
    auto [writer, reader] = Ring::create();
    std::thread producer([&writer, &block] {
      for (std::size_t sent = 0; sent < kBlocks;) {
        if (writer.push_block(block)) ++sent;
      }
    });
    for (std::size_t received = 0; received < kBlocks;) {
      if (reader.available() >= kHop) {
        reader.pop_block(out);
        ++received;
      }
    }
    producer.join();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kBlocks * kHop));
}
BENCHMARK(BM_RingThroughputTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// One output sample of the resampler, driven as the pipeline drives it.
void resample(benchmark::State& state, double input_rate, double output_rate, double cutoff) {
  SincResampler resampler(cutoff);
  const double step = input_rate / output_rate;
  float x = 0.0f;
  float sum = 0.0f;
  for (auto _ : state) {
    while (resampler.position() >= 1.0) {
      x = x > 0.9f ? -0.9f : x + 0.013f;
      resampler.feed(x);
    }
    sum += resampler.interpolate(step);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_Resample44k1To48k(benchmark::State& state) {
  resample(state, 44100.0, 48000.0, 1.0);
}
BENCHMARK(BM_Resample44k1To48k);

void BM_Resample48kTo44k1(benchmark::State& state) {
  resample(state, 48000.0, 44100.0, 44100.0 / 48000.0);
}
BENCHMARK(BM_Resample48kTo44k1);

}  // namespace
