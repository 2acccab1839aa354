// Enhances a raw recording with the engine's denoiser, hop by hop as the real-time worker does,
// and reports what it cost.
//
//   enhance_file <input.f32> <output.f32>
//
// Both files hold little-endian float32 mono samples at 48 kHz. The output has the input's length
// (the enhancer's delay is not removed; the last partial hop is zero-padded before it runs).

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "vornix/base/fatal.hpp"
#include "vornix/engine/denoiser.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the whole file and keeps only whole samples, in host byte order, so a 10-byte file yields
// 2 samples. A file that cannot be opened is fatal.
std::vector<float> read_samples(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) vornix_base::fatal(fmt::format("cannot open {}", path));
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::copy_n(bytes.data(), samples.size() * sizeof(float),
              reinterpret_cast<char*>(samples.data()));
  return samples;
}

void write_samples(const char* path, const std::vector<float>& samples) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * sizeof(float)));
  // Checked after writing, so a failed open and a short write both end in fatal.
  if (!file) vornix_base::fatal(fmt::format("cannot write {}", path));
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Takes values by copy, so sorting leaves the caller's order alone, and picks index floor(fraction
// × (n − 1)); with 100 values, 0.99 selects index 98. Callers must pass a non-empty list.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

int run(int argc, char** argv) {
  // Returns 2 for bad usage and 1 when the model cannot be made.
  if (argc != 3) {
    std::fprintf(stderr, "usage: enhance_file <input.f32> <output.f32>\n");
    return 2;
  }
  const std::vector<float> input = read_samples(argv[1]);

  const Clock::time_point load_start = Clock::now();
  auto denoiser = vornix_engine::denoiser::make_denoiser();
  const Clock::duration load_time = Clock::now() - load_start;
  if (!denoiser) {
    std::fprintf(stderr, "enhance_file: %s\n", denoiser.error().c_str());
    return 1;
  }
  const std::size_t hop = (*denoiser)->hop_size();
  // Hops round up: with 1000 samples and a hop of 480 there are 3 hops over 1440 padded samples,
  // and the last 440 are zeros.
  const std::size_t hops = (input.size() + hop - 1) / hop;
  std::vector<float> padded(hops * hop, 0.0f);
  std::copy(input.begin(), input.end(), padded.begin());
  std::vector<float> output(hops * hop, 0.0f);

  std::vector<double> hop_ms;
  hop_ms.reserve(hops);
  Clock::duration total{};
  // Each hop is timed on its own, so the spread across hops can be reported and not just the
  // total.
  for (std::size_t i = 0; i < hops; ++i) {
    const Clock::time_point start = Clock::now();
    (*denoiser)->process(std::span(padded).subspan(i * hop, hop),
                         std::span(output).subspan(i * hop, hop));
    const Clock::duration spent = Clock::now() - start;
    total += spent;
    hop_ms.push_back(milliseconds(spent));
  }
  output.resize(input.size());
  write_samples(argv[2], output);

  rusage usage{};
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB.
  getrusage(RUSAGE_SELF, &usage);
  const double audio_seconds = static_cast<double>(input.size()) / (*denoiser)->sample_rate();
  std::printf("samples            %zu (%.2f s, %zu hops of %zu)\n", input.size(), audio_seconds,
              hops, hop);
  std::printf("model load+warm-up %.1f ms\n", milliseconds(load_time));
  // With no hops there is nothing to rank and no audio duration to divide by.
  if (hops > 0) {
    std::printf("per hop            median %.4f ms, p99 %.4f ms, max %.4f ms\n",
                percentile(hop_ms, 0.5), percentile(hop_ms, 0.99),
                *std::max_element(hop_ms.begin(), hop_ms.end()));
    // Processing time divided by audio time; 0.5 s spent on 10 s of audio gives 0.05, and any
    // value below 1 is faster than real time.
    std::printf("real-time factor   %.4f\n", milliseconds(total) / 1000.0 / audio_seconds);
  }
  std::printf("peak memory        %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // run_main turns a fatal error, such as an unreadable input, into a report and a failure status.
  return vornix_base::run_main([&] { return run(argc, argv); });
}
