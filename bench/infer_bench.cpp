// Per-frame cost of the three networks in their streaming form, one thread: each network's
// `run`, and the three in turn as the enhancer runs them for one hop (encoder outputs copied into
// the decoders' inputs). Every step is timed on its own; the counters give the fastest step, the
// median and the 99th percentile over the steps, in microseconds, and the process's peak
// resident memory.
//
//   infer_bench [--benchmark_filter=...] [--benchmark_format=json]
//   VORNIX_BENCH_STEPS=<n> sets the number of timed steps (default 3000, at least 2000 useful).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/enhance/df_params.hpp"
#include "vornix/infer/model.hpp"
#include "vornix/infer/plan.hpp"

namespace {

using vornix_infer::Dim;
using vornix_infer::Fact;
using vornix_infer::State;

constexpr int kWarmUpSteps = 200;

int timed_steps() {
  const char* text = std::getenv("VORNIX_BENCH_STEPS");
  const int steps = text != nullptr ? std::atoi(text) : 0;
  return steps > 0 ? steps : 3000;
}

struct NetworkSpec {
  std::vector<std::string_view> inputs;
  std::vector<std::vector<std::int64_t>> facts;  // -1 marks the streaming axis
  std::vector<std::string_view> outputs;
};

const NetworkSpec kEncoder{{"feat_erb", "feat_spec"},
                           {{1, 1, -1, 32}, {1, 2, -1, 96}},
                           {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}};
const NetworkSpec kErbDecoder{
    {"emb", "e3", "e2", "e1", "e0"},
    {{1, -1, 512}, {1, 64, -1, 8}, {1, 64, -1, 8}, {1, 64, -1, 16}, {1, 64, -1, 32}},
    {"m"}};
const NetworkSpec kDfDecoder{{"emb", "c0"}, {{1, -1, 512}, {1, 64, -1, 96}}, {"coefs"}};

// The network in streaming form, built the way the enhancer builds it; aborts the benchmark
// program with the engine's message when a step fails.
State streaming_state(const std::vector<std::byte>& bytes, const NetworkSpec& spec) {
  auto check = [](auto result, const char* step) {
    if (!result) {
      std::fprintf(stderr, "infer_bench: %s: %s\n", step, result.error().message.c_str());
      std::exit(1);
    }
    return result;
  };
  auto model = check(vornix_infer::InferenceModel::load_onnx(bytes), "load");
  const vornix_infer::Symbol s = model->symbol("S");
  for (std::size_t i = 0; i < spec.facts.size(); ++i) {
    std::vector<Dim> dims;
    for (std::int64_t d : spec.facts[i]) dims.push_back(d < 0 ? Dim(s) : Dim(d));
    check(model->set_input_fact(i, Fact::f32(dims)), "input fact");
  }
  check(model->select_inputs(spec.inputs), "select inputs");
  check(model->select_outputs(spec.outputs), "select outputs");
  check(model->analyse(true), "analyse");
  auto typed = check(std::move(*model).into_typed(), "typed");
  check(typed->simplify(), "simplify");
  auto streamed = check(std::move(*typed).into_streaming(s, 1), "streaming");
  auto streaming = check(std::move(*streamed).into_typed(), "streamed typed");
  check(streaming->optimize(), "optimise");
  auto plan = check(std::move(*streaming).into_plan(), "plan");
  return std::move(*check(State::create(*plan), "state"));
}

void fill_random(State& state, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  for (std::size_t i = 0; i < state.input_count(); ++i) {
    for (float& v : state.input(i)) v = values(generator);
  }
}

struct Networks {
  State encoder, erb_decoder, df_decoder;
};

Networks& networks() {
  static Networks built = [] {
    const auto params = vornix_enhance::DfParams::default_model();
    Networks n{streaming_state(params.encoder_onnx, kEncoder),
               streaming_state(params.erb_decoder_onnx, kErbDecoder),
               streaming_state(params.df_decoder_onnx, kDfDecoder)};
    fill_random(n.encoder, 1);
    fill_random(n.erb_decoder, 2);
    fill_random(n.df_decoder, 3);
    return n;
  }();
  return built;
}

std::int64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Times `step` once per frame and reports the distribution.
template <class Step>
void time_steps(benchmark::State& bench, Step step) {
  const int steps = timed_steps();
  std::vector<double> micros(static_cast<std::size_t>(steps));
  for (auto _ : bench) {
    for (int i = 0; i < kWarmUpSteps; ++i) step();
    for (double& sample : micros) {
      const auto start = std::chrono::steady_clock::now();
      step();
      const auto stop = std::chrono::steady_clock::now();
      sample = std::chrono::duration<double, std::micro>(stop - start).count();
    }
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (steps - 1))]; };
  bench.counters["min_us"] = micros.front();
  bench.counters["median_us"] = at(0.5);
  bench.counters["p99_us"] = at(0.99);
  bench.counters["max_us"] = micros.back();
  bench.counters["steps"] = steps;
  bench.counters["peak_rss_MiB"] = static_cast<double>(peak_resident_kib()) / 1024.0;
}

void run_or_die(State& state) {
  if (!state.run()) {
    std::fprintf(stderr, "infer_bench: a step failed\n");
    std::exit(1);
  }
}

void BM_Encoder(benchmark::State& bench) {
  time_steps(bench, [] { run_or_die(networks().encoder); });
}

void BM_ErbDecoder(benchmark::State& bench) {
  time_steps(bench, [] { run_or_die(networks().erb_decoder); });
}

void BM_DfDecoder(benchmark::State& bench) {
  time_steps(bench, [] { run_or_die(networks().df_decoder); });
}

void copy_output(const State& from, std::size_t output, State& to, std::size_t input) {
  const auto source = from.output(output);
  const auto target = to.input(input);
  std::copy_n(source.begin(), std::min(source.size(), target.size()), target.begin());
}

// One hop: encoder, then both decoders fed with its outputs (e0 e1 e2 e3 emb c0 lsnr).
void BM_AllThreePerFrame(benchmark::State& bench) {
  Networks& n = networks();
  time_steps(bench, [&n] {
    run_or_die(n.encoder);
    copy_output(n.encoder, 4, n.erb_decoder, 0);  // emb
    copy_output(n.encoder, 3, n.erb_decoder, 1);  // e3
    copy_output(n.encoder, 2, n.erb_decoder, 2);  // e2
    copy_output(n.encoder, 1, n.erb_decoder, 3);  // e1
    copy_output(n.encoder, 0, n.erb_decoder, 4);  // e0
    run_or_die(n.erb_decoder);
    copy_output(n.encoder, 4, n.df_decoder, 0);  // emb
    copy_output(n.encoder, 5, n.df_decoder, 1);  // c0
    run_or_die(n.df_decoder);
  });
}

BENCHMARK(BM_Encoder)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ErbDecoder)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DfDecoder)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllThreePerFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
