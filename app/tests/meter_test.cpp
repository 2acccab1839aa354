// The level meter on the shell's test double with a running engine on the simulated audio system:
// the levels it sends for known peaks, silence while hidden or idle, and the engine check on every
// show.

#include "vornix/meter/meter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/program_rig.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using test_support::ProgramRig;

class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program.start();
    ASSERT_TRUE(program.pump_until([&] { return program.shell.window("main")->visible; }));
    hide();
  }

  void show() { program.shell.activate_menu_item("open"); }
  void hide() { program.shell.wait_reply(program.shell.invoke("main", "hide")); }
  bool turn_on() {
    program.shell.activate_menu_item("toggle");
    return program.turned_on();
  }
  // Feeds the microphone `level` for long enough that the next reading covers it.
  void feed(double level) {
    program.rig.system->set_signal(program.desk,
                                   [level](std::uint64_t, std::uint16_t) { return level; });
    program.rig.system->pump_input(program.desk, 4800);
  }
  std::vector<std::string> levels() const {
    std::vector<std::string> payloads;
    for (const auto& event : program.events("level")) {
      EXPECT_EQ(event.target, "main");
      payloads.push_back(event.payload);
    }
    return payloads;
  }
  // Waits for the next level event and returns it.
  std::optional<std::string> next_level(std::chrono::milliseconds limit = 5s) {
    const std::size_t before = levels().size();
    if (!program.pump_until([&] { return levels().size() > before; }, limit)) return std::nullopt;
    return levels().back();
  }

  ProgramRig program;
};

TEST_F(MeterTest, SendsThePeakInDecibelsEvery66Milliseconds) {
  ASSERT_TRUE(turn_on());
  show();
  struct Case {
    double peak;
    const char* level;
  };
  for (const Case c : {Case{0.0, "-60"}, Case{0.5, "-6.0206003"}, Case{1.0, "0"}, Case{0.1, "-20"},
                       Case{-0.5, "-6.0206003"}}) {
    // A reading taken between the previous event and the feed (a test thread held up on a busy
    // machine) covers no samples; the feed shows in one of the next readings.
    ASSERT_TRUE(next_level());
    feed(c.peak);
    std::vector<std::string> seen;
    for (int reading = 0; reading < 3; ++reading) {
      const auto level = next_level();
      ASSERT_TRUE(level.has_value());
      seen.push_back(*level);
      if (*level == c.level) break;
    }
    EXPECT_EQ(seen.back(), c.level) << c.peak;
    for (std::size_t k = 0; k + 1 < seen.size(); ++k) EXPECT_EQ(seen[k], "-60") << c.peak;
  }
  // About 15 a second.
  const std::size_t before = levels().size();
  program.pump_for(1000ms);
  const std::size_t per_second = levels().size() - before;
  EXPECT_GE(per_second, 5u);  // a busy machine may hold the thread up, never speed it up
  EXPECT_LE(per_second, 16u);
}

TEST_F(MeterTest, StaysSilentWhileHiddenOrIdle) {
  // Shown, but cleaning is off: nothing to read.
  show();
  program.pump_for(300ms);
  EXPECT_TRUE(levels().empty());

  // Cleaning starts while the popover is shown: the running status wakes the meter.
  ASSERT_TRUE(turn_on());
  ASSERT_TRUE(next_level());

  // Hidden: at most the reading already past its check, then nothing.
  hide();
  program.pump_for(100ms);
  const std::size_t after_hide = levels().size();
  program.pump_for(400ms);
  EXPECT_EQ(levels().size(), after_hide);

  // Shown again while running, then cleaning stops: the meter parks.
  show();
  ASSERT_TRUE(next_level());
  program.shell.activate_menu_item("toggle");
  ASSERT_TRUE(program.pump_until([&] { return !program.engine().snapshot().running; }));
  program.pump_for(100ms);
  const std::size_t after_stop = levels().size();
  program.pump_for(400ms);
  EXPECT_EQ(levels().size(), after_stop);
}

TEST_F(MeterTest, EveryShowAsksTheEngineForOneCheck) {
  // A check makes the idle engine look for its microphone; nothing else does while it idles.
  ASSERT_TRUE(program.pump_until([&] { return program.engine().snapshot().microphone == "Desk"; }));
  program.pump_for(150ms);
  auto lists = [&] { return program.audio->queries(); };
  std::size_t before = lists();
  program.pump_for(300ms);
  ASSERT_EQ(lists(), before) << "the idle engine looks for devices by itself";
  hide();
  program.pump_for(200ms);
  EXPECT_EQ(lists(), before) << "hiding asked for a check";

  std::vector<std::size_t> per_show;
  for (int show_count = 0; show_count < 3; ++show_count) {
    before = lists();
    show();
    program.pump_for(200ms);
    per_show.push_back(lists() - before);
    hide();
    program.pump_for(100ms);
  }
  EXPECT_GT(per_show[0], 0u);
  EXPECT_EQ(per_show[1], per_show[0]);
  EXPECT_EQ(per_show[2], per_show[0]);
  // The same as one check sent straight to the engine.
  before = lists();
  program.engine().check();
  program.pump_for(200ms);
  EXPECT_EQ(lists() - before, per_show[0]);
}

}  // namespace
}  // namespace vornix
