// Per-hop cost of the denoiser as it runs live: one hop per hop period on one thread, so that
// whatever else the machine runs between two hops may evict the networks' weights from the
// caches, next to the same hops run back to back (weights kept warm). Each hop's cost is the
// thread's CPU time over `process`, so that time spent descheduled does not count.
//
//   live_hop [--form program|full|fixed16] [--hops N] [--period-us P] [--spin] [--back-to-back N]
//
//   --form          program: the program's own denoiser (make_denoiser, its precision choice);
//                   full / fixed16: the enhancer with the engine's settings and that weight
//                   precision
//   --hops          paced hops (default 1000, 10 s at 10 ms)
//   --period-us     hop period in microseconds (default 10000, the live hop)
//   --spin          wait for the next hop by spinning instead of sleeping
//   --back-to-back  hops run back to back before the paced run (default 3000)
//
// It also reads a plain buffer as large as the program's weights per hop, paced the same way: the
// time one core takes to stream that many bytes from wherever the machine left them, which
// bounds from below what a hop costs live.
//
// Pin it to one core (taskset -c N) and repeat runs: the paced figure depends on what the other
// cores do to the shared caches.

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/fatal.hpp"
#include "vornix/engine/denoiser.hpp"
#include "vornix/enhance/df_enhancer.hpp"
#include "vornix/enhance/df_params.hpp"

namespace {

using vornix_enhance::DfEnhancer;
using vornix_enhance::DfParams;
using vornix_enhance::InferenceOptions;

struct Options {
  std::string form = "program";
  int hops = 1000;
  long period_us = 10000;
  bool spin = false;
  int back_to_back = 3000;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) vornix_base::fatal(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--form") {
      options.form = value();
    } else if (arg == "--hops") {
      options.hops = std::atoi(value());
    } else if (arg == "--period-us") {
      options.period_us = std::atol(value());
    } else if (arg == "--spin") {
      options.spin = true;
    } else if (arg == "--back-to-back") {
      options.back_to_back = std::atoi(value());
    } else {
      vornix_base::fatal(fmt::format("unknown argument {}", arg));
    }
  }
  if (options.hops < 10 || options.back_to_back < 10 || options.period_us <= 0) {
    vornix_base::fatal("hop counts below 10 or a period of zero say nothing");
  }
  return options;
}

std::int64_t nanos(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct Figures {
  double median = 0, p90 = 0, p99 = 0, max = 0;
};

Figures summarise(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  return Figures{at(0.5), at(0.9), at(0.99), micros.back()};
}

using Hop = std::function<void(std::span<const float>, std::span<float>)>;

// Runs `count` hops of `noise`, `period_ns` apart (0: back to back), and returns each hop's
// thread CPU time in microseconds.
std::vector<double> run_hops(const Hop& hop, const std::vector<float>& noise, std::size_t hop_size,
                             int count, std::int64_t period_ns, bool spin) {
  std::vector<float> output(hop_size);
  std::vector<double> micros(static_cast<std::size_t>(count));
  const std::size_t hops_in_noise = noise.size() / hop_size;
  std::int64_t next = nanos(CLOCK_MONOTONIC);
  for (int i = 0; i < count; ++i) {
    if (period_ns > 0) {
      next += period_ns;
      if (spin) {
        while (nanos(CLOCK_MONOTONIC) < next) {
        }
      } else {
        const timespec until{static_cast<time_t>(next / 1'000'000'000),
                             static_cast<long>(next % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
        }
      }
    }
    const auto input = std::span(noise).subspan(
        (static_cast<std::size_t>(i) % hops_in_noise) * hop_size, hop_size);
    const std::int64_t start = nanos(CLOCK_THREAD_CPUTIME_ID);
    hop(input, output);
    micros[static_cast<std::size_t>(i)] =
        static_cast<double>(nanos(CLOCK_THREAD_CPUTIME_ID) - start) / 1000.0;
  }
  return micros;
}

// Reads every byte of `buffer` once per pass (eight independent sums, so that the loads, not
// the additions, set the pace) and returns each pass's thread CPU time in microseconds.
std::vector<double> stream_passes(const std::vector<std::uint64_t>& buffer, int count,
                                  std::int64_t period_ns) {
  std::vector<double> micros(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  std::int64_t next = nanos(CLOCK_MONOTONIC);
  for (int pass = 0; pass < count; ++pass) {
    if (period_ns > 0) {
      next += period_ns;
      const timespec until{static_cast<time_t>(next / 1'000'000'000),
                           static_cast<long>(next % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
      }
    }
    const std::int64_t start = nanos(CLOCK_THREAD_CPUTIME_ID);
    std::uint64_t sums[8] = {};
    for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
      for (std::size_t l = 0; l < 8; ++l) sums[l] += buffer[i + l];
    }
    for (std::uint64_t sum : sums) total += sum;
    micros[static_cast<std::size_t>(pass)] =
        static_cast<double>(nanos(CLOCK_THREAD_CPUTIME_ID) - start) / 1000.0;
  }
  if (total == 42) std::printf(" ");  // keeps the sums from being optimised away
  return micros;
}

std::size_t weight_bytes_of(vornix_enhance::WeightPrecision precision) {
  InferenceOptions options;
  options.weight_precision = precision;
  auto enhancer = DfEnhancer::create(DfParams::default_model(), options);
  if (!enhancer) vornix_base::fatal(enhancer.error().message());
  return enhancer->weight_bytes();
}

int run(int argc, char** argv) {
  const Options options = parse(argc, argv);

  const std::size_t full_bytes = weight_bytes_of(vornix_enhance::WeightPrecision::Full);
  const std::size_t fixed_bytes = weight_bytes_of(vornix_enhance::WeightPrecision::Fixed16);

  std::unique_ptr<vornix_engine::denoiser::Denoiser> denoiser;
  std::optional<DfEnhancer> enhancer;
  Hop hop;
  std::size_t hop_size = 0;
  if (options.form == "program") {
    auto made = vornix_engine::denoiser::make_denoiser();
    if (!made) vornix_base::fatal(made.error());
    denoiser = std::move(*made);
    hop_size = denoiser->hop_size();
    hop = [&](std::span<const float> in, std::span<float> out) { denoiser->process(in, out); };
  } else if (options.form == "full" || options.form == "fixed16") {
    InferenceOptions settings;
    settings.weight_precision = options.form == "full" ? vornix_enhance::WeightPrecision::Full
                                                       : vornix_enhance::WeightPrecision::Fixed16;
    auto made = DfEnhancer::create(DfParams::default_model(), settings);
    if (!made) vornix_base::fatal(made.error().message());
    enhancer.emplace(std::move(*made));
    hop_size = enhancer->hop_size();
    hop = [&](std::span<const float> in, std::span<float> out) {
      if (!enhancer->process(in, out)) vornix_base::fatal("a hop failed");
    };
  } else {
    vornix_base::fatal(fmt::format("unknown form {}", options.form));
  }

  // Ten seconds of white noise at -20 dBFS, the same every run.
  std::mt19937 generator(7);
  std::normal_distribution<float> sample(0.0f, 0.1f);
  std::vector<float> noise(1000 * hop_size);
  for (float& value : noise) value = sample(generator);

  run_hops(hop, noise, hop_size, 100, 0, false);  // first-touch and warm-up
  const Figures warm =
      summarise(run_hops(hop, noise, hop_size, options.back_to_back, 0, options.spin));
  const Figures live = summarise(
      run_hops(hop, noise, hop_size, options.hops, options.period_us * 1000, options.spin));

  std::vector<std::uint64_t> buffer(fixed_bytes / sizeof(std::uint64_t), 1);
  const Figures stream_warm = summarise(stream_passes(buffer, 200, 0));
  const Figures stream_live =
      summarise(stream_passes(buffer, std::min(options.hops, 300), options.period_us * 1000));

  std::printf("form               %s\n", options.form.c_str());
  std::printf("weight bytes/hop   full %.2f MB, fixed16 %.2f MB\n",
              static_cast<double>(full_bytes) / 1e6, static_cast<double>(fixed_bytes) / 1e6);
  std::printf("thread CPU per hop    median      p90      p99      max  (us)\n");
  std::printf("back to back       %9.1f %8.1f %8.1f %8.1f  (%d hops)\n", warm.median, warm.p90,
              warm.p99, warm.max, options.back_to_back);
  std::printf("every %-6ld us %s %9.1f %8.1f %8.1f %8.1f  (%d hops)\n", options.period_us,
              options.spin ? "s" : " ", live.median, live.p90, live.p99, live.max, options.hops);
  const auto rate = [&](double micros) {
    return static_cast<double>(buffer.size() * sizeof(std::uint64_t)) / micros / 1e3;
  };
  std::printf(
      "reading %.2f MB: back to back %.1f us (%.1f GB/s), every %ld us %.1f us (%.1f GB/s)\n",
      static_cast<double>(buffer.size() * sizeof(std::uint64_t)) / 1e6, stream_warm.median,
      rate(stream_warm.median), options.period_us, stream_live.median, rate(stream_live.median));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return vornix_base::run_main([&] { return run(argc, argv); });
}
