#pragma once

// Where the popover goes: geometry only, no window. Coordinates are physical pixels of the
// desktop's global space, y growing downwards. Pure functions, any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace vornix::popover {

// A rectangle as the platform reports monitors: integer position and size.
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const PixelRect&) const = default;
};

struct MonitorGeometry {
  PixelRect bounds;
  // What panels and docks leave free.
  PixelRect work_area;
  // Physical pixels per logical point.
  double scale = 1.0;

  bool operator==(const MonitorGeometry&) const = default;
};

// The status-bar icon's rectangle, top-left corner and size.
struct Anchor {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;

  bool operator==(const Anchor&) const = default;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const Position&) const = default;
};

// Popover size and spacing, in logical points.
inline constexpr double kPopoverWidth = 360.0;
inline constexpr double kPopoverHeight = 156.0;
inline constexpr double kEdgeMargin = 8.0;
inline constexpr double kIconGap = 6.0;

// Where the card sits in its window, logical points. Where the desktop composites, the window is
// larger than the card and see-through around it, leaving the page room for the card's shadow;
// elsewhere the window is the card itself.
struct CardInsets {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;

  bool operator==(const CardInsets&) const = default;
};
inline constexpr CardInsets kShadowInsets{40.0, 24.0, 40.0, 56.0};
inline constexpr CardInsets kNoInsets{};

// A click that comes this soon after the popover hid on losing focus was the click that took the
// focus away: it must not open the popover again.
inline constexpr std::chrono::nanoseconds kReopenGuard = std::chrono::milliseconds(300);

// Whether the point lies in the rectangle: left and top edges inside, right and bottom outside.
bool contains(const PixelRect& rect, double x, double y) noexcept;

// The first monitor, in the given order, whose bounds contain the point.
std::optional<MonitorGeometry> monitor_containing(std::span<const MonitorGeometry> monitors,
                                                  double x, double y) noexcept;

// The popover's top-left corner on `monitor`: centred under the anchor inside the work area's
// margins, below an icon in the upper half and above one in the lower half. Without an anchor,
// the anchor is the work area's top-right corner.
Position popover_position(const MonitorGeometry& monitor, std::optional<Anchor> anchor) noexcept;

// The window's top-left corner that puts the card's corner at `card` on a monitor of `scale`.
Position window_position(Position card, double scale, const CardInsets& insets) noexcept;

// Rounds half away from zero and saturates into 32 bits; not-a-number gives 0.
std::int32_t to_pixel(double value) noexcept;

// An icon rectangle is usable for placement once it has a size and lies in the upper half of a
// monitor (status-bar icons report a position near the origin until the panel has laid them out).
bool anchor_usable(const Anchor& anchor, std::span<const MonitorGeometry> monitors) noexcept;

// Whether a click on the icon at `now` must not reopen the popover.
bool reopen_blocked(std::optional<std::chrono::steady_clock::time_point> last_hidden,
                    std::chrono::steady_clock::time_point now) noexcept;

}  // namespace vornix::popover
