/*
 * Shows, places and hides the popover card window in response to tray clicks, focus changes and
 * the launch reveal, using the placement functions on the shell's monitor and tray data. CardFrame
 * keeps the last card corner, scale and insets, so reframe_card can move the window when the
 * insets change. LastHidden records when losing focus hid the card, so a tray click right after
 * does not reopen it at once. Every show or hide also sets the Meter's visible flag and wakes it.
 * reveal_at_launch retries from its own thread, posting each try to the main thread and waiting on
 * a channel for the outcome.
 */
#include "vornix/popover/popover.hpp"

#include <cmath>
#include <thread>
#include <vector>

#include "vornix/meter/meter.hpp"

namespace vornix::popover {
namespace {

using vornix_shell::AppHandle;

MonitorGeometry geometry_of(const vornix_shell::Monitor& monitor) {
  const auto rect = [](const vornix_shell::PhysicalRect& r) {
    return PixelRect{r.x, r.y, r.width, r.height};
  };
  return MonitorGeometry{rect(monitor.bounds), rect(monitor.work_area), monitor.scale_factor};
}

std::vector<vornix_shell::Monitor> monitors_of(const AppHandle& app) {
  auto monitors = app.available_monitors();
  // A failed monitor query counts as no monitors.
  return monitors ? std::move(*monitors) : std::vector<vornix_shell::Monitor>{};
}

}  // namespace

CardInsets desktop_insets(const AppHandle& app) {
  return app.compositing() ? kShadowInsets : kNoInsets;
}

vornix_shell::LogicalSize card_window_size(const CardInsets& insets) {
  // The window is the card plus its insets on every side.
  return {insets.left + kPopoverWidth + insets.right, insets.top + kPopoverHeight + insets.bottom};
}

void limit_input_to_card(const vornix_shell::Window& window, const CardInsets& insets) {
  (void)window.set_input_region(
      vornix_shell::LogicalRect{insets.left, insets.top, kPopoverWidth, kPopoverHeight});
}

void reframe_card(const AppHandle& app, const vornix_shell::Window& window,
                  const CardInsets& insets) {
  CardFrame* frame = app.try_state<CardFrame>();
  // The insets are stored so that later placements offset the window by them.
  if (frame != nullptr) frame->insets = insets;
  (void)window.set_inner_size(card_window_size(insets));
  // With no insets, the input region is cleared so the whole window takes input.
  if (insets == kNoInsets) {
    (void)window.set_input_region(std::nullopt);
  } else {
    limit_input_to_card(window, insets);
  }
  // The window is moved only once a card corner has been placed, which keeps the card at the same
  // spot on screen while the window corner shifts by the new insets.
  if (frame != nullptr && frame->card) {
    const Position corner = window_position(*frame->card, frame->scale, insets);
    (void)window.set_position(vornix_shell::PhysicalPosition{corner.x, corner.y});
  }
}

double window_scale(const AppHandle& app) {
  const auto window = app.get_window(kWindowLabel);
  if (!window) return 1.0;
  const auto scale = window->scale_factor();
  // A missing window or failed query gives scale 1.0.
  return scale ? *scale : 1.0;
}

std::optional<vornix_shell::Monitor> monitor_at(const AppHandle& app, double x, double y) {
  for (const auto& monitor : monitors_of(app)) {
    if (contains(geometry_of(monitor).bounds, x, y)) return monitor;
  }
  return std::nullopt;
}

Anchor to_physical(const vornix_shell::IconRect& rect, double scale) {
  if (const auto* physical = std::get_if<vornix_shell::PhysicalRect>(&rect)) {
    return Anchor{static_cast<double>(physical->x), static_cast<double>(physical->y),
                  static_cast<double>(physical->width), static_cast<double>(physical->height)};
  }
  const auto& logical = std::get<vornix_shell::LogicalRect>(rect);
  // A scale factor that cannot convert (zero, subnormal, negative, infinite or not a number)
  // leaves the points as they are: a wrong size beats a rectangle collapsed to the origin.
  const double factor = std::isnormal(scale) && scale > 0.0 ? scale : 1.0;
  return Anchor{logical.x * factor, logical.y * factor, logical.width * factor,
                logical.height * factor};
}

TrayAnchor tray_anchor(const AppHandle& app) {
  const auto tray = app.tray_by_id(kTrayId);
  if (!tray) return {};
  const auto rect = tray->rect();
  // Both a failed query and a tray without a rectangle return the default TrayAnchor.
  if (!rect || !rect->has_value()) return {};
  // The icon's logical rectangle is converted with the popover window's scale.
  const Anchor anchor = to_physical(**rect, window_scale(app));
  std::vector<MonitorGeometry> monitors;
  for (const auto& monitor : monitors_of(app)) monitors.push_back(geometry_of(monitor));
  return TrayAnchor{
      anchor_usable(anchor, monitors) ? AnchorOutcome::kUsable : AnchorOutcome::kUnusable, anchor};
}

void place_popover(const AppHandle& app, const vornix_shell::Window& window,
                   std::optional<Anchor> anchor) {
  std::optional<vornix_shell::Monitor> monitor;
  // The anchor's monitor is tried first, then the primary one. With neither, the window is shown
  // where it already is.
  if (anchor) monitor = monitor_at(app, anchor->x, anchor->y);
  if (!monitor) {
    if (auto primary = app.primary_monitor(); primary && primary->has_value()) {
      monitor = std::move(**primary);
    }
  }
  if (monitor) {
    const Position card = popover_position(geometry_of(*monitor), anchor);
    // The corner and scale are recorded only when CardFrame is managed, for reframe_card to reuse.
    CardFrame* frame = app.try_state<CardFrame>();
    if (frame != nullptr) {
      frame->card = card;
      frame->scale = monitor->scale_factor;
    }
    const Position corner =
        window_position(card, monitor->scale_factor, frame ? frame->insets : kNoInsets);
    (void)window.set_position(vornix_shell::PhysicalPosition{corner.x, corner.y});
  }
  (void)window.show();
  (void)window.set_focus();
}

void show_popover(const AppHandle& app) {
  const auto window = app.get_window(kWindowLabel);
  if (!window) return;
  const TrayAnchor anchor = tray_anchor(app);
  place_popover(
      app, *window,
      anchor.outcome == AnchorOutcome::kUsable ? std::optional(anchor.rect) : std::nullopt);
  meter::set_meter_visible(app, true);
}

void handle_tray_event(const AppHandle& app, const vornix_shell::TrayIconEvent& event) {
  // Only the release of a left-button click is handled; every other tray event is ignored.
  if (event.kind != vornix_shell::TrayIconEventKind::kClick ||
      event.button != vornix_shell::MouseButton::kLeft ||
      event.button_state != vornix_shell::MouseButtonState::kUp) {
    return;
  }
  // The click's own rectangle is the anchor here and is not checked with anchor_usable.
  const Anchor anchor = to_physical(event.rect, window_scale(app));
  const auto window = app.get_window(kWindowLabel);
  if (!window) {
    meter::set_meter_visible(app, false);
    return;
  }
  const auto visible = window->is_visible();
  // Clicking while the card is shown hides it. A failed visibility query counts as hidden.
  if (visible && *visible) {
    (void)window->hide();
    meter::set_meter_visible(app, false);
    return;
  }
  bool blocked = false;
  {
    // The lock is held only to read the time and is released before placing.
    auto last = app.state<LastHidden>().hidden.lock_or_fatal();
    blocked = reopen_blocked(*last, std::chrono::steady_clock::now());
  }
  // A click just after focus loss hid the card would otherwise reopen it at once, so the card
  // stays hidden.
  if (blocked) {
    meter::set_meter_visible(app, false);
    return;
  }
  place_popover(app, *window, anchor);
  meter::set_meter_visible(app, true);
}

void handle_window_event(const AppHandle& app, const vornix_shell::Window& window,
                         vornix_shell::WindowEvent& event) {
  switch (event.kind()) {
    case vornix_shell::WindowEventKind::kCloseRequested:
      // Closing only hides the window, so it can be shown again later.
      event.prevent_close();
      (void)window.hide();
      break;
    case vornix_shell::WindowEventKind::kFocused: {
      // Gaining focus returns early and leaves the meter untouched.
      if (event.focused()) return;
      // Hiding the window takes its focus too: that loss is no reason to guard the icon.
      if (const auto visible = window.is_visible(); !visible || !*visible) return;
      const auto now = std::chrono::steady_clock::now();
      *app.state<LastHidden>().hidden.lock_or_fatal() = now;
      (void)window.hide();
      break;
    }
    default:
      return;
  }
  // Reached only after a close request or a focus-loss hide. This switches the meter off and wakes
  // it.
  meter::Meter& meter = app.state<meter::Meter>();
  meter.visible.store(false);
  meter.wake();
}

void try_place_popover(const AppHandle& app, int attempt, const vornix_base::Sender<bool>& answer) {
  const TrayAnchor anchor = tray_anchor(app);
  // The card is shown unless the anchor was judged unusable, and on the last attempt it is shown
  // regardless.
  const bool show = anchor.outcome != AnchorOutcome::kUnusable || attempt >= kRevealAttempts;
  if (show) show_popover(app);
  (void)answer.send(show);
}

void reveal_at_launch(AppHandle app) {
  for (int attempt = 1; attempt <= kRevealAttempts; ++attempt) {
    // A fresh channel for each attempt, so a late answer cannot be read by the next try.
    auto [sender, receiver] = vornix_base::channel<bool>();
    // When the job cannot be posted, or is dropped unrun at exit, its sending end goes with it and
    // the wait below ends at once.
    (void)app.run_on_main_thread(
        [app, attempt, sender = std::move(sender)] { try_place_popover(app, attempt, sender); });
    const auto shown = receiver.recv();
    // Stops when the card was shown or when no answer can come. Otherwise it waits kRevealPause
    // and tries again, up to kRevealAttempts times.
    if (!shown || *shown) return;
    std::this_thread::sleep_for(kRevealPause);
  }
}

}  // namespace vornix::popover
