#pragma once

// Judging what a run made of the noisy voice (noisy_voice.hpp): how much of the noise is gone, how
// much of the voice is kept, and which 10 ms blocks arrived silent or broken. The end-to-end tests
// and the load measurement share it.
//
// `Tap` collects what one side of the virtual device delivered, with the time of each piece;
// `judge` finds where the input lies in it (following the alignment a quarter second at a time,
// since an underrun or the drift correction moves it) and measures the run from its first second
// (or from where the caller says the run is steady).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string>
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

// Where the alignment holds everywhere.
struct AlignedEverywhere {
  bool operator()(std::size_t) const { return true; }
};

// Measures `output` (at `device_rate`) against the voice, 10 ms at a time for device samples
// [from, to) of the input; `lag_at(n)` is where input sample n lies in the output. The noise
// and the voice are measured only where `aligned(n)` holds: elsewhere the lag is a guess, and
// voice measured as noise would make the noise reduction worthless.
template <class LagAt, class Aligned = AlignedEverywhere>
VoiceMeasure measure_noise_and_voice(std::span<const float> output, const NoisyVoice& voice,
                                     std::span<const float> clean, double capture_rate,
                                     double device_rate, std::size_t from, std::size_t to,
                                     LagAt lag_at, Aligned aligned = {}) {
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
    if (!aligned(start)) {
      if (voiced && (all_zero || out < 0.1 * pure)) ++result.broken_voiced_blocks;
    } else if (voiced_only_noise) {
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
  // Where the steady run begins, in seconds of the voice (rounded up to a quarter second): the
  // first second is a starting engine's to settle, but a recorder that joins a running engine
  // hears it settled from the first frame.
  double steady_from_seconds = 1.0;
};

// How far a delay the judge gives may lie from the true one: its own tests hold each figure
// within this on streams made to order (vornix_test_support_voice_judge_test).
inline constexpr double kDelayToleranceMs = 2.0;

// Whether a frame that `judge` found `earlier_ms` after it was written at one tap and `later_ms`
// at a tap downstream of it can have reached them in that order: each figure may be off by the
// judge's tolerance, so two that lie closer than both tolerances together are in any order.
inline bool delays_in_order(double earlier_ms, double later_ms) {
  return later_ms + 2.0 * kDelayToleranceMs >= earlier_ms;
}

struct Judgement : VoiceMeasure {
  long lag = 0;  // where input frame 0 lies in the stream, in samples
  double delay_median_ms = 0.0, delay_p10_ms = 0.0, delay_p90_ms = 0.0;
  std::size_t voiced_segments = 0;   // quarter seconds that hold voice
  std::size_t aligned_segments = 0;  // of those, the ones found in the stream
  // The same for the steady run (by default from its first second on).
  std::size_t steady_voiced_segments = 0;
  std::size_t steady_aligned_segments = 0;
};

// What keeps a judged run's voice from being whole, or nothing: the voice must be found in at
// least three in four of the steady run's voiced quarter seconds, and at most one voiced block in
// ten may arrive broken. A stream that keeps the voice in every other quarter second and leaves
// a faint hiss or silence in the others fails the second; one that leaves noise as loud as the
// voice in its place for a while, the first. (A loaded machine's underruns move the stream under
// the judge, which then misses a quarter second here and there: four in nineteen were missed
// in a run whose silent and broken blocks stayed within their bounds.)
inline std::optional<std::string> voice_broken(const Judgement& judged) {
  if (judged.steady_aligned_segments * 4 < judged.steady_voiced_segments * 3) {
    return "the voice was found in only " + std::to_string(judged.steady_aligned_segments) +
           " of the steady run's " + std::to_string(judged.steady_voiced_segments) +
           " voiced quarter seconds";
  }
  if (judged.broken_voiced_blocks * 10 > judged.voiced_blocks) {
    return std::to_string(judged.broken_voiced_blocks) + " of " +
           std::to_string(judged.voiced_blocks) + " voiced blocks arrived broken";
  }
  return std::nullopt;
}

// How closely the blocks [from, from + count) of `reference` follow the blocks of `output`
// `lag` later: their correlation coefficient, over the part of them `output` holds (at least
// half); -1 where it holds less, or where either is flat (silence has no shape to match).
inline double envelope_match(const std::vector<float>& output, const std::vector<float>& reference,
                             std::size_t from, std::size_t count, long lag) {
  const long first = std::max(static_cast<long>(from), -lag);
  const long last =
      std::min(static_cast<long>(from + count), static_cast<long>(output.size()) - lag);
  if (last - first < static_cast<long>(count / 2)) return -1.0;
  double sum_r = 0.0, sum_o = 0.0, sum_rr = 0.0, sum_oo = 0.0, sum_ro = 0.0;
  for (long k = first; k < last; ++k) {
    const double r = reference[static_cast<std::size_t>(k)];
    const double o = output[static_cast<std::size_t>(k + lag)];
    sum_r += r;
    sum_o += o;
    sum_rr += r * r;
    sum_oo += o * o;
    sum_ro += r * o;
  }
  const auto n = static_cast<double>(last - first);
  const double var_r = sum_rr - sum_r * sum_r / n;
  const double var_o = sum_oo - sum_o * sum_o / n;
  if (var_r <= 1e-12 * sum_rr || var_o <= 1e-12 * sum_oo || var_o <= 0.0) return -1.0;
  return (sum_ro - sum_r * sum_o / n) / std::sqrt(var_r * var_o);
}

// The energy summed over the last 10 ms at every block, where the ripple of the voice's pitch
// (a period of 5 to 10 ms) is gone.
inline std::vector<float> smoothed(const std::vector<float>& energy) {
  constexpr std::size_t kWidth = 10;
  std::vector<float> sums(energy.size());
  double sum = 0.0;
  for (std::size_t k = 0; k < energy.size(); ++k) {
    sum += energy[k];
    if (k >= kWidth) sum -= energy[k - kWidth];
    sums[k] = static_cast<float>(std::max(sum, 0.0));
  }
  return sums;
}

// Where in [low, high] `output` best follows the blocks [from, from + count) of `reference`:
// the lag, how closely, and how closely it follows at the best lag more than 20 ms away (where
// that comes near, the match is not the voice's own).
struct EnvelopeLag {
  long lag = 0;
  double match = -1.0;
  double elsewhere = -1.0;
};

inline EnvelopeLag best_envelope_lag(const std::vector<float>& output,
                                     const std::vector<float>& reference, std::size_t from,
                                     std::size_t count, long low, long high) {
  constexpr long kApart = 20;  // blocks
  std::vector<double> matches;
  for (long lag = low; lag <= high; ++lag) {
    matches.push_back(envelope_match(output, reference, from, count, lag));
  }
  EnvelopeLag best;
  if (matches.empty()) return best;
  const auto at = std::ranges::max_element(matches) - matches.begin();
  best.lag = low + at;
  best.match = matches[static_cast<std::size_t>(at)];
  for (std::size_t k = 0; k < matches.size(); ++k) {
    if (std::abs(static_cast<long>(k) - at) > kApart) {
      best.elsewhere = std::max(best.elsewhere, matches[k]);
    }
  }
  return best;
}

// Judges a run from the stream a tap holds, or says why it cannot: the voice was not found in
// it, or only in too few places to follow it through the run. A measure taken from a wrong
// alignment is a wrong figure, so none is given then.
inline std::expected<Judgement, std::string> judge(
    Tap& tap, const NoisyVoice& voice, const std::vector<JudgeClock::time_point>& written,
    const JudgeSpec& spec) {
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
  // The alignment on the voice's envelope, in blocks of 1 ms, a quarter second at a time: each
  // quarter that holds voice is matched with the second around it, searched anywhere in the
  // stream until the voice is first found (and found again by the next quarter), then within
  // half a second of where it was last found (an underrun, a dropped stretch or the drift
  // correction moves it). The energy of 1 ms blocks carries the ripple of the voice's pitch,
  // which tells one stretch of voice from another; found there, the lag is settled on the
  // energy summed over 10 ms, where a stream that lies between two blocks cannot match one
  // pitch period away. A quarter whose best match is poor or not clearly better than one
  // elsewhere (a dropout, a stretch of another signal) keeps the last alignment and gives no
  // delay.
  const auto block = static_cast<std::size_t>(spec.device_rate / 1000.0);
  constexpr std::size_t kSegment = 250;  // blocks
  constexpr std::size_t kWindow = 1000;  // blocks matched around a segment
  constexpr long kFollow = 500;          // blocks searched on either side of the last alignment
  constexpr long kSettle = 12;           // blocks searched on the summed energy
  // The least correlation of a found quarter: of one searched anywhere and of the next, which
  // must find it there too; of one found near the last (a stream whose lag moves within the
  // second matched smears its match, and a stretch of voice far away cannot match there).
  constexpr double kFound = 0.6;
  constexpr double kFollowed = 0.4;
  constexpr double kBetter = 0.1;  // how much better than elsewhere
  // Until the voice is found, the first quarters are searched anywhere, then every eighth (the
  // start of a run may be broken; a stream that holds no voice costs no more than that).
  constexpr std::size_t kSearches = 12;
  constexpr std::size_t kSearchEvery = 8;
  const auto energy_out = block_energy(output, block);
  const auto energy_clean = block_energy(clean, block);
  const auto energy_reference = spec.uncleaned ? block_energy(noisy, block) : energy_clean;
  const auto summed_out = smoothed(energy_out);
  const auto summed_reference = smoothed(energy_reference);
  const long last_lag = static_cast<long>(energy_out.size()) - static_cast<long>(kSegment);
  std::vector<long> lags;  // in samples, one per segment
  std::vector<bool> aligned;
  std::vector<bool> voiced_quarters;
  std::optional<long> lag;  // where the voice was last found, in blocks
  // Where a quarter searched anywhere found it, and which quarter: the next voiced quarter must
  // find it there too (two stretches of voice a few seconds apart may match well enough when
  // the stream lost the one searched for).
  bool candidate = false;
  long candidate_lag = 0;
  std::size_t candidate_quarter = 0;
  for (std::size_t from = 0; from < energy_clean.size(); from += kSegment) {
    const auto end = std::min(from + kSegment, energy_clean.size());
    const bool voiced =
        std::any_of(energy_clean.begin() + static_cast<long>(from),
                    energy_clean.begin() + static_cast<long>(end), [](float e) { return e > 0; });
    if (voiced) ++result.voiced_segments;
    voiced_quarters.push_back(voiced);
    const bool anywhere = !lag && !candidate;
    const bool search = !anywhere || result.voiced_segments <= kSearches ||
                        result.voiced_segments % kSearchEvery == 0;
    std::optional<long> here;
    if (voiced && last_lag >= 0 && search) {
      const long center = lag ? *lag : candidate_lag;
      const std::size_t margin = (kWindow - kSegment) / 2;
      const std::size_t around = from >= margin ? from - margin : 0;
      const std::size_t count = std::min(kWindow, energy_clean.size() - around);
      const auto coarse = best_envelope_lag(
          energy_out, energy_reference, around, count, anywhere ? 0 : center - kFollow,
          anywhere ? last_lag : std::min(center + kFollow, last_lag));
      if (coarse.match >= (lag ? kFollowed : kFound) &&
          coarse.match >= coarse.elsewhere + kBetter) {
        here = best_envelope_lag(summed_out, summed_reference, around, count, coarse.lag - kSettle,
                                 coarse.lag + kSettle)
                   .lag;
      } else if (candidate) {
        candidate = false;  // not found again: it was not the voice
      }
    }
    const std::size_t quarter = aligned.size();
    bool found = false;
    if (here && anywhere) {
      candidate = true;
      candidate_lag = *here;
      candidate_quarter = quarter;
    } else if (here) {
      if (candidate) {
        aligned[candidate_quarter] = true;
        ++result.aligned_segments;
        candidate = false;
      }
      lag = *here;
      found = true;
      ++result.aligned_segments;
    }
    aligned.push_back(found);
    lags.push_back((here ? *here : lag.value_or(0)) * static_cast<long>(block));
  }
  // A stream broken by dropouts shows in its share of silent blocks between its first and its
  // last sound (before and after them a stream is silent anyway).
  const auto sounding = [](float e) { return e != 0.0f; };
  const auto first_sound = std::ranges::find_if(energy_out, sounding);
  const auto last_sound = std::ranges::find_if(energy_out | std::views::reverse, sounding).base();
  const long sounded = first_sound < last_sound ? last_sound - first_sound : 0;
  const std::string silent_share =
      " (" +
      std::to_string(sounded == 0 ? 100
                                  : 100 * std::count(first_sound, last_sound, 0.0f) / sounded) +
      " % of the 1 ms blocks between the stream's first and last sound are silent)";
  if (!lag) return std::unexpected("the voice was not found in the stream" + silent_share);
  if (result.aligned_segments * 2 < result.voiced_segments) {
    return std::unexpected(
        "the voice was found in only " + std::to_string(result.aligned_segments) + " of " +
        std::to_string(result.voiced_segments) + " quarter seconds" + silent_share);
  }
  const double quarters =
      spec.steady_from_seconds * spec.device_rate / static_cast<double>(kSegment * block);
  const auto steady_quarter = static_cast<std::size_t>(std::ceil(quarters));
  const std::size_t steady = steady_quarter * kSegment * block;
  for (std::size_t quarter = steady_quarter; quarter < aligned.size(); ++quarter) {
    if (!voiced_quarters[quarter]) continue;
    ++result.steady_voiced_segments;
    if (aligned[quarter]) ++result.steady_aligned_segments;
  }
  // Segments before the voice was first found take its first alignment.
  const auto first = static_cast<std::size_t>(std::ranges::find(aligned, true) - aligned.begin());
  std::fill(lags.begin(), lags.begin() + static_cast<long>(first), lags[first]);
  result.lag = lags[first];
  auto lag_at = [&](std::size_t sample) {
    return lags[std::min(sample / (kSegment * block), lags.size() - 1)];
  };

  // Delay from writing a frame to its delivery: for each steady segment whose voice was found,
  // the time of the first delivery that holds the first frame of the chunk the segment starts
  // in, less the time that chunk was written (its frames went in together).
  std::vector<double> delays;
  for (std::size_t start = steady; start < length; start += kSegment * block) {
    if (!aligned[start / (kSegment * block)]) continue;
    const auto chunk = static_cast<std::size_t>(static_cast<double>(start) * spec.capture_rate /
                                                spec.device_rate) /
                       spec.chunk;
    const auto first_frame = static_cast<std::size_t>(std::lround(
        static_cast<double>(chunk * spec.chunk) * spec.device_rate / spec.capture_rate));
    const auto at = static_cast<std::size_t>(static_cast<long>(first_frame) + lag_at(start));
    const auto mark =
        std::ranges::find_if(tap.marks, [&](const auto& entry) { return entry.second > at; });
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
      output, voice, clean, spec.capture_rate, spec.device_rate, steady, length, lag_at,
      [&](std::size_t sample) {
        return aligned[std::min(sample / (kSegment * block), aligned.size() - 1)];
      });
  return result;
}

}  // namespace vornix_test
