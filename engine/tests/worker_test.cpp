#include "vornix/engine/pipeline/worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/pass_through_denoiser.hpp"
#include "vornix/base/fatal.hpp"

namespace vornix_engine::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::PassThroughDenoiser;

// Waits (without assuming any speed) until `done` holds; false after a generous limit.
template <class Condition>
bool eventually(Condition done) {
  const auto limit = Clock::now() + 20s;
  while (!done()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

std::vector<float> counting(std::size_t count, float first) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

// A worker with a pass-through denoiser of the given format, fed and drained by the test.
struct Rig {
  explicit Rig(double rate = 16000.0, std::size_t hop = 160, float gain = 2.0f,
               std::chrono::nanoseconds idle_park = kWorkerIdlePark,
               std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0))
      : Rig(
            [rate, hop, gain,
             counter]() -> std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> {
              return std::make_unique<PassThroughDenoiser>(rate, hop, counter, gain);
            },
            idle_park, counter) {}

  Rig(DenoiserFactory make, std::chrono::nanoseconds idle_park,
      std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0))
      : calls(std::move(counter)) {
    auto [ready_sender, ready_receiver] = vornix_base::channel<ReadyMessage>();
    auto [input_writer, input_reader] = Ring::create();
    auto [output_writer, output_reader] = Ring::create();
    input = std::make_unique<RingWriter>(std::move(input_writer));
    output = std::make_unique<RingReader>(std::move(output_reader));
    ready = std::make_unique<vornix_base::Receiver<ReadyMessage>>(std::move(ready_receiver));
    auto spawned = Worker::spawn(std::move(make), std::move(ready_sender), std::move(input_reader),
                                 std::move(output_writer), stop, failed, idle_park);
    if (spawned) worker.emplace(std::move(*spawned));
  }

  void feed(std::span<const float> values) {
    ASSERT_TRUE(input->push_block(values));
    worker->wake()->unpark();
  }

  std::vector<float> take(std::size_t count) {
    std::vector<float> out(count);
    output->pop_block(out);
    return out;
  }

  std::shared_ptr<std::atomic<int>> calls;  // process calls of the pass-through denoiser
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  FailureFlag failed = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<RingWriter> input;
  std::unique_ptr<RingReader> output;
  std::unique_ptr<vornix_base::Receiver<ReadyMessage>> ready;
  std::optional<Worker> worker;
};

TEST(Worker, ReportsTheDenoisersFormatThenProcessesWholeHops) {
  Rig rig(16000.0, 160);
  ASSERT_TRUE(rig.worker.has_value());
  const auto message = rig.ready->recv();
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(message->has_value()) << message->error();
  EXPECT_EQ((*message)->sample_rate, 16000.0);
  EXPECT_EQ((*message)->hop_size, 160u);

  rig.feed(counting(3 * 160, 1.0f));
  ASSERT_TRUE(eventually([&] { return rig.output->available() == 3 * 160; }));
  const auto out = rig.take(3 * 160);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 2.0f * (1.0f + i)) << i;
  EXPECT_EQ(rig.calls->load(), 3);
}

TEST(Worker, NeverProcessesAPartialHop) {
  Rig rig(48000.0, 480);
  ASSERT_TRUE(rig.ready->recv().has_value());
  rig.feed(counting(479, 0.0f));
  // The worker has been woken and has looked at least once; give it several park periods.
  std::this_thread::sleep_for(3 * kWorkerIdlePark);
  EXPECT_EQ(rig.calls->load(), 0);
  EXPECT_EQ(rig.output->available(), 0u);

  rig.feed(counting(1, 479.0f));
  ASSERT_TRUE(eventually([&] { return rig.output->available() == 480; }));
  EXPECT_EQ(rig.take(480), [] {
    auto doubled = counting(480, 0.0f);
    for (float& x : doubled) x *= 2.0f;
    return doubled;
  }());
  EXPECT_EQ(rig.calls->load(), 1);
}

// Passes hops through and sets the stop flag at its `last` call, so that `run_worker` can run on
// the test's own thread and end at a known point.
class StopAfter final : public denoiser::Denoiser {
 public:
  StopAfter(int last, StopFlag stop) : last_(last), stop_(std::move(stop)) {}
  double sample_rate() const override { return 48000.0; }
  std::size_t hop_size() const override { return 480; }
  void process(std::span<const float> input, std::span<float> output) override {
    std::copy_n(input.begin(), 480, output.begin());
    if (++calls_ == last_) stop_->store(true);
  }

 private:
  int calls_ = 0;
  int last_;
  StopFlag stop_;
};

// Once the output ring has no room for a whole hop, the processed hop is dropped; its input is
// consumed all the same.
TEST(Worker, DropsAHopThatDoesNotFitTheOutputRing) {
  constexpr std::size_t kHop = 480;
  constexpr std::size_t kBacklog = kRingCapacity - 2 * kHop + 1;  // room for one hop, not two
  auto [input_writer, input_reader] = Ring::create();
  auto [output_writer, output_reader] = Ring::create();
  ASSERT_TRUE(output_writer.push_block(std::vector<float>(kBacklog, -1.0f)));
  for (const float hop_value : {1.0f, 2.0f, 3.0f}) {
    ASSERT_TRUE(input_writer.push_block(std::vector<float>(kHop, hop_value)));
  }
  const StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  vornix_base::Parker parker;
  run_worker(std::make_unique<StopAfter>(3, stop), std::move(input_reader),
             std::move(output_writer), stop, parker);

  ASSERT_EQ(output_reader.available(), kBacklog + kHop);
  std::vector<float> out(kBacklog + kHop);
  output_reader.pop_block(out);
  EXPECT_EQ(out[kBacklog - 1], -1.0f);
  EXPECT_EQ(std::vector<float>(out.begin() + kBacklog, out.end()), std::vector<float>(kHop, 1.0f));
  // All three input hops were taken, the two dropped ones included: the input ring is empty.
  EXPECT_TRUE(input_writer.push_block(std::vector<float>(kRingCapacity, 0.0f)));
}

TEST(Worker, FailedBuildSendsTheTextAndEnds) {
  Rig rig(
      []() -> std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> {
        return std::unexpected(std::string("model archive unreadable"));
      },
      kWorkerIdlePark);
  const auto message = rig.ready->recv();
  ASSERT_TRUE(message.has_value());
  ASSERT_FALSE(message->has_value());
  EXPECT_EQ(message->error(), "model archive unreadable");
  // The thread ended: its sender is gone, so the channel disconnects.
  EXPECT_EQ(rig.ready->recv().error(), vornix_base::RecvError::Disconnected);
}

TEST(Worker, FatalErrorDuringTheBuildClosesTheReadyChannel) {
  Rig rig(
      []() -> std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> {
        vornix_base::fatal("config key present");
      },
      kWorkerIdlePark);
  EXPECT_EQ(rig.ready->recv().error(), vornix_base::RecvError::Disconnected);
}

// A denoiser whose every hop runs `on_hop` first.
class HopAction final : public denoiser::Denoiser {
 public:
  explicit HopAction(std::function<void()> on_hop) : on_hop_(std::move(on_hop)) {}
  double sample_rate() const override { return 48000.0; }
  std::size_t hop_size() const override { return 480; }
  void process(std::span<const float> input, std::span<float> output) override {
    on_hop_();
    std::copy(input.begin(), input.end(), output.begin());
  }

 private:
  std::function<void()> on_hop_;
};

// However a worker's thread ends on its own after its ready reply, its pipeline hears of it
// through the failure flag; one stopped by its owner raises nothing.
struct EndCase {
  const char* name;
  std::function<void()> on_hop;
  bool failed;
};

class WorkerEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(WorkerEndTest, RaisesTheFailureFlagUnlessStopped) {
  const EndCase& c = GetParam();
  Rig rig(
      [on_hop = c.on_hop]() -> std::expected<std::unique_ptr<denoiser::Denoiser>, std::string> {
        return std::make_unique<HopAction>(on_hop);
      },
      kWorkerIdlePark);
  ASSERT_TRUE(rig.ready->recv().has_value());
  ::testing::internal::CaptureStderr();
  rig.feed(counting(480, 0.0f));
  if (c.failed) {
    EXPECT_TRUE(eventually([&] { return rig.failed->load(); }));
  } else {
    ASSERT_TRUE(eventually([&] { return rig.output->available() == 480; }));
  }
  rig.worker.reset();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.failed->load(), c.failed);
  if (c.failed) {
    EXPECT_NE(printed.find("thread 'denoiser' failed: "), std::string::npos) << printed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WorkerEndTest,
    ::testing::Values(
        EndCase{"FatalError", [] { vornix_base::fatal("block matches the hop size"); }, true},
        EndCase{"OtherException", [] { throw std::runtime_error("out of range"); }, true},
        EndCase{"ExceptionOfNoStandardType", [] { throw 7; }, true},
        EndCase{"StoppedByItsOwner", [] {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With an idle park far longer than any test, only the drop's wake can end the wait.
TEST(Worker, DropWakesAParkedWorkerAndJoinsIt) {
  Rig rig(48000.0, 480, 1.0f, std::chrono::hours(1));
  ASSERT_TRUE(rig.ready->recv().has_value());
  rig.feed(counting(100, 0.0f));  // not a hop: the worker looks, then parks
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  rig.worker.reset();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(rig.stop->load());
  EXPECT_EQ(rig.calls->load(), 0);
}

TEST(Worker, StopFlagSetBeforeTheFirstTurnRunsNothing) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto [input_writer, input_reader] = Ring::create();
  auto [output_writer, output_reader] = Ring::create();
  ASSERT_TRUE(input_writer.push_block(counting(480, 0.0f)));
  const StopFlag stop = std::make_shared<std::atomic<bool>>(true);
  vornix_base::Parker parker;
  run_worker(std::make_unique<PassThroughDenoiser>(48000.0, 480, calls), std::move(input_reader),
             std::move(output_writer), stop, parker);
  EXPECT_EQ(calls->load(), 0);
  EXPECT_EQ(output_reader.available(), 0u);
}

TEST(Worker, RealTimeRequestValuesSaturate) {
  struct Case {
    double value;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {48000.0, 48000u},
      {44100.9, 44100u},
      {-5.0, 0u},
      {std::numeric_limits<double>::quiet_NaN(), 0u},
      {1e12, std::numeric_limits<std::uint32_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(saturate_to_u32(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace vornix_engine::pipeline
