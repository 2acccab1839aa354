// The enhancer's own per-hop work outside the networks, at the built-in model's sizes: analysis,
// the two feature normalisations, gains, deep filter and synthesis of one 480-sample hop.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vornix/enhance/df_state.hpp"
#include "vornix/enhance/spectral_filters.hpp"
#include "vornix/enhance/spectrum_queue.hpp"

namespace {

using vornix_enhance::Complex;
using vornix_enhance::DFState;

// The model's sizes: 481 bins is 960 / 2 + 1, and one hop is half the 960-sample frame.
constexpr std::size_t kHop = 480, kFft = 960, kBins = 481, kErb = 32, kDf = 96, kOrder = 5;

std::vector<float> noise(std::size_t count) {
  // A fixed seed of 1 gives every run, and both benchmarks, the same noise.
  std::mt19937 generator(1);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> values(count);
  for (float& value : values) value = normal(generator);
  return values;
}

void BM_AnalyseAndSynthesise(benchmark::State& state) {
  DFState df(48000, kFft, kHop, kErb, 2);
  const std::vector<float> input = noise(kHop);
  std::vector<float> output(kHop);
  std::vector<Complex> spectrum(kBins);
  // The same input hop is analysed on every iteration, so the timed work is only the per-hop
  // analysis and synthesis.
  for (auto _ : state) {
    df.analyse_hop(input, spectrum);
    df.synthesise_hop(spectrum, output);
    benchmark::DoNotOptimize(output.data());
  }
}
BENCHMARK(BM_AnalyseAndSynthesise);

void BM_WholeHopOutsideTheNetworks(benchmark::State& state) {
  DFState df(48000, kFft, kHop, kErb, 2);
  df.init_mean_norm_state();
  df.init_unit_norm_state(kDf);
  vornix_enhance::SpectrumQueue gains_queue(7, 1, kBins), noisy_queue(5, 1, kBins);
  // Filling each queue to its length with zero spectra lets the first timed iteration read a full
  // queue, as every later one does.
  for (int i = 0; i < 7; ++i) gains_queue.push_zeros();
  for (int i = 0; i < 5; ++i) noisy_queue.push_zeros();
  const std::vector<float> input = noise(kHop);
  const std::vector<float> gains(kErb, 0.7f);
  // There are 96 * 5 * 2 = 960 floats, passed to the deep filter through `as_complex`.
  const std::vector<float> coefs = noise(kDf * kOrder * 2);
  std::vector<float> output(kHop), erb(kErb);
  std::vector<Complex> spectrum(kBins), unit(kDf), work(kBins);
  for (auto _ : state) {
    df.analyse_hop(input, spectrum);
    gains_queue.rotate_in(spectrum);
    noisy_queue.rotate_in(spectrum);
    df.feat_erb(spectrum, erb, 0.99f);
    df.unit_norm_bins(spectrum, unit, 0.99f);
    // The gains act on a delayed spectrum, entry 4 of the 7-entry gains queue, not on the newly
    // analysed one.
    auto target = gains_queue.at(4);
    vornix_enhance::apply_erb_gains(target, gains, df.erb_widths());
    std::copy(target.begin(), target.end(), work.begin());
    (void)vornix_enhance::apply_deep_filter(noisy_queue, vornix_enhance::as_complex(coefs), kDf,
                                            kOrder, kBins, work);
    // The deep filter's return value is dropped; only the filtered `work` spectrum is synthesised.
    df.synthesise_hop(work, output);
    benchmark::DoNotOptimize(output.data());
  }
}
BENCHMARK(BM_WholeHopOutsideTheNetworks);

}  // namespace
