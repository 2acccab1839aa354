#pragma once

// A deterministic noisy test signal for end-to-end runs: voiced "syllables" (a gliding harmonic
// tone with a quick attack) separated by pauses of varied length, plus white noise. The clean
// part is a function of time, so it can be evaluated at any rate; the noise is a function of the
// frame index at the capture rate. Also the measures the tests apply to what comes out.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace vornix_test {

struct Syllable {
  double start;     // seconds
  double duration;  // seconds
  double pitch;     // starting fundamental, Hz
};

class NoisyVoice {
 public:
  static constexpr double kVoiceLevel = 0.25;
  static constexpr double kNoiseLevel = 0.03;  // peak of the uniform noise

  NoisyVoice() {
    // Lengths, pauses and pitches drawn from a fixed sequence that never repeats, so that the
    // envelope has one clear alignment however long the stream.
    double at = 0.4;  // a pause first: noise alone
    for (std::uint64_t i = 0; at < 60.0; ++i) {
      const double on = 0.15 + 0.25 * unit(3 * i);
      const double pitch = 100.0 + 100.0 * unit(3 * i + 1);
      syllables_.push_back(Syllable{at, on, pitch});
      at += on + 0.1 + 0.25 * unit(3 * i + 2);
    }
  }

  // The voice alone at time `t` seconds.
  double clean(double t) const {
    const auto found = std::ranges::find_if(
        syllables_, [&](const Syllable& s) { return t >= s.start && t < s.start + s.duration; });
    if (found == syllables_.end()) return 0.0;
    const double local = t - found->start;
    // 5 ms raised-cosine attack and release.
    const double edge = std::min({local, found->duration - local, 0.005}) / 0.005;
    const double envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * edge);
    // The pitch glides up by a third over the syllable; the phase integrates it.
    const double glide = found->pitch / (3.0 * found->duration);
    const double phase =
        2.0 * std::numbers::pi * (found->pitch * local + 0.5 * glide * local * local);
    double value = 0.0;
    for (int harmonic = 1; harmonic <= 12; ++harmonic) {
      // A falling spectrum with a lift around 500 Hz and 1.5 kHz, roughly like a vowel.
      const double frequency = harmonic * (found->pitch + glide * local);
      const double formants = 1.0 + 2.0 * std::exp(-std::pow((frequency - 500.0) / 200.0, 2)) +
                              1.0 * std::exp(-std::pow((frequency - 1500.0) / 300.0, 2));
      value += formants / harmonic * std::sin(harmonic * phase);
    }
    return kVoiceLevel * envelope * value / 3.0;
  }

  // White noise for capture frame `frame`, uniform in [-kNoiseLevel, kNoiseLevel].
  static double noise(std::uint64_t frame) { return kNoiseLevel * (2.0 * unit(frame) - 1.0); }

  // A well-mixed value in [0, 1) for `index`.
  static double unit(std::uint64_t index) {
    std::uint64_t z = index + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1p-53;
  }

  double captured(std::uint64_t frame, double rate) const {
    return clean(static_cast<double>(frame) / rate) + noise(frame);
  }

  // Whether no voice sounds within `margin` seconds of [from, to).
  bool silent_between(double from, double to, double margin) const {
    return std::ranges::none_of(syllables_, [&](const Syllable& s) {
      return s.start < to + margin && s.start + s.duration > from - margin;
    });
  }

 private:
  std::vector<Syllable> syllables_;
};

// The lag, in samples, at which `signal` best matches `reference` delayed, searched in
// [min_lag, max_lag].
inline long best_lag(std::span<const float> signal, std::span<const float> reference, long min_lag,
                     long max_lag) {
  long best = min_lag;
  double best_score = -1e300;
  for (long lag = min_lag; lag <= max_lag; ++lag) {
    double score = 0.0;
    for (std::size_t n = static_cast<std::size_t>(std::max(lag, 0L)); n < signal.size(); ++n) {
      const auto at = static_cast<long>(n) - lag;
      if (at >= static_cast<long>(reference.size())) break;
      score += static_cast<double>(signal[n]) * reference[static_cast<std::size_t>(at)];
    }
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

// Energy of consecutive blocks of `block` samples.
inline std::vector<float> block_energy(std::span<const float> signal, std::size_t block) {
  std::vector<float> energy(signal.size() / block);
  for (std::size_t b = 0; b < energy.size(); ++b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < block; ++i)
      sum += double(signal[b * block + i]) * signal[b * block + i];
    energy[b] = static_cast<float>(sum);
  }
  return energy;
}

// The longest run of exact zeros after the first non-zero sample (silence from an underrun).
inline std::size_t longest_zero_run_after_start(std::span<const float> signal) {
  std::size_t longest = 0, run = 0;
  bool started = false;
  for (float value : signal) {
    if (value != 0.0f) {
      started = true;
      run = 0;
    } else if (started) {
      longest = std::max(longest, ++run);
    }
  }
  return longest;
}

}  // namespace vornix_test
