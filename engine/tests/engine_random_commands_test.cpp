// Thousands of random commands and device faults against one engine, with audio moving through
// whatever pipeline runs at the time: the loop must never hang, every publication must differ
// from the one before and describe a possible state, the final state must follow the last
// commands, and nothing may be left registered or running once the engine is dropped.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_rig.hpp"
#include "support/snapshot_recorder.hpp"
#include "vornix/engine/engine.hpp"
#include "vornix/engine/microphone.hpp"

namespace vornix_engine::engine {
namespace {

using namespace std::chrono_literals;
using test_support::SimRig;
using test_support::WorkerCensus;

// Number of random steps per seed. It also sets the floor for checked publications at the end:
// more than kSteps / 20, so more than 200 for 4000 steps.
constexpr int kSteps = 4000;
// Each seed becomes one instantiation of the test, so a failing seed replays the same sequence of
// commands, though not the same thread timing.
constexpr unsigned kSeeds[] = {20261216u, 7u, 4242u};

// Checks each publication as it happens, on the "engine" thread.
class PublicationChecker {
 public:
  // The first publication is compared against this snapshot as well, so a first publication equal
  // to the default Snapshot counts as repeated.
  explicit PublicationChecker(Snapshot initial) : last_(std::move(initial)) {}

  StatusCallback callback() {
    // The lambda captures this, so the checker must outlive the engine that calls it. The test
    // keeps the checker in the outer scope for that reason. The mutex is needed because the
    // counters are read from the test thread.
    return [this](Snapshot published) {
      std::lock_guard hold(mutex_);
      if (published == last_) ++repeated_;
      // An issue is shown only while neither running nor turning on.
      if (published.issue && (published.running || published.turning_on)) ++impossible_;
      // last_ is replaced even after a failed check, so each publication is compared only with the
      // one just before it.
      last_ = std::move(published);
      ++count_;
    };
  }

  int repeated() const {
    std::lock_guard hold(mutex_);
    return repeated_;
  }
  int impossible() const {
    std::lock_guard hold(mutex_);
    return impossible_;
  }
  int count() const {
    std::lock_guard hold(mutex_);
    return count_;
  }
  Snapshot last() const {
    std::lock_guard hold(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  Snapshot last_;
  int repeated_ = 0;
  int impossible_ = 0;
  int count_ = 0;
};

class RandomCommandsTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomCommandsTest, LoopStaysConsistentUnderRandomCommandsAndFaults) {
  std::mt19937 random(GetParam());
  // pick(n) draws uniformly from 0 to n - 1, so n must be at least 1. For example, pick(14) yields
  // 0..13, one value per switch arm.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };

  SimRig rig;
  rig.add_virtual_device();
  const std::vector<std::string> names = {"Desk", "Laptop", "Headset"};
  // present[i] holds the id of names[i] while that microphone is plugged in and is empty while it
  // is removed. Case 6 flips it.
  std::vector<std::optional<vornix_host::ObjectId>> present(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) present[i] = rig.add_microphone(names[i]);
  rig.system->set_default_input(*present[0]);
  // Only the first default microphone gets a signal: a sine of amplitude 0.25 advancing 0.05
  // radians per frame.
  rig.system->set_signal(*present[0], [](std::uint64_t frame, std::uint16_t) {
    return 0.25 * std::sin(0.05 * static_cast<double>(frame));
  });
  // Mirrors whether rig.virtual_device exists, so cases 5, 9 and 12 touch it only while it is
  // plugged in.
  bool virtual_present = true;

  WorkerCensus census;
  // The gate is satisfied before the engine starts, so the shared future handed to the factory is
  // already ready.
  std::promise<void> gate;
  gate.set_value();
  // Shared with the worker factory. Case 11 sets it on about one draw in five, and it is cleared
  // before the final checks.
  auto broken = std::make_shared<std::atomic<bool>>(false);
  // Taken before the engine starts, so the last check can see any worker copy the dropped engine
  // left behind.
  const long copies_before = census.copies();
  PublicationChecker checker(Snapshot{});
  // Mirrors the last argument given to select_microphone. The final snapshots must report it as
  // preferred.
  std::optional<std::string> last_selected;

  {
    // The engine lives only in this block, so it is dropped before the checks below it, which look
    // for leftover registrations and workers.
    auto engine = Engine::start(std::nullopt, checker.callback(),
                                EngineEnvironment{rig.environment(test_support::controlled_factory(
                                                      census, gate.get_future().share(), broken)),
                                                  std::chrono::milliseconds(5)});

    for (int step = 0; step < kSteps; ++step) {
      // Toggling owns two of the 14 values, so it is drawn twice as often as any other command.
      // Only the value 13 reaches the sleep.
      switch (pick(14)) {
        case 0:
        case 1:
          engine.toggle();
          break;
        case 2: {
          // choice 0 clears the preference, 1 names a device that is not among the three
          // microphones, and 2..4 pick names[choice - 2]; for example, choice 3 selects "Laptop".
          const int choice = pick(static_cast<int>(names.size()) + 2);
          last_selected = choice == 0   ? std::nullopt
                          : choice == 1 ? std::optional<std::string>("BlackHole 16ch")
                                        : std::optional<std::string>(names[choice - 2]);
          engine.select_microphone(last_selected);
          break;
        }
        case 3:
          engine.check();
          break;
        case 4:
          engine.shut_down();
          break;
        case 5:
          if (virtual_present) {
            rig.system->remove_device(rig.virtual_device);
          } else {
            rig.add_virtual_device();
          }
          virtual_present = !virtual_present;
          break;
        case 6: {
          const auto i = static_cast<std::size_t>(pick(static_cast<int>(names.size())));
          if (present[i]) {
            rig.system->remove_device(*present[i]);
            present[i].reset();
          } else {
            present[i] = rig.add_microphone(names[i]);
          }
          break;
        }
        case 7: {
          const auto i = static_cast<std::size_t>(pick(static_cast<int>(names.size())));
          rig.system->set_default_input(present[i]);
          break;
        }
        case 8: {
          const auto i = static_cast<std::size_t>(pick(static_cast<int>(names.size())));
          if (present[i]) rig.system->fail_streams(*present[i]);
          break;
        }
        case 9:
          // Only one draw in four of this arm kills the device, and only while it is plugged in.
          if (virtual_present && pick(4) == 0) rig.system->kill_device(rig.virtual_device);
          break;
        case 10:
          // Status 3 is twice as likely as 0 or 2. It is also the status restored before the final
          // checks.
          rig.system->set_permission_status(std::array{0, 2, 3, 3}[pick(4)]);
          break;
        case 11:
          broken->store(pick(5) == 0);
          break;
        case 12:
          for (const auto& device : present) {
            // Feeds 480 frames into every plugged microphone, then runs four IO cycles on the
            // virtual device, so audio moves through whatever pipeline is running.
            if (device) rig.system->pump_input(*device, 480);
          }
          if (virtual_present) rig.system->run_io_cycles(rig.virtual_device, 4);
          break;
        default:
          // Up to 3 ms, which lets the engine thread act between commands.
          std::this_thread::sleep_for(std::chrono::microseconds(pick(3000)));
          break;
      }
    }

    // Heal everything, then the last commands decide: off after a shutdown, on after a toggle.
    rig.system->set_permission_status(3);
    broken->store(false);
    // Removing and re-adding gives a fresh, live virtual device even when case 9 killed the old
    // one.
    if (virtual_present) rig.system->remove_device(rig.virtual_device);
    rig.add_virtual_device();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!present[i]) present[i] = rig.add_microphone(names[i]);
    }
    engine.shut_down();
    const Snapshot off = engine.snapshot();
    EXPECT_FALSE(off.running);
    EXPECT_FALSE(off.turning_on);
    EXPECT_EQ(off.issue, std::nullopt);
    EXPECT_EQ(off.preferred, last_selected);
    // After a shutdown no statistics object remains.
    EXPECT_EQ(engine.stats(), nullptr);

    engine.toggle();
    // Resolved only after healing, so the lookup sees all three microphones. The expected name is
    // what the engine must report once it runs.
    const auto expected = microphone::resolve_microphone(*rig.system, last_selected);
    ASSERT_TRUE(expected.has_value());
    // Turning on is asynchronous, so the test polls instead of reading a single snapshot.
    ASSERT_TRUE(test_support::eventually([&] { return engine.snapshot().running; }))
        << "the engine did not come back on";
    engine.shut_down();  // a barrier: everything published so far has been checked
    // This reads what the callback last saw, not engine.snapshot(), so it checks the published
    // stream itself.
    const Snapshot last = checker.last();
    EXPECT_FALSE(last.running);
    EXPECT_EQ(last.microphone, expected->name);
    EXPECT_EQ(last.preferred, last_selected);
  }

  RecordProperty("publications", checker.count());
  // Recorded as the number of streams the simulated system opened over the whole run.
  RecordProperty("pipelines", static_cast<int>(rig.system->opened_streams().size()));
  EXPECT_EQ(checker.repeated(), 0) << "a publication repeated the previous snapshot";
  EXPECT_EQ(checker.impossible(), 0);
  EXPECT_GT(checker.count(), kSteps / 20) << "too little happened to tell anything";
  // Checked after the engine block ends: every registration and stream must be gone once the
  // engine is dropped.
  EXPECT_TRUE(rig.nothing_left());
  EXPECT_EQ(census.copies(), copies_before) << "a worker thread outlived the engine";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomCommandsTest, ::testing::ValuesIn(kSeeds));

}  // namespace
}  // namespace vornix_engine::engine
