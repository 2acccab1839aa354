// The popover on the shell's test double: icon clicks show and hide it under the icon (with the
// 300 ms guard after a focus-loss hide), window events hide it, the menu opens it, and the launch
// reveal waits for a usable icon for at most 40 attempts.

#include "vornix/popover/popover.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/program_rig.hpp"
#include "vornix/meter/meter.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using test_support::ProgramRig;
using vornix_shell::PhysicalRect;
using vornix_shell::WindowEvent;
using vornix_shell::WindowEventKind;

// Where the window goes for the card's corner to be at (x, y): on this desktop (the double
// composites) the page leaves 40 points left of the card and 24 above it.
vornix_shell::PhysicalPosition card_at(std::int32_t x, std::int32_t y, std::int32_t scale = 1) {
  return {x - 40 * scale, y - 24 * scale};
}

// The icon at the far right of the top panel of the 1920 x 1080 screen.
const PhysicalRect kIcon{1880, 4, 24, 24};
// Centred under it and kept 8 pixels inside the right edge; 6 pixels below the icon.
const vornix_shell::PhysicalPosition kUnderIcon = card_at(1920 - 8 - 360, 4 + 24 + 6);
// Without a usable icon: the primary monitor's work-area corner.
const vornix_shell::PhysicalPosition kCorner = card_at(1920 - 8 - 360, 32 + 6);

class PopoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program.start();
    // The launch reveal (no icon rectangle on this platform) opens the popover at once.
    ASSERT_TRUE(program.pump_until([&] { return visible(); }));
    ASSERT_TRUE(hide_by_click());
  }

  bool visible() const { return program.shell.window("main")->visible; }
  bool meter_on() const { return program.handle().state<meter::Meter>().visible.load(); }
  bool hide_by_click() {
    program.shell.click_icon("main", kIcon);
    return !visible() && !meter_on();
  }

  ProgramRig program;
};

TEST_F(PopoverTest, ClickShowsUnderTheIconAndTheNextClickHides) {
  program.shell.clear_calls();
  program.shell.click_icon("main", kIcon);
  EXPECT_TRUE(visible());
  EXPECT_TRUE(meter_on());
  EXPECT_EQ(program.shell.window("main")->position, kUnderIcon);
  EXPECT_TRUE(program.shell.window("main")->focused);
  // Positioned before it shows, focused after.
  const auto calls = program.shell.calls();
  const auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  EXPECT_LT(at("set_window_position main 1512 10"), at("show_window main"));
  EXPECT_LT(at("show_window main"), at("focus_window main"));
  EXPECT_TRUE(hide_by_click());
}

TEST_F(PopoverTest, OnlyAReleasedPrimaryClickCounts) {
  using vornix_shell::MouseButton;
  using vornix_shell::MouseButtonState;
  program.shell.click_icon("main", kIcon, MouseButton::kLeft, MouseButtonState::kDown);
  program.shell.click_icon("main", kIcon, MouseButton::kRight, MouseButtonState::kUp);
  program.shell.click_icon("main", kIcon, MouseButton::kMiddle, MouseButtonState::kUp);
  for (const auto kind :
       {vornix_shell::TrayIconEventKind::kDoubleClick, vornix_shell::TrayIconEventKind::kEnter,
        vornix_shell::TrayIconEventKind::kMove, vornix_shell::TrayIconEventKind::kLeave}) {
    vornix_shell::TrayIconEvent event;
    event.kind = kind;
    event.id = "main";
    event.rect = kIcon;
    program.shell.fire_tray_event(event);
  }
  EXPECT_FALSE(visible());
  program.shell.click_icon("main", kIcon);
  EXPECT_TRUE(visible());
}

TEST_F(PopoverTest, AClickJustAfterAFocusLossHideDoesNotReopen) {
  struct Case {
    std::chrono::milliseconds after;
    bool reopens;
  };
  for (const Case c : {Case{0ms, false}, Case{100ms, false}, Case{320ms, true}}) {
    std::this_thread::sleep_for(320ms);  // clear of the previous case's guard
    program.shell.click_icon("main", kIcon);
    ASSERT_TRUE(visible());
    program.shell.fire_window_event("main", WindowEvent(WindowEventKind::kFocused, false));
    ASSERT_FALSE(visible());
    EXPECT_FALSE(meter_on());
    std::this_thread::sleep_for(c.after);
    program.shell.click_icon("main", kIcon);
    EXPECT_EQ(visible(), c.reopens) << c.after.count() << " ms after";
    EXPECT_EQ(meter_on(), c.reopens) << c.after.count() << " ms after";
    if (visible()) {
      ASSERT_TRUE(hide_by_click());
    }
  }
}

// The toolkit reports a focus loss after every hide too; only one while the card is shown was the
// user turning elsewhere.
TEST_F(PopoverTest, AFocusLossAfterAnotherHideStartsNoGuard) {
  const std::vector<std::pair<const char*, std::function<void()>>> hides = {
      {"icon click", [&] { program.shell.click_icon("main", kIcon); }},
      {"page hide", [&] { program.shell.invoke("main", "hide"); }},
      {"close request",
       [&] {
         program.shell.fire_window_event("main", WindowEvent(WindowEventKind::kCloseRequested));
       }},
  };
  for (const auto& [name, hide] : hides) {
    program.shell.click_icon("main", kIcon);
    ASSERT_TRUE(visible()) << name;
    hide();
    ASSERT_FALSE(visible()) << name;
    program.shell.fire_window_event("main", WindowEvent(WindowEventKind::kFocused, false));
    EXPECT_FALSE(program.handle().state<popover::LastHidden>().hidden.lock_or_fatal()->has_value())
        << name;
    program.shell.click_icon("main", kIcon);
    EXPECT_TRUE(visible()) << name;
    ASSERT_TRUE(hide_by_click()) << name;
  }
}

TEST_F(PopoverTest, ACloseRequestOnlyHides) {
  program.shell.click_icon("main", kIcon);
  const auto event =
      program.shell.fire_window_event("main", WindowEvent(WindowEventKind::kCloseRequested));
  EXPECT_TRUE(event.close_prevented());
  ASSERT_TRUE(program.shell.window("main").has_value());
  EXPECT_FALSE(visible());
  EXPECT_FALSE(meter_on());
  // No focus loss: the guard does not apply.
  program.shell.click_icon("main", kIcon);
  EXPECT_TRUE(visible());
}

TEST_F(PopoverTest, OtherWindowEventsChangeNothing) {
  program.shell.click_icon("main", kIcon);
  for (const auto kind :
       {WindowEventKind::kMoved, WindowEventKind::kResized, WindowEventKind::kScaleFactorChanged}) {
    program.shell.fire_window_event("main", WindowEvent(kind));
  }
  program.shell.fire_window_event("main", WindowEvent(WindowEventKind::kFocused, true));
  EXPECT_TRUE(visible());
  EXPECT_TRUE(meter_on());
}

TEST_F(PopoverTest, MenuOpenShowsTheCardAtTheCornerWithoutAnIconRectangle) {
  program.shell.activate_menu_item("open");
  EXPECT_TRUE(visible());
  EXPECT_TRUE(meter_on());
  EXPECT_EQ(program.shell.window("main")->position, kCorner);
}

TEST_F(PopoverTest, PlacementFollowsTheIconsMonitorAndScale) {
  const vornix_shell::Monitor retina{"retina", {0, 0, 2880, 1800}, {0, 48, 2880, 1700}, 2.0};
  const vornix_shell::Monitor side{"side", {2880, 0, 1280, 1024}, {2880, 0, 1280, 984}, 1.0};
  program.shell.set_monitors({retina, side}, 0);
  struct Case {
    const char* name;
    vornix_shell::IconRect icon;
    double window_scale;
    vornix_shell::PhysicalPosition expected;
  };
  const std::vector<Case> cases = {
      {"worked_example", PhysicalRect{2400, 0, 44, 48}, 2.0, card_at(2062, 60, 2)},
      {"far_right", PhysicalRect{2840, 0, 40, 48}, 2.0, card_at(2144, 60, 2)},
      {"logical_points", vornix_shell::LogicalRect{1200, 0, 22, 24}, 2.0, card_at(2062, 60, 2)},
      // The second monitor's own scale counts, not the window's.
      {"second_monitor_lower_half", PhysicalRect{3500, 990, 24, 34}, 2.0,
       card_at(3332, 990 - 6 - 156)},
      // An icon outside every monitor: the primary one, the rectangle as given.
      {"off_screen", PhysicalRect{5000, 0, 20, 20}, 1.0, card_at(2144, 48, 2)},
  };
  for (const auto& c : cases) {
    program.shell.set_window_scale_factor("main", c.window_scale);
    program.shell.click_icon("main", c.icon);
    ASSERT_TRUE(visible()) << c.name;
    EXPECT_EQ(program.shell.window("main")->position, c.expected) << c.name;
    ASSERT_TRUE(hide_by_click()) << c.name;
  }
}

struct RevealCase {
  const char* name;
  std::optional<vornix_shell::IconRect> icon;  // what the icon's rectangle query answers
  int attempts;                                // until the card shows
  vornix_shell::PhysicalPosition expected;
  friend void PrintTo(const RevealCase& c, std::ostream* out) { *out << c.name; }
};

class LaunchRevealTest : public ::testing::TestWithParam<RevealCase> {};

TEST_P(LaunchRevealTest, OpensTheCardOnceWhereTheIconAllows) {
  const RevealCase& c = GetParam();
  ProgramRig program;
  const auto begin = std::chrono::steady_clock::now();
  program.start();
  // The launch thread's first attempt waits in the main-thread queue until the test runs it.
  program.shell.set_tray_rect("main", c.icon);
  ASSERT_TRUE(program.pump_until([&] { return program.shell.window("main")->visible; }, 5s));
  const auto took = std::chrono::steady_clock::now() - begin;
  // Nothing more comes from the launch thread.
  program.pump_for(200ms);
  // One look at the icon per attempt, and one more to place the card.
  EXPECT_EQ(program.count_calls("tray_rect main"), static_cast<std::size_t>(c.attempts + 1));
  EXPECT_EQ(program.count_calls("show_window main"), 1u);
  EXPECT_EQ(program.shell.window("main")->position, c.expected);
  EXPECT_TRUE(program.handle().state<meter::Meter>().visible.load());
  if (c.attempts == 40) {
    EXPECT_GE(took, 39 * 50ms);
    EXPECT_LT(took, 4s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Icons, LaunchRevealTest,
    ::testing::Values(RevealCase{"no_rectangle", std::nullopt, 1, kCorner},
                      RevealCase{"usable", PhysicalRect{1000, 2, 20, 28}, 1,
                                 card_at(1010 - 180, 2 + 28 + 6)},
                      RevealCase{"never_laid_out", PhysicalRect{0, 0, 0, 0}, 40, kCorner},
                      RevealCase{"bottom_panel", PhysicalRect{1000, 1050, 20, 28}, 40, kCorner}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornix
