// The voice judge on streams made to order: the noisy voice written 10 ms at a time in real
// time and delivered a known delay later, 1 ms at a time, with the faults a sound server shows
// (a stretch dropped, zeros inserted by an underrun, zeros in place of the voice). The judge
// must give that delay within 2 ms, or refuse where the voice cannot be found; a stream that
// keeps the voice only in part (a faint hiss in its place every other quarter second, as a
// broken cleaner might leave, or loud noise for a while) must be judged broken, or refused.

#include "vornix/test_support/voice_judge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vornix/test_support/noisy_voice.hpp"

namespace vornix_test {
namespace {

using namespace std::chrono_literals;

// What happens to the stream at input second `at`, for `seconds`.
struct Fault {
  enum Kind {
    None,
    Dropped,   // that stretch of the input never arrives; what follows arrives on time
    Inserted,  // zeros arrive first, and the input after them that much later
    Blanked,   // zeros arrive in place of that stretch
    Lost,      // from `at` on, only noise arrives
    Late,      // until `at`, only noise arrives
    Hissed,    // from `at`, every other quarter second holds a faint hiss instead
    Drowned,   // noise as loud as the voice arrives in place of that stretch
  } kind = None;
  double at = 0.0;
  double seconds = 0.0;
};

struct Case {
  std::string name;
  double rate;
  bool uncleaned;  // the stream holds the noisy voice (a microphone's), else the voice alone
  double offset_ms;
  Fault fault;
  double delay_ms;  // the true delay of the steady run; negative: the judge must refuse
  double seconds = 6.0;
  double steady_from = 1.0;  // seconds of the voice before the run is judged
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.name;
}

// The run as the judge sees it: the tap, and when each chunk of the voice was written.
struct TimedStream {
  Tap tap;
  std::vector<JudgeClock::time_point> written;
  JudgeSpec spec;
};

// Frame n of the voice is written at n / rate (10 ms chunks, all frames of a chunk at once) and
// the stream delivers, `offset` after its own start, what the fault leaves of it; each piece
// of 1 ms is delivered once its last sample is due in real time.
void make_run(const Case& c, const NoisyVoice& voice, TimedStream& run) {
  const auto chunk = static_cast<std::size_t>(c.rate / 100);
  run.spec = JudgeSpec{c.seconds, c.rate, c.rate, chunk, c.uncleaned, c.steady_from};
  const JudgeClock::time_point begin = JudgeClock::now();
  const auto at = [&](double samples) {
    return begin + std::chrono::duration_cast<JudgeClock::duration>(
                       std::chrono::duration<double>(samples / c.rate));
  };
  for (std::size_t k = 0; k * chunk < static_cast<std::size_t>(c.seconds * c.rate); ++k) {
    run.written.push_back(at(static_cast<double>(k * chunk)));
  }
  const auto input = [&](std::size_t n) {
    return c.uncleaned ? voice.captured(n, c.rate)
                       : voice.clean(static_cast<double>(n) / c.rate) +
                             0.1 * NoisyVoice::noise(n);  // what a good cleaner leaves
  };
  // The stream, and for each of its samples the real-time sample count when it is due.
  std::vector<float> samples(static_cast<std::size_t>(c.offset_ms * c.rate / 1000), 0.0f);
  std::vector<double> due;
  for (std::size_t m = 0; m < samples.size(); ++m) due.push_back(static_cast<double>(m));
  const auto fault_from = static_cast<std::size_t>(c.fault.at * c.rate);
  const auto fault_length = static_cast<std::size_t>(c.fault.seconds * c.rate);
  double shift = 0.0;  // due minus stream position
  for (std::size_t n = 0; n < static_cast<std::size_t>((c.seconds + 1.0) * c.rate); ++n) {
    const bool in_fault =
        c.fault.kind != Fault::None && n >= fault_from && n < fault_from + fault_length;
    if (c.fault.kind == Fault::Inserted && n == fault_from) {
      for (std::size_t z = 0; z < fault_length; ++z) {
        samples.push_back(0.0f);
        due.push_back(static_cast<double>(samples.size() - 1) + shift);
      }
    }
    if (c.fault.kind == Fault::Dropped && in_fault) {
      shift += 1.0;
      continue;
    }
    float value = static_cast<float>(input(n));
    if (c.fault.kind == Fault::Blanked && in_fault) value = 0.0f;
    if (c.fault.kind == Fault::Hissed && in_fault &&
        (n - fault_from) / static_cast<std::size_t>(c.rate / 4) % 2 == 1) {
      value = static_cast<float>(0.1 * NoisyVoice::noise(n + 12345));
    }
    if (c.fault.kind == Fault::Drowned && in_fault) {
      value = static_cast<float>(4 * NoisyVoice::noise(n + 12345));
    }
    if ((c.fault.kind == Fault::Lost && n >= fault_from) ||
        (c.fault.kind == Fault::Late && n < fault_from)) {
      value = static_cast<float>(NoisyVoice::noise(n + 12345));
    }
    samples.push_back(value);
    due.push_back(static_cast<double>(samples.size() - 1) + shift);
  }
  const auto piece = static_cast<std::size_t>(c.rate / 1000);
  for (std::size_t from = 0; from + piece <= samples.size(); from += piece) {
    run.tap.samples.insert(run.tap.samples.end(), samples.begin() + static_cast<long>(from),
                           samples.begin() + static_cast<long>(from + piece));
    run.tap.marks.emplace_back(at(due[from + piece - 1] + 1.0), from + piece);
  }
}

class VoiceJudgeTest : public ::testing::TestWithParam<Case> {};

TEST_P(VoiceJudgeTest, GivesTheDelayWithinTwoMillisecondsOrRefuses) {
  const Case& c = GetParam();
  const NoisyVoice voice;
  TimedStream run;
  make_run(c, voice, run);
  const auto judged = judge(run.tap, voice, run.written, run.spec);
  if (c.delay_ms < 0.0) {
    EXPECT_FALSE(judged.has_value()) << "a delay of " << judged->delay_median_ms << " ms";
    return;
  }
  ASSERT_TRUE(judged.has_value()) << judged.error();
  // Each piece arrives up to 1 ms after its first sample was due.
  EXPECT_NEAR(judged->delay_median_ms, c.delay_ms + 0.5, 1.5);
  EXPECT_NEAR(judged->delay_p10_ms, c.delay_ms + 0.5, 1.5);
  EXPECT_NEAR(judged->delay_p90_ms, c.delay_ms + 0.5, 1.5);
  if (c.fault.kind != Fault::Blanked) {
    // What the stream's pauses hold: the noise as written, or a tenth of it (20 dB less).
    EXPECT_NEAR(judged->noise_reduction_db, c.uncleaned ? 0.0 : 20.0, 0.5);
  }
  if (c.fault.kind == Fault::Blanked) {
    // The blanked stretch's voiced blocks, about 10 per 100 ms: silent and broken.
    EXPECT_GE(judged->broken_voiced_blocks, 10u);
    EXPECT_GE(judged->silent_blocks, 25u);
  } else if (c.fault.kind == Fault::None) {
    EXPECT_EQ(judged->broken_voiced_blocks, 0u);
    EXPECT_EQ(judged->silent_blocks, 0u);
    EXPECT_EQ(voice_broken(*judged), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, VoiceJudgeTest,
    ::testing::Values(
        Case{"Offset", 48000, false, 137, {}, 137},
        Case{"OffsetWithinABlock", 48000, false, 137.5, {}, 137.5},
        Case{"UncleanedAt44100", 44100, true, 100, {}, 100},
        Case{"UncleanedAt48000", 48000, true, 20, {}, 20},
        // What follows a drop arrives on time, but 80 ms sooner in the stream.
        Case{"DroppedEightyMilliseconds", 48000, false, 60, {Fault::Dropped, 3.1, 0.08}, 60},
        Case{
            "UncleanedDroppedEightyMilliseconds", 48000, true, 60, {Fault::Dropped, 3.1, 0.08}, 60},
        // Before the steady run, so that all of it comes 80 ms later.
        Case{"EightyMillisecondsOfZerosInserted",
             48000,
             false,
             60,
             {Fault::Inserted, 0.7, 0.08},
             140},
        Case{"ZerosInPlaceOfTheVoice", 48000, false, 60, {Fault::Blanked, 2.5, 0.3}, 60},
        // A recorder that joins a running engine is judged from the voice's first frame: a
        // stretch lost within the first second counts as much as one lost later.
        Case{"WholeJudgedFromTheStart", 48000, false, 60, {}, 60, 6.0, 0.0},
        Case{"ZerosInPlaceOfTheVoiceInTheFirstSecondJudgedFromTheStart",
             48000,
             false,
             60,
             {Fault::Blanked, 0.45, 0.3},
             60,
             6.0,
             0.0},
        Case{"NothingButZeros", 48000, false, 60, {Fault::Blanked, 0.0, 7.0}, -1},
        Case{"UncleanedNothingButZeros", 48000, true, 60, {Fault::Blanked, 0.0, 7.0}, -1},
        Case{"NoiseInsteadOfTheVoice", 48000, true, 60, {Fault::Lost, 0.0, 0.0}, -1},
        Case{"VoiceLostAfterASecondAndAHalf", 48000, false, 60, {Fault::Lost, 1.5, 0.0}, -1},
        // Past the quarters first searched anywhere, where other stretches of the voice match
        // what the stream lost well enough to be taken for it.
        Case{"VoiceOnlyAfterFiveSeconds", 48000, false, 60, {Fault::Late, 5.0, 0.0}, 60, 16.0}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Streams that keep the voice only in part, each in a way that a cleaner or a server could: the
// judge must find the voice broken, or refuse to judge the run.
class BrokenVoiceTest : public ::testing::TestWithParam<Case> {};

TEST_P(BrokenVoiceTest, IsJudgedBrokenOrRefused) {
  const Case& c = GetParam();
  const NoisyVoice voice;
  TimedStream run;
  make_run(c, voice, run);
  const auto judged = judge(run.tap, voice, run.written, run.spec);
  if (!judged) return;  // refused
  const auto broken = voice_broken(*judged);
  EXPECT_TRUE(broken.has_value()) << "judged whole: voice found in "
                                  << judged->steady_aligned_segments << " of "
                                  << judged->steady_voiced_segments
                                  << " steady voiced quarter seconds, "
                                  << judged->broken_voiced_blocks << " of " << judged->voiced_blocks
                                  << " voiced blocks broken, voice changed by "
                                  << judged->voice_change_db << " dB, " << judged->silent_blocks
                                  << " of " << judged->blocks << " blocks silent";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenVoiceTest,
    ::testing::Values(
        Case{"HissEveryOtherQuarterSecond", 48000, false, 60, {Fault::Hissed, 0.0, 7.0}, 60},
        // The hissed quarters straddle the judge's own.
        Case{"HissEveryOtherQuarterSecondFromAnEighth",
             48000,
             false,
             60,
             {Fault::Hissed, 0.125, 7.0},
             60},
        Case{"UncleanedHissEveryOtherQuarterSecond",
             44100,
             true,
             100,
             {Fault::Hissed, 0.0, 7.0},
             100},
        // Not broken block by block, but the voice is not there to be found.
        Case{"NoiseInPlaceOfTheVoiceForTwoSeconds",
             48000,
             false,
             60,
             {Fault::Drowned, 2.0, 2.0},
             60},
        Case{"ZerosInPlaceOfTheVoiceForASecond", 48000, false, 60, {Fault::Blanked, 2.0, 1.0}, 60}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Two taps' delays, the second downstream of the first: figures that the judge's tolerance on
// each cannot tell apart are in order whichever is larger; beyond it, only a later one is.
struct OrderCase {
  const char* name;
  double earlier_ms;
  double later_ms;
  bool in_order;
};

void PrintTo(const OrderCase& c, std::ostream* out) {
  *out << c.name;
}

class DelayOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(DelayOrderTest, AllowsTheJudgesToleranceOnEachFigure) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(delays_in_order(c.earlier_ms, c.later_ms), c.in_order)
      << c.earlier_ms << " ms then " << c.later_ms << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Delays, DelayOrderTest,
    ::testing::Values(OrderCase{"Later", 66.0, 80.0, true},
                      // A hand-over and a recorder as close as a recorder on the same graph
                      // cycle, measured a sixth of a millisecond apart the wrong way.
                      OrderCase{"EqualWithinTheTolerances", 72.25, 72.09, true},
                      OrderCase{"AtBothTolerances", 72.0, 72.0 - 2.0 * kDelayToleranceMs, true},
                      OrderCase{"PastBothTolerances", 72.0, 71.9 - 2.0 * kDelayToleranceMs, false},
                      // A misaligned tap: a recorder a whole 10 ms block ahead of the hand-over.
                      OrderCase{"ABlockSooner", 72.0, 62.0, false}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornix_test
