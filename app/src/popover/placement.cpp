/*
 * Pure geometry for placing the popover card in physical pixels. popover_position centres the card
 * on the tray icon within the work area's margins. It puts the card below an icon in the upper
 * half of the work area, or above one in the lower half. window_position shifts that corner by the
 * card's insets. anchor_usable decides whether a tray rectangle can be trusted, and reopen_blocked
 * whether a click comes too soon after hiding.
 */
#include "vornix/popover/placement.hpp"

#include <cmath>
#include <limits>

namespace vornix::popover {

bool contains(const PixelRect& rect, double x, double y) noexcept {
  const double left = rect.x;
  const double top = rect.y;
  // The rectangle is half-open, so a point on the edge shared by two adjacent monitors lies in
  // only one of them.
  return left <= x && x < left + static_cast<double>(rect.width) && top <= y &&
         y < top + static_cast<double>(rect.height);
}

std::optional<MonitorGeometry> monitor_containing(std::span<const MonitorGeometry> monitors,
                                                  double x, double y) noexcept {
  for (const MonitorGeometry& monitor : monitors) {
    // Monitors are tried in order, and the first one containing the point wins.
    if (contains(monitor.bounds, x, y)) return monitor;
  }
  return std::nullopt;
}

std::int32_t to_pixel(double value) noexcept {
  // NaN gives 0, values past the int32 range clamp to its ends, and halves round away from zero.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

Position popover_position(const MonitorGeometry& monitor, std::optional<Anchor> anchor) noexcept {
  const double scale = monitor.scale;
  const double wx = monitor.work_area.x;
  const double wy = monitor.work_area.y;
  const double ww = monitor.work_area.width;
  const double wh = monitor.work_area.height;
  // Without an anchor, a zero-size point at the work area's top-right corner puts the card at the
  // top right.
  const Anchor a = anchor.value_or(Anchor{wx + ww, wy, 0.0, 0.0});

  const double width = kPopoverWidth * scale;
  const double height = kPopoverHeight * scale;
  const double margin = kEdgeMargin * scale;
  const double gap = kIconGap * scale;

  const double lo = wx + margin;
  double hi = wx + ww - margin - width;
  if (!(hi >= lo)) hi = lo;  // also when not a number
  // The card is centred on the icon and then clamped into [lo, hi]. An icon near the right edge
  // pushes x to hi, leaving a margin between the card and the work area's right edge.
  double x = a.x + a.width / 2.0 - width / 2.0;
  if (x < lo) x = lo;
  if (x > hi) x = hi;

  // fmax and fmin take the other operand when one is not a number.
  double y = 0.0;
  // Compares vertical centres. An icon above the middle gets the card gap below it, never above
  // the work area's top; otherwise the card goes gap above the icon, never past the bottom.
  if (wy + wh / 2.0 > a.y + a.height / 2.0) {
    y = std::fmax(a.y + a.height + gap, wy);
  } else {
    y = std::fmin(a.y - gap - height, wy + wh - height);
  }
  return Position{to_pixel(x), to_pixel(y)};
}

Position window_position(Position card, double scale, const CardInsets& insets) noexcept {
  return Position{to_pixel(static_cast<double>(card.x) - insets.left * scale),
                  to_pixel(static_cast<double>(card.y) - insets.top * scale)};
}

bool anchor_usable(const Anchor& anchor, std::span<const MonitorGeometry> monitors) noexcept {
  // The negated test also rejects NaN sizes.
  if (!(anchor.width > 0.0) || !(anchor.height > 0.0)) return false;
  const auto monitor = monitor_containing(monitors, anchor.x, anchor.y);
  if (!monitor) return false;
  const double monitor_centre =
      static_cast<double>(monitor->bounds.y) + static_cast<double>(monitor->bounds.height) / 2.0;
  // The anchor is usable only when the icon's centre lies above its monitor's centre line, so an
  // icon in the lower half is refused.
  return monitor_centre > anchor.y + anchor.height / 2.0;
}

bool reopen_blocked(std::optional<std::chrono::steady_clock::time_point> last_hidden,
                    std::chrono::steady_clock::time_point now) noexcept {
  if (!last_hidden) return false;
  // A stored time later than now also blocks. Otherwise reopening is blocked for kReopenGuard
  // after the last hide.
  return *last_hidden > now || now - *last_hidden < kReopenGuard;
}

}  // namespace vornix::popover
