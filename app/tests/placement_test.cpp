// Popover geometry: where the card lands for icons on either edge, either half and either scale,
// which monitor holds a point, when an icon's rectangle can be trusted, and the reopen guard.

#include "vornix/popover/placement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vornix::popover {
namespace {

using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The worked example: 2880 x 1800 at scale 2, a 48-pixel top panel.
const MonitorGeometry kRetina{{0, 0, 2880, 1800}, {0, 48, 2880, 1700}, 2.0};
// 1920 x 1080 at scale 1 with a 32-pixel top panel.
const MonitorGeometry kPlain{{0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 1.0};
// A second screen to the right, its panel at the bottom.
const MonitorGeometry kRight{{1920, 0, 1280, 1024}, {1920, 0, 1280, 984}, 1.0};
// A work area narrower than the card and its two margins (376 points).
const MonitorGeometry kNarrow{{0, 0, 300, 600}, {10, 20, 300, 580}, 1.0};
const MonitorGeometry kNarrowRetina{{0, 0, 600, 1200}, {20, 40, 600, 1160}, 2.0};

struct PlacementCase {
  const char* name;
  MonitorGeometry monitor;
  std::optional<Anchor> anchor;
  Position expected;

  friend void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }
};

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, PlacesTheCard) {
  EXPECT_EQ(popover_position(GetParam().monitor, GetParam().anchor), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTest,
    ::testing::Values(
        // Centred under the icon, 12 pixels (6 points) below it.
        PlacementCase{"worked_example", kRetina, Anchor{2400, 0, 44, 48}, {2062, 60}},
        // The right edge stays 8 points inside the work area.
        PlacementCase{"far_right_scale_2", kRetina, Anchor{2840, 0, 40, 48}, {2144, 60}},
        PlacementCase{"far_right_scale_1", kPlain, Anchor{1900, 0, 20, 32}, {1920 - 8 - 360, 38}},
        // No anchor: the work area's top-right corner, 8 points in and 6 points down.
        PlacementCase{"no_anchor_scale_2", kRetina, std::nullopt, {2144, 60}},
        PlacementCase{"no_anchor_scale_1", kPlain, std::nullopt, {1552, 38}},
        // Left edge: 8 points inside.
        PlacementCase{"far_left_scale_1", kPlain, Anchor{0, 0, 24, 32}, {8, 38}},
        PlacementCase{"far_left_scale_2", kRetina, Anchor{0, 0, 44, 48}, {16, 60}},
        // Never above the top of the work area, even for an icon drawn above it.
        PlacementCase{"icon_above_work_area", kPlain, Anchor{900, -100, 20, 20}, {730, 32}},
        // Narrow work area: pinned 8 points from its left edge, overflowing to the right.
        PlacementCase{"narrow_scale_1", kNarrow, Anchor{150, 0, 20, 20}, {18, 26}},
        PlacementCase{"narrow_scale_2", kNarrowRetina, Anchor{300, 0, 40, 40}, {36, 52}},
        // Lower half: the card's bottom edge 6 points above the icon's top.
        PlacementCase{
            "lower_half_scale_1", kRight, Anchor{2500, 900, 24, 34}, {2332, 900 - 6 - 156}},
        PlacementCase{"lower_half_scale_2",
                      kRetina,
                      Anchor{1400, 1500, 44, 40},
                      {1422 - 360, 1500 - 12 - 312}},
        // ... and never below the work area's bottom.
        PlacementCase{"lower_half_clamped", kPlain, Anchor{900, 1090, 20, 20}, {730, 1080 - 156}},
        // Halves round away from zero.
        PlacementCase{"rounding", kPlain, Anchor{900, 0, 1, 31}, {721, 37}},
        PlacementCase{"negative_rounding",
                      MonitorGeometry{{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}, 1.0},
                      Anchor{-1000.5, 0, 0, 32},
                      {-1181, 38}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Placement, NotANumberFallsBackToWhatIsKnown) {
  // An anchor without a usable position: x stays not-a-number (0 after saturation); y takes the
  // work-area side of the comparison.
  EXPECT_EQ(popover_position(kPlain, Anchor{kNaN, kNaN, 10, 10}), (Position{0, 1080 - 156}));
  // A not-a-number scale makes every bound not-a-number.
  const MonitorGeometry broken{{0, 0, 100, 100}, {0, 0, 100, 100}, kNaN};
  EXPECT_EQ(popover_position(broken, Anchor{10, 10, 10, 10}), (Position{0, 0}));
}

struct PixelCase {
  double value;
  std::int32_t expected;
};

TEST(Placement, ConvertsToPixelsWithSaturation) {
  const std::vector<PixelCase> cases = {
      {2.5, 3},
      {-2.5, -3},
      {2.4999, 2},
      {-0.4, 0},
      {kNaN, 0},
      {1e12, 2147483647},
      {-1e12, -2147483647 - 1},
      {std::numeric_limits<double>::infinity(), 2147483647},
      {2147483646.6, 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(to_pixel(c.value), c.expected) << c.value;
}

TEST(Monitors, FindsTheFirstMonitorWhoseBoundsHoldThePoint) {
  const std::vector<MonitorGeometry> monitors = {kPlain, kRight};
  struct Case {
    double x, y;
    std::optional<MonitorGeometry> expected;
  };
  const std::vector<Case> cases = {
      {0, 0, kPlain},        {1919.9, 1079.9, kPlain}, {1920, 0, kRight},
      {3199, 1023, kRight},  {3200, 0, std::nullopt},  {1000, 1080, std::nullopt},
      {-1, 0, std::nullopt}, {kNaN, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monitor_containing(monitors, c.x, c.y), c.expected) << c.x << "," << c.y;
  }
  // Overlapping (mirrored) screens: the first one listed wins.
  const std::vector<MonitorGeometry> mirrored = {kRetina, kPlain};
  EXPECT_EQ(monitor_containing(mirrored, 10, 10), kRetina);
}

TEST(Anchors, AreUsableOnlyWithASizeInTheUpperHalfOfAMonitor) {
  const std::vector<MonitorGeometry> monitors = {kPlain, kRight};
  struct Case {
    const char* name;
    Anchor anchor;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"top_panel", {1800, 0, 24, 32}, true},
      {"second_screen", {3000, 4, 24, 24}, true},
      {"not_laid_out", {0, 0, 0, 0}, false},
      {"no_width", {1800, 0, 0, 32}, false},
      {"no_height", {1800, 0, 24, 0}, false},
      {"nan_size", {1800, 0, kNaN, 32}, false},
      {"off_screen", {5000, 0, 24, 32}, false},
      {"bottom_panel", {1800, 1050, 24, 30}, false},
      // Centred exactly on the monitor's middle is not yet the upper half.
      {"at_centre", {100, 500, 20, 80}, false},
      {"just_above_centre", {100, 499, 20, 80}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(anchor_usable(c.anchor, monitors), c.usable) << c.name;
}

TEST(ReopenGuard, HoldsForThreeHundredMillisecondsAfterAFocusLossHide) {
  const auto hidden = std::chrono::steady_clock::time_point(10s);
  struct Case {
    std::optional<std::chrono::steady_clock::time_point> last;
    std::chrono::steady_clock::time_point now;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {std::nullopt, hidden, false},
      {hidden, hidden, true},
      {hidden, hidden + 299ms, true},
      {hidden, hidden + 299999999ns, true},
      {hidden, hidden + 300ms, false},
      {hidden, hidden + 5s, false},
      // A time that lies ahead of now cannot be trusted: stay shut.
      {hidden, hidden - 1ms, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reopen_blocked(c.last, c.now), c.blocked)
        << (c.now - hidden).count() << " ns after, remembered: " << c.last.has_value();
  }
}

}  // namespace
}  // namespace vornix::popover
