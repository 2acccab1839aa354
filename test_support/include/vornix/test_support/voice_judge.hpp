#pragma once

// Judging what a run made of the noisy voice (noisy_voice.hpp): how much of the noise is gone, how
// much of the voice is kept, and which 10 ms blocks arrived silent or broken. The end-to-end tests
// and the load measurement share it.
//
// `Tap` collects what one side of the virtual device delivered, with the time of each piece;
// `judge` finds where the input lies in it (following the alignment a quarter second at a time,
// since an underrun or the drift correction moves it) and measures the run from its first second.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "vornix/test_support/noisy_voice.hpp"

namespace vornix_test {

using JudgeClock = std::chrono::steady_clock;

// One side of the virtual device: the samples that came, and when.
struct Tap {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::pair<JudgeClock::time_point, std::size_t>> marks;  // (when, samples so far)

  void add(const float* data, std::size_t count) {
    std::lock_guard hold(mutex);
    samples.insert(samples.end(), data, data + count);
    marks.emplace_back(JudgeClock::now(), samples.size());
  }
};

// Noise alone and voice alone, block by block.
struct VoiceMeasure {
  double noise_reduction_db = 0.0;
  double voice_change_db = 0.0;
  std::size_t blocks = 0;         // 10 ms blocks looked at
  std::size_t silent_blocks = 0;  // all zero, or never delivered
  std::size_t voiced_blocks = 0;  // blocks where the voice stands well above the noise
  // Voiced blocks that arrived silent, or more than 10 dB below the voice that went in: the
  // dropouts a listener hears.
  std::size_t broken_voiced_blocks = 0;
};

inline constexpr std::size_t kJudgeBlock = 480;  // 10 ms at 48 kHz

// Measures `output` (at `device_rate`) against the voice, 10 ms at a time for device samples
// [from, to) of the input; `lag_at(n)` is where input sample n lies in the output.
template <class LagAt>
VoiceMeasure measure_noise_and_voice(std::span<const float> output, const NoisyVoice& voice,
                                     std::span<const float> clean, double capture_rate,
                                     double device_rate, std::size_t from, std::size_t to,
                                     LagAt lag_at) {
  VoiceMeasure result;
  double noise_in = 0.0, noise_out = 0.0, voice_in = 0.0, voice_out = 0.0;
  for (std::size_t start = from; start + kJudgeBlock <= to; start += kJudgeBlock) {
    const long shifted = static_cast<long>(start) + lag_at(start);
    ++result.blocks;
    const double at_seconds = static_cast<double>(start) / device_rate;
    const bool voiced_only_noise = voice.silent_between(at_seconds, at_seconds + 0.01, 0.03);
    double in = 0.0, pure = 0.0;
    for (std::size_t n = 0; n < kJudgeBlock; ++n) {
      const double noise = NoisyVoice::noise(static_cast<std::uint64_t>(
          std::lround(static_cast<double>(start + n) * capture_rate / device_rate)));
      in += noise * noise;
      pure += double(clean[start + n]) * clean[start + n];
    }
    const bool voiced = !voiced_only_noise && pure > 4.0 * in;
    if (voiced) ++result.voiced_blocks;
    if (shifted < 0 || static_cast<std::size_t>(shifted) + kJudgeBlock > output.size()) {
      ++result.silent_blocks;  // never delivered
      if (voiced) ++result.broken_voiced_blocks;
      continue;
    }
    const auto at = static_cast<std::size_t>(shifted);
    double out = 0.0;
    bool all_zero = true;
    for (std::size_t n = 0; n < kJudgeBlock; ++n) {
      out += double(output[at + n]) * output[at + n];
      all_zero = all_zero && output[at + n] == 0.0f;
    }
    if (all_zero) ++result.silent_blocks;
    if (voiced_only_noise) {
      noise_in += in;
      noise_out += out;
    } else if (voiced) {
      voice_in += pure;
      voice_out += out;
      if (all_zero || out < 0.1 * pure) ++result.broken_voiced_blocks;
    }
  }
  result.noise_reduction_db = 10.0 * std::log10(noise_in / std::max(noise_out, 1e-30));
  result.voice_change_db = 10.0 * std::log10(std::max(voice_out, 1e-30) / voice_in);
  return result;
}

// The run a tap saw: the noisy voice was written `chunk` capture frames at a time, chunk k at
// `written[k]`, for `seconds`.
struct JudgeSpec {
  double seconds = 0.0;
  double capture_rate = 0.0;
  double device_rate = 48000.0;
  std::size_t chunk = 0;
  // The tap holds what the microphone delivered, not what the engine cleaned: aligned on the
  // noisy voice as written (on the clean voice alone, the noise can pull the alignment away).
  bool uncleaned = false;
};

struct Judgement : VoiceMeasure {
  long lag = 0;  // where input frame 0 lies in the stream, in samples
  double delay_median_ms = 0.0, delay_p10_ms = 0.0, delay_p90_ms = 0.0;
};

// Where, in `energy_out`, the blocks [from, from + count) of `energy_clean` best match, searched
// within `radius` blocks of `center`.
inline long local_lag(const std::vector<float>& energy_out, const std::vector<float>& energy_clean,
                      std::size_t from, std::size_t count, long center, long radius) {
  long best = center;
  double best_score = -1.0;
  for (long lag = center - radius; lag <= center + radius; ++lag) {
    double score = 0.0;
    for (std::size_t k = from; k < from + count && k < energy_clean.size(); ++k) {
      const long at = static_cast<long>(k) + lag;
      if (at < 0 || at >= static_cast<long>(energy_out.size())) continue;
      score += double(energy_clean[k]) * energy_out[static_cast<std::size_t>(at)];
    }
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

inline Judgement judge(Tap& tap, const NoisyVoice& voice,
                       const std::vector<JudgeClock::time_point>& written, const JudgeSpec& spec) {
  std::lock_guard hold(tap.mutex);
  const std::vector<float>& output = tap.samples;
  Judgement result;
  const auto length = static_cast<std::size_t>(spec.seconds * spec.device_rate);
  std::vector<float> clean(length);
  for (std::size_t n = 0; n < length; ++n) {
    clean[n] = static_cast<float>(voice.clean(static_cast<double>(n) / spec.device_rate));
  }
  // What the tap is aligned on: the clean voice, or the noisy voice as written.
  std::vector<float> noisy;
  if (spec.uncleaned) {
    noisy.resize(length);
    for (std::size_t n = 0; n < length; ++n) {
      noisy[n] = static_cast<float>(voice.captured(n, spec.device_rate));
    }
  }
  // The alignment on the voice's envelope, in blocks of 1 ms: found over the whole run first,
  // then followed a quarter second at a time through the segments that hold voice (the noise
  // alone has no shape to follow).
  const auto block = static_cast<std::size_t>(spec.device_rate / 1000.0);
  constexpr std::size_t kSegment = 250;  // blocks
  const auto energy_out = block_energy(output, block);
  const auto energy_clean = block_energy(clean, block);
  const auto energy_reference = spec.uncleaned ? block_energy(noisy, block) : energy_clean;
  const long max_blocks = static_cast<long>(energy_out.size()) - 2000;
  if (max_blocks <= 0) return result;
  const long overall = best_lag(energy_out, energy_reference, 0, max_blocks);
  result.lag = overall * static_cast<long>(block);
  std::vector<long> lags;  // in samples, one per segment
  long lag = overall;
  for (std::size_t from = 0; from < energy_clean.size(); from += kSegment) {
    double voiced = 0.0;
    for (std::size_t k = from; k < from + kSegment && k < energy_clean.size(); ++k) {
      voiced += energy_clean[k];
    }
    if (voiced > 0.0) lag = local_lag(energy_out, energy_reference, from, kSegment, lag, 40);
    lags.push_back(lag * static_cast<long>(block));
  }
  auto lag_at = [&](std::size_t sample) {
    return lags[std::min(sample / (kSegment * block), lags.size() - 1)];
  };

  // Delay from writing a frame to its delivery: for the start of each steady segment, the time
  // of the first delivery that holds it, less the time its frame was written.
  const auto steady = static_cast<std::size_t>(spec.device_rate);
  std::vector<double> delays;
  for (std::size_t start = steady; start < length; start += kSegment * block) {
    const auto at = static_cast<std::size_t>(static_cast<long>(start) + lag_at(start));
    const auto mark =
        std::ranges::find_if(tap.marks, [&](const auto& entry) { return entry.second > at; });
    const auto chunk = static_cast<std::size_t>(static_cast<double>(start) * spec.capture_rate /
                                                spec.device_rate) /
                       spec.chunk;
    if (mark == tap.marks.end() || chunk >= written.size()) continue;
    delays.push_back(
        std::chrono::duration<double, std::milli>(mark->first - written[chunk]).count());
  }
  if (!delays.empty()) {
    std::ranges::sort(delays);
    result.delay_median_ms = delays[delays.size() / 2];
    result.delay_p10_ms = delays[delays.size() / 10];
    result.delay_p90_ms = delays[delays.size() * 9 / 10];
  }

  static_cast<VoiceMeasure&>(result) = measure_noise_and_voice(
      output, voice, clean, spec.capture_rate, spec.device_rate, steady, length, lag_at);
  return result;
}

}  // namespace vornix_test
