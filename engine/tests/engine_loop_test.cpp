// The engine handle and its control loop on the simulated audio system: the sequence of published
// snapshots for each command in each state, the issues and whether the wish to run survives
// them, the watchdog's restarts, the shutdown handshake and the handle after its thread ended.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_rig.hpp"
#include "support/snapshot_recorder.hpp"
#include "vornix/engine/engine.hpp"

namespace vornix_engine::engine {
namespace {

using namespace std::chrono_literals;
using test_support::SimRig;
using test_support::snapshot;
using test_support::SnapshotRecorder;
using test_support::WorkerCensus;
using ::testing::ElementsAre;

constexpr auto kNoWatchdog = std::chrono::hours(1);
constexpr auto kFastWatchdog = std::chrono::milliseconds(20);

// Long enough for the loop to have handled whatever was sent before.
void settle() {
  // A fixed sleep rather than a condition, because the tests call it just before asserting that
  // nothing more was published or left open, and the absence of an event cannot be waited for.
  std::this_thread::sleep_for(150ms);
}

// Each test gets a fresh simulated rig, a census of pipeline workers, a recorder of the published
// snapshots and a gate that the controlled factory waits on. The gate starts open, so builds
// finish at once unless a test closes it.
class EngineTest : public ::testing::Test {
 public:
  // Opening the gate here means gate_future is valid and ready before any start(), so tests that
  // never call close_gate build pipelines without blocking.
  EngineTest() { open_gate(); }

  // Every engine made here gets the controlled factory with this fixture's census, gate_future and
  // broken flag, and no watchdog unless one is passed. The tests that hold builds call close_gate
  // before start(), so the factory is handed the closed gate's future.
  Engine start(std::optional<std::string> preferred = std::nullopt,
               std::chrono::milliseconds watchdog = kNoWatchdog) {
    return Engine::start(std::move(preferred), recorder.callback(),
                         EngineEnvironment{rig.environment(test_support::controlled_factory(
                                               census, gate_future, broken)),
                                           watchdog});
  }

  // Swaps in a fresh, unsatisfied promise and shares its future, so builds that wait on the gate
  // hang until open_gate.
  void close_gate() {
    gate = std::promise<void>();
    gate_future = gate.get_future().share();
  }
  // Does nothing if the current future is already ready, since a second set_value on a satisfied
  // promise throws std::future_error. On the constructor's call gate_future is still empty, so the
  // future is taken before the value is set; after close_gate the future already exists and only
  // the value is set.
  void open_gate() {
    if (gate_future.valid() && gate_future.wait_for(0s) == std::future_status::ready) {
      return;
    }
    if (!gate_future.valid()) gate_future = gate.get_future().share();
    gate.set_value();
  }

  SimRig rig;
  // Set only by EngineIssueTest, so that its MicrophoneMissing case can remove that device; it
  // keeps kUnknownObject elsewhere.
  vornix_host::ObjectId desk = vornix_host::kUnknownObject;
  WorkerCensus census;
  SnapshotRecorder recorder;
  std::promise<void> gate;
  std::shared_future<void> gate_future;
  // Shared with the controlled factory; the ModelFails case sets it before the start and clears it
  // as its repair.
  std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(EngineTest, PublishesTheMicrophoneAtStartAndTurnsOnAndOff) {
  rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  auto engine = start();

  // The start-up refresh publishes exactly one snapshot: off, not turning on, no issue, Desk as
  // the microphone and no preference.
  EXPECT_THAT(recorder.wait_for(1), ElementsAre(snapshot(false, false, {}, "Desk", {})));
  EXPECT_EQ(engine.stats(), nullptr);

  // Turning on publishes two more snapshots (turning on, then running), so waiting for three means
  // stats are read only once the pipeline runs.
  engine.toggle();
  recorder.wait_for(3);
  const auto stats = engine.stats();
  EXPECT_NE(stats, nullptr);
  // Repeated stats() calls while running must return the same object.
  EXPECT_EQ(engine.stats(), stats);
  EXPECT_EQ(rig.system->playing_streams(), 1u);

  engine.toggle();
  EXPECT_THAT(
      recorder.wait_for(4),
      ElementsAre(snapshot(false, false, {}, "Desk", {}), snapshot(false, true, {}, "Desk", {}),
                  snapshot(true, false, {}, "Desk", {}), snapshot(false, false, {}, "Desk", {})));
  EXPECT_EQ(engine.snapshot(), snapshot(false, false, {}, "Desk", {}));
  EXPECT_EQ(engine.stats(), nullptr);
  // After turning off, the rig must report no stream or registration left.
  EXPECT_TRUE(rig.nothing_left());
  EXPECT_EQ(recorder.off_thread(), 0);
}

TEST_F(EngineTest, StartsQuietlyWithoutAMicrophoneAndKeepsThePreference) {
  rig.add_virtual_device();
  auto engine = start("Headset");
  // Because the shutdown is queued behind the refresh, the zero count below cannot be a refresh
  // that is still pending: the refresh ran and published nothing.
  engine.shut_down();  // handled after the start-up refresh
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_EQ(engine.snapshot(), snapshot(false, false, {}, {}, "Headset"));
}

// Each issue, and whether the engine then recovers by itself once the cause is gone.
struct IssueCase {
  const char* name;
  // Runs on the fixture before start() to cause the issue; repair removes the cause after the
  // failure was published.
  std::function<void(EngineTest&)> arrange;
  std::function<void(EngineTest&)> repair;
  Issue issue;
  // True only for the missing-device cases, where the engine is expected to run again by itself;
  // otherwise the user must toggle.
  bool retries;
};

// Lets gtest name the case in failure messages instead of printing its bytes.
void PrintTo(const IssueCase& c, std::ostream* out) {
  *out << c.name;
}

class EngineIssueTest : public EngineTest, public ::testing::WithParamInterface<IssueCase> {};

TEST_P(EngineIssueTest, PublishesTheIssueAndRetriesOnlyForMissingDevices) {
  const IssueCase& c = GetParam();
  // Kept in the fixture so that a case can remove exactly this microphone.
  desk = rig.add_microphone("Desk", 48000, true);
  rig.add_virtual_device();
  c.arrange(*this);
  // The fast watchdog is what brings the retrying cases back within the test's waiting.
  auto engine = start(std::nullopt, kFastWatchdog);
  engine.shut_down();  // off already: a barrier behind the start-up refresh
  // Read after the barrier, so the expected snapshots reuse whatever microphone the engine chose,
  // which may be none when the microphone was removed.
  const auto microphone = engine.snapshot().microphone;
  // Counts the start-up publications so the toggle's two can be checked by index.
  const auto before = recorder.count();

  engine.toggle();
  const auto published = recorder.wait_for(before + 2);
  ASSERT_EQ(published.size(), before + 2);
  EXPECT_EQ(published[before], snapshot(false, true, {}, microphone, {}));
  // The failed start goes straight from turning on to off with the case's issue; there is no
  // running snapshot in between.
  EXPECT_EQ(published[before + 1], snapshot(false, false, c.issue, microphone, {}));

  c.repair(*this);
  // Retrying cases get no toggle: the watchdog must reach a running snapshot, and the issue must
  // be cleared.
  if (c.retries) {
    EXPECT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
    EXPECT_EQ(engine.snapshot().issue, std::nullopt);
  } else {
    // Without a retry nothing more may be published after the repair, and the engine stays off.
    settle();
    EXPECT_EQ(recorder.count(), before + 2);
    EXPECT_FALSE(engine.snapshot().running);
    // The user turns it on again, which clears the issue.
    engine.toggle();
    EXPECT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
  }
}

// Five cases: two permission failures and a model failure that wait for the user, and two missing
// devices that the engine retries on its own.
INSTANTIATE_TEST_SUITE_P(
    Issues, EngineIssueTest,
    ::testing::Values(
        IssueCase{"PermissionDenied", [](EngineTest& t) { t.rig.system->set_permission_status(2); },
                  [](EngineTest& t) { t.rig.system->set_permission_status(3); },
                  Issue::PermissionDenied, false},
        IssueCase{"PermissionRequestRefused",
                  [](EngineTest& t) {
                    // The refusal comes from the simulated answer to the permission request, not
                    // from the status alone.
                    t.rig.system->set_permission_status(0);
                    t.rig.system->set_permission_answer(vornix_host::sim::PermissionAnswer::Deny);
                  },
                  [](EngineTest& t) {
                    // Only the answer changes; the status stays, so the next start asks again and
                    // is granted.
                    t.rig.system->set_permission_answer(vornix_host::sim::PermissionAnswer::Grant);
                  },
                  Issue::PermissionDenied, false},
        IssueCase{"ModelFails", [](EngineTest& t) { t.broken->store(true); },
                  [](EngineTest& t) { t.broken->store(false); }, Issue::DeviceFailure, false},
        IssueCase{"VirtualMicMissing",
                  [](EngineTest& t) { t.rig.system->remove_device(t.rig.virtual_device); },
                  [](EngineTest& t) { t.rig.add_virtual_device(); }, Issue::VirtualMicMissing,
                  true},
        IssueCase{"MicrophoneMissing", [](EngineTest& t) { t.rig.system->remove_device(t.desk); },
                  [](EngineTest& t) { t.rig.add_microphone("Laptop"); }, Issue::MicrophoneMissing,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, TurnOnWhileRunningReplacesThePipeline) {
  rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  // Holds the first build in the factory so that the second toggle arrives while it is still
  // loading.
  close_gate();
  auto engine = start();
  recorder.wait_for(1);

  // Both toggles see `running` false while the first start is still loading.
  engine.toggle();
  // Waiting for the first build to begin makes the second toggle land during the load, not before
  // it.
  ASSERT_TRUE(test_support::eventually([&] { return census.builds->load() == 1; }));
  engine.toggle();
  // Releases both starts: the first finishes, then the second replaces it.
  open_gate();

  // The second toggle restarts rather than turns off: after the first running snapshot comes a
  // turning-on snapshot with running still true, then running again.
  EXPECT_THAT(
      recorder.wait_for(5),
      ElementsAre(snapshot(false, false, {}, "Desk", {}), snapshot(false, true, {}, "Desk", {}),
                  snapshot(true, false, {}, "Desk", {}), snapshot(true, true, {}, "Desk", {}),
                  snapshot(true, false, {}, "Desk", {})));
  // Two streams were opened but only one is live, along with one I/O proc: the replaced pipeline
  // was released.
  EXPECT_EQ(rig.system->opened_streams().size(), 2u);
  EXPECT_EQ(rig.system->live_streams(), 1u);
  EXPECT_EQ(rig.system->live_io_procs(), 1u);
}

TEST_F(EngineTest, ShutdownIsAcknowledgedAfterTheOffSnapshotWasDelivered) {
  rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  // Set by the wrapped callback only after its slow handling of an off snapshot has returned.
  std::atomic<bool> off_delivered{false};
  auto inner = recorder.callback();
  auto engine = Engine::start(
      std::nullopt,
      [&off_delivered, inner = std::move(inner)](Snapshot published) mutable {
        // Off means neither running nor turning on; the first start-up snapshot already counts as
        // off.
        const bool off = !published.running && !published.turning_on;
        inner(std::move(published));
        if (off) {
          // A slow status handler: the acknowledgement must still wait for it.
          std::this_thread::sleep_for(200ms);
          off_delivered = true;
        }
      },
      EngineEnvironment{rig.environment(test_support::pass_through_factory(census)), kNoWatchdog});
  engine.toggle();
  ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
  // Cleared after running because the start-up off snapshot already set it to true.
  off_delivered = false;

  // shut_down must return only after the callback for the off snapshot returned, including its 200
  // ms sleep, which the flag then proves.
  engine.shut_down();

  EXPECT_TRUE(off_delivered);
  // The last publication is the off state, the pipeline is fully released and there are no stats
  // any more.
  EXPECT_EQ(recorder.all().back(), snapshot(false, false, {}, "Desk", {}));
  EXPECT_TRUE(rig.nothing_left());
  EXPECT_EQ(engine.stats(), nullptr);

  // Already off: acknowledged without a publication, and the loop goes on.
  const auto published = recorder.count();
  // A second shutdown while off publishes nothing, and the loop still takes commands afterwards.
  engine.shut_down();
  EXPECT_EQ(recorder.count(), published);
  engine.toggle();
  EXPECT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
}

TEST_F(EngineTest, ShutDownGivesUpWhileAStartIsStillLoading) {
  rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  // The build hangs in the factory, so this start never finishes on its own.
  close_gate();
  auto engine = start();
  engine.toggle();
  ASSERT_TRUE(test_support::eventually([&] { return census.builds->load() == 1; }));

  // shut_down returns even though the start is still loading, but only after a bounded wait that
  // the two checks bracket between 2.9 s and 6 s.
  const auto before = std::chrono::steady_clock::now();
  engine.shut_down();
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 6s);
  EXPECT_FALSE(engine.snapshot().running);

  // The queued shutdown is handled once the start is done: the running snapshot and the stopped
  // one follow each other at once, so the waiting looks at every snapshot, not only the last.
  const std::size_t published = recorder.count();
  open_gate();
  // Looks for the first running snapshot published after the give-up, then for any off snapshot
  // after it.
  auto ran_then_stopped = [&] {
    const auto all = recorder.all();
    const auto ran = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(published), all.end(),
                                  [](const Snapshot& s) { return s.running; });
    return ran != all.end() && std::any_of(ran + 1, all.end(), [](const Snapshot& s) {
             return !s.running && !s.turning_on;
           });
  };
  EXPECT_TRUE(test_support::eventually(ran_then_stopped));
  // After the late shutdown ran, the rig must hold nothing.
  settle();
  EXPECT_TRUE(rig.nothing_left());
}

struct SelectCase {
  const char* name;
  std::optional<std::string> selected;
  // Snapshots published after the running state {Desk, no preference}.
  std::vector<Snapshot> expected;
};

void PrintTo(const SelectCase& c, std::ostream* out) {
  *out << c.name;
}

class SelectWhileRunningTest : public EngineTest,
                               public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectWhileRunningTest, RestartsAfterPublishingThePreference) {
  const SelectCase& c = GetParam();
  rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  // Laptop is added without the flag that Desk gets, so Desk is the one the engine runs on first.
  rig.add_microphone("Laptop");
  auto engine = start();
  engine.toggle();
  ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
  // Counts the publications up to and including the running state, so only those caused by the
  // selection are compared.
  const auto before = recorder.count();

  engine.select_microphone(c.selected);

  const auto published = recorder.wait_for(before + c.expected.size());
  EXPECT_EQ(std::vector<Snapshot>(published.begin() + static_cast<std::ptrdiff_t>(before),
                                  published.end()),
            c.expected);
  // Two opened streams mean a restart happened even when the selection keeps the same device.
  EXPECT_EQ(rig.system->opened_streams().size(), 2u) << "the pipeline was not restarted";
  // The old stream was closed once the new one was opened.
  EXPECT_EQ(rig.system->live_streams(), 1u);
}

// Naming another device or the current one by name publishes the new preference first and then
// restarts. Selecting no preference when there was none publishes no preference change, yet it
// still restarts.
INSTANTIATE_TEST_SUITE_P(Names, SelectWhileRunningTest,
                         ::testing::Values(SelectCase{"Other",
                                                      "Laptop",
                                                      {snapshot(true, false, {}, "Desk", "Laptop"),
                                                       snapshot(true, true, {}, "Desk", "Laptop"),
                                                       snapshot(true, false, {}, "Laptop",
                                                                "Laptop")}},
                                           SelectCase{"SameAsBefore",
                                                      std::nullopt,
                                                      {snapshot(true, true, {}, "Desk", {}),
                                                       snapshot(true, false, {}, "Desk", {})}},
                                           SelectCase{"DefaultByName",
                                                      "Desk",
                                                      {snapshot(true, false, {}, "Desk", "Desk"),
                                                       snapshot(true, true, {}, "Desk", "Desk"),
                                                       snapshot(true, false, {}, "Desk", "Desk")}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, SelectWhileOffOrStoppedOnlyPublishesTheChoice) {
  rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  rig.add_microphone("Laptop");
  // Makes the later turn-on end in PermissionDenied, as the expected snapshots show.
  rig.system->set_permission_status(2);
  auto engine = start();

  // While off, a selection publishes the preference first and then the microphone resolved from
  // it, and starts nothing.
  engine.select_microphone("Laptop");
  EXPECT_THAT(recorder.wait_for(3), ElementsAre(snapshot(false, false, {}, "Desk", {}),
                                                snapshot(false, false, {}, "Desk", "Laptop"),
                                                snapshot(false, false, {}, "Laptop", "Laptop")));

  engine.toggle();
  recorder.wait_for(5);
  // In the stopped state the issue is kept: clearing the preference publishes that, then the
  // microphone falls back to Desk.
  engine.select_microphone(std::nullopt);
  const auto published = recorder.wait_for(7);
  EXPECT_THAT(std::vector<Snapshot>(published.begin() + 3, published.end()),
              ElementsAre(snapshot(false, true, {}, "Laptop", "Laptop"),
                          snapshot(false, false, Issue::PermissionDenied, "Laptop", "Laptop"),
                          snapshot(false, false, Issue::PermissionDenied, "Laptop", {}),
                          snapshot(false, false, Issue::PermissionDenied, "Desk", {})));
  // Settling checks that no restart followed, and no stream was ever opened.
  settle();
  EXPECT_EQ(recorder.count(), 7u);
  EXPECT_EQ(rig.system->opened_streams().size(), 0u);
}

TEST_F(EngineTest, SelectWhileWaitingForTheVirtualDeviceTriesAgainAtOnce) {
  rig.add_microphone("Desk", 48000, true);
  // There is no virtual device yet, so the toggle ends in VirtualMicMissing; with no watchdog
  // running, only a command can make it try again.
  auto engine = start();
  engine.toggle();
  ASSERT_TRUE(
      recorder.wait_until([](const Snapshot& s) { return s.issue == Issue::VirtualMicMissing; }));
  const auto before = recorder.count();
  rig.add_virtual_device();

  engine.select_microphone("Desk");

  // The selection publishes the preference with the issue still set, then goes straight to
  // running, with no turning-on snapshot in between.
  const auto published = recorder.wait_for(before + 2);
  EXPECT_THAT(std::vector<Snapshot>(published.begin() + static_cast<std::ptrdiff_t>(before),
                                    published.end()),
              ElementsAre(snapshot(false, false, Issue::VirtualMicMissing, "Desk", "Desk"),
                          snapshot(true, false, {}, "Desk", "Desk")));
}

// Restarts by the watchdog: nothing is published before the result, then only what differs.
struct WatchdogCase {
  const char* name;
  std::optional<std::string> preferred;
  // Changes the rig while the pipeline runs on Desk; desk and laptop are the two microphones added
  // by the test.
  std::function<void(SimRig&, vornix_host::ObjectId desk, vornix_host::ObjectId laptop)> act;
  std::vector<Snapshot> expected;  // after the running state on Desk
  // The total number of streams opened by the end, the first run included; 1 means no restart
  // opened a new one.
  std::size_t streams_opened;
};

void PrintTo(const WatchdogCase& c, std::ostream* out) {
  *out << c.name;
}

class WatchdogTest : public EngineTest, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WatchdogTest, RestartsOnTheNextStep) {
  const WatchdogCase& c = GetParam();
  rig.add_virtual_device();
  const auto desk = rig.add_microphone("Desk", 48000, true);
  const auto laptop = rig.add_microphone("Laptop");
  // The case's preference is given at start, so the engine can run on Desk while preferring
  // another device.
  auto engine = start(c.preferred, kFastWatchdog);
  engine.toggle();
  ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
  const auto before = recorder.count();

  c.act(rig, desk, laptop);

  // Waits for the restart's stream first, then for the expected snapshots; the settle afterwards
  // catches any extra publication.
  ASSERT_TRUE(test_support::eventually(
      [&] { return rig.system->opened_streams().size() >= c.streams_opened; }));
  recorder.wait_for(before + c.expected.size());
  settle();
  const auto published = recorder.all();
  EXPECT_EQ(std::vector<Snapshot>(published.begin() + static_cast<std::ptrdiff_t>(before),
                                  published.end()),
            c.expected);
  EXPECT_EQ(rig.system->opened_streams().size(), c.streams_opened);
}

// A watchdog restart publishes only the fields that changed, so a failed stream on the same device
// publishes nothing. A lost virtual device or lost microphones stop the engine with an issue
// instead.
INSTANTIATE_TEST_SUITE_P(
    Faults, WatchdogTest,
    ::testing::Values(
        WatchdogCase{"PreferredVanishes",
                     "Desk",
                     [](SimRig& rig, auto desk, auto) {
                       // Clearing the default input first keeps the engine from falling back to
                       // it, so the restart lands on Laptop while the preference stays Desk.
                       rig.system->set_default_input(std::nullopt);
                       rig.system->remove_device(desk);
                     },
                     {snapshot(true, false, {}, "Laptop", "Desk")},
                     2},
        WatchdogCase{"PreferredComesBack",
                     "Headset",
                     [](SimRig& rig, auto, auto) { rig.add_microphone("Headset"); },
                     {snapshot(true, false, {}, "Headset", "Headset")},
                     2},
        WatchdogCase{"DefaultChanges",
                     std::nullopt,
                     [](SimRig& rig, auto, auto laptop) { rig.system->set_default_input(laptop); },
                     {snapshot(true, false, {}, "Laptop", {})},
                     2},
        WatchdogCase{"StreamFails",
                     std::nullopt,
                     [](SimRig& rig, auto desk, auto) { rig.system->fail_streams(desk); },
                     {},
                     2},
        WatchdogCase{"SameNameReplacesTheDevice",
                     "Desk",
                     [](SimRig& rig, auto desk, auto) {
                       // The default stream is not watched; a new device of the same name
                       // keeps the pipeline running.
                       rig.system->set_default_input(std::nullopt);
                       // Removes the device of the first stream opened, the one the pipeline
                       // really uses.
                       rig.system->remove_device(rig.system->opened_streams().at(0).device.device);
                       (void)desk;
                       // A new device with the removed one's name satisfies the preference, so no
                       // second stream is expected.
                       rig.add_microphone("Desk");
                     },
                     {},
                     1},
        WatchdogCase{"VirtualDeviceVanishes",
                     std::nullopt,
                     [](SimRig& rig, auto, auto) { rig.system->remove_device(rig.virtual_device); },
                     {snapshot(false, false, Issue::VirtualMicMissing, "Desk", {})},
                     1},
        WatchdogCase{"EveryMicrophoneVanishes",
                     std::nullopt,
                     [](SimRig& rig, auto desk, auto laptop) {
                       // With both microphones gone, the engine first publishes the issue, then a
                       // second snapshot with no microphone.
                       rig.system->remove_device(desk);
                       rig.system->remove_device(laptop);
                     },
                     {snapshot(false, false, Issue::MicrophoneMissing, "Desk", {}),
                      snapshot(false, false, Issue::MicrophoneMissing, {}, {})},
                     1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, RecoversOnceTheVirtualDeviceIsBack) {
  rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  auto engine = start(std::nullopt, kFastWatchdog);
  engine.toggle();
  ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
  // The watchdog reports the lost virtual device as an issue and stops.
  rig.system->remove_device(rig.virtual_device);
  ASSERT_TRUE(
      recorder.wait_until([](const Snapshot& s) { return s.issue == Issue::VirtualMicMissing; }));

  // With the device back, the watchdog must run again without a toggle, and only one I/O proc may
  // be registered, not one left from the old run.
  rig.add_virtual_device();

  EXPECT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
  EXPECT_EQ(rig.system->live_io_procs(), 1u);
}

TEST_F(EngineTest, RestartsAPipelineWhoseWorkerEndedByAFatalError) {
  rig.add_virtual_device();
  const auto desk = rig.add_microphone("Desk", 48000, true);
  auto engine = start(std::nullopt, kFastWatchdog);
  engine.toggle();
  ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
  const auto published = recorder.count();

  // The worker dies at its next hop; the snapshot still says running, but nothing would reach
  // the virtual microphone any more.
  ::testing::internal::CaptureStderr();
  // The flag makes the worker fail on its next hop; the 480 frames are 10 ms at the microphone's
  // 48 kHz.
  census.break_next_hop->store(true);
  rig.system->pump_input(desk, 480);

  // A second build means the watchdog replaced the pipeline whose worker had died.
  EXPECT_TRUE(test_support::eventually([&] { return census.builds->load() == 2; }))
      << "the watchdog never restarted the pipeline of a dead worker";
  EXPECT_TRUE(test_support::eventually([&] { return rig.system->live_streams() == 1; }));
  // The worker's fatal message goes to stderr, which was captured so the test can look for it.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("block matches the hop size"), std::string::npos) << printed;
  // A restart by the watchdog publishes only what differs: nothing here.
  settle();
  // The restart keeps the same snapshot, so nothing is published and running stays true.
  EXPECT_EQ(recorder.count(), published);
  EXPECT_TRUE(engine.snapshot().running);

  // The new worker carries audio again.
  const int hops = census.hops->load();
  // 4800 frames must yield at least ten more hops, proving that the new worker carries audio.
  rig.system->pump_input(desk, 4800);
  EXPECT_TRUE(test_support::eventually([&] { return census.hops->load() >= hops + 10; }));
}

// The program owns the audio system only through the engine: dropping the engine must release
// the running pipeline's streams and registrations while the system still exists.
TEST_F(EngineTest, DropReleasesThePipelineBeforeTheAudioSystem) {
  rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  // What was still registered with the audio system at the moment the engine dropped its last
  // reference.
  struct AtRelease {
    std::size_t io_procs, streams, listeners;
  };
  // Shared between the test and the deleter below, and set only when that deleter runs.
  auto seen = std::make_shared<std::optional<AtRelease>>();
  // Hands the engine the only reference; its release records what was still registered then.
  std::shared_ptr<vornix_host::AudioSystem> only_reference(rig.system.get(), [system =
                                                                                  rig.system.get(),
                                                                              seen](
                                                                                 vornix_host::
                                                                                     AudioSystem*) {
    *seen = AtRelease{system->live_io_procs(), system->live_streams(), system->live_listeners()};
  });
  {
    // The engine gets the non-owning shared_ptr, whose deleter only records counts, while the rig
    // keeps the system alive; the deleter runs once the engine and everything it made drop their
    // copies.
    auto engine = Engine::start(
        std::nullopt, recorder.callback(),
        EngineEnvironment{pipeline::PipelineEnvironment{std::move(only_reference),
                                                        test_support::pass_through_factory(census)},
                          kNoWatchdog});
    engine.toggle();
    ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
  }
  // If the deleter never ran, some copy of the reference outlived the engine.
  ASSERT_TRUE(seen->has_value()) << "the engine kept a reference after it was dropped";
  // All zero means the pipeline's I/O procs, streams and listeners were released before the system
  // reference.
  EXPECT_EQ((*seen)->io_procs, 0u);
  EXPECT_EQ((*seen)->streams, 0u);
  EXPECT_EQ((*seen)->listeners, 0u);
}

// The same with the engine really owning a system: an address-sanitizer build sees any use of it
// after it was freed.
TEST(EngineOwnership, DroppingTheEngineWithARunningPipelineFreesTheSystemLast) {
  WorkerCensus census;
  SnapshotRecorder recorder;
  // This shared_ptr becomes the engine's only owner once it is moved in below.
  auto system = std::make_shared<vornix_host::sim::SimAudioSystem>();
  // The virtual device carries the driver's UID, which is how the engine finds it.
  system->add_device(
      vornix_host::sim::virtual_device(std::string(virtual_mic::hal::kVirtualDeviceUid)));
  system->set_default_input(system->add_device(vornix_host::sim::microphone("Desk")));
  // A weak reference that expires only once every owner, the engine included, has let go.
  const std::weak_ptr<vornix_host::sim::SimAudioSystem> watch = system;
  {
    auto engine = Engine::start(
        std::nullopt, recorder.callback(),
        EngineEnvironment{pipeline::PipelineEnvironment{std::move(system),
                                                        test_support::pass_through_factory(census)},
                          kNoWatchdog});
    engine.toggle();
    ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
  }
  EXPECT_TRUE(watch.expired());
}

TEST_F(EngineTest, CommandsEveryPeriodKeepTheWatchdogQuiet) {
  // Each start attempt asks for permission, which counts the attempts.
  rig.system->set_permission_status(0);
  rig.add_microphone("Desk", 48000, true);
  // No watchdog period is passed, so the default one applies, which the checks below put at 2 s.
  auto engine =
      Engine::start(std::nullopt, recorder.callback(),
                    EngineEnvironment{rig.environment(test_support::pass_through_factory(census))});
  engine.toggle();
  ASSERT_TRUE(
      recorder.wait_until([](const Snapshot& s) { return s.issue == Issue::VirtualMicMissing; }));
  // One permission request marks the one start attempt made by the toggle.
  EXPECT_EQ(rig.system->permission_requests(), 1u);

  // Each check makes one attempt and comes 1.9 s after the previous command. After four 1.9 s
  // waits there are four requests, one per command, so the watchdog never fired in between.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1900ms);
    engine.check();
  }
  std::this_thread::sleep_for(1900ms);
  EXPECT_EQ(rig.system->permission_requests(), 4u) << "the watchdog ran between commands";

  // 2.5 s after the last command with no new one, the watchdog makes one attempt of its own.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(rig.system->permission_requests(), 5u) << "the watchdog did not run after 2 s";
}

TEST_F(EngineTest, DropEndsTheLoopWithoutAPublicationAndReleasesThePipeline) {
  rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  // The census's copy count taken before the engine exists, which must not change through its
  // life.
  const long copies_before = census.copies();
  {
    auto engine = start();
    engine.toggle();
    ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
  }
  // Three publications: start-up, turning on and running. Dropping the engine publishes no off
  // snapshot.
  EXPECT_EQ(recorder.count(), 3u);
  EXPECT_TRUE(rig.nothing_left());
  EXPECT_EQ(census.copies(), copies_before);
}

TEST_F(EngineTest, HandleStaysUsableAfterTheEngineThreadEnded) {
  rig.add_virtual_device();
  rig.add_microphone("Desk", 48000, true);
  auto inner = recorder.callback();
  // The callback raises a fatal error on the first running snapshot, which ends the engine's
  // thread.
  auto engine = Engine::start(
      std::nullopt,
      [inner = std::move(inner)](Snapshot published) mutable {
        const bool running = published.running;
        inner(std::move(published));
        if (running) vornix_base::fatal("status handler breaks");
      },
      EngineEnvironment{rig.environment(test_support::pass_through_factory(census)), kNoWatchdog});
  engine.toggle();
  ASSERT_TRUE(recorder.wait_until([](const Snapshot& s) { return s.running; }));
  // Once the thread has ended, its pipeline must be released.
  ASSERT_TRUE(test_support::eventually([&] { return rig.nothing_left(); }))
      << "the loop's pipeline outlived its thread";

  const auto before = std::chrono::steady_clock::now();
  // With no thread left to answer, shut_down must return within a second instead of waiting for an
  // acknowledgement.
  engine.shut_down();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "no thread is left to answer";
  // Further commands are accepted without effect and without blocking.
  engine.toggle();
  engine.check();
  engine.select_microphone("Laptop");
  // The handle keeps the last published running state and its stats, and nothing more was
  // published after it.
  EXPECT_EQ(engine.snapshot(), snapshot(true, false, {}, "Desk", {}));
  EXPECT_NE(engine.stats(), nullptr);
  EXPECT_EQ(recorder.count(), 3u);
}

}  // namespace
}  // namespace vornix_engine::engine
