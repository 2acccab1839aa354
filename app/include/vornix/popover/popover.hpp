#pragma once

// The popover: the window "main" that shows the page, placed under the status-bar icon on that
// icon's monitor. A primary click on the icon shows or hides it, losing the focus or a close
// request hides it, and at launch a short-lived thread opens it as soon as the icon's position
// is known (or cannot be). Showing it switches the level meter on, hiding it switches it off.
//
// Threads: everything here runs on the main thread, except `reveal_at_launch`, the body of the
// launch thread, which only posts jobs to the main thread and waits for their answers.

#include <chrono>
#include <optional>

#include "vornix/base/channel.hpp"
#include "vornix/base/poison_mutex.hpp"
#include "vornix/popover/placement.hpp"
#include "vornix/shell/app.hpp"

namespace vornix::popover {

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kTrayId = "main";
inline constexpr int kRevealAttempts = 40;
inline constexpr std::chrono::milliseconds kRevealPause{50};

// Managed state: when the popover last hid because it lost the focus.
struct LastHidden {
  vornix_base::PoisonMutex<std::optional<std::chrono::steady_clock::time_point>> hidden{
      "hidden lock"};
};

// Managed state: where the card sits in the window "main" (chosen with the window, changed when
// the desktop starts or stops compositing) and where the card went last, so that a new frame
// keeps the card in place. Main thread only.
struct CardFrame {
  CardInsets insets;
  std::optional<Position> card;  // the card's top-left corner, physical pixels
  double scale = 1.0;            // of the monitor it went to
};

// The window's inner size for the card in `insets`, logical points.
vornix_shell::LogicalSize card_window_size(const CardInsets& insets);

// The card's frame on this desktop: a see-through margin for its shadow where a compositing
// manager runs; none elsewhere, where the window would paint that margin opaque.
CardInsets desktop_insets(const vornix_shell::AppHandle& app);

// Lets only the card take pointer presses: presses on the margin around it go to whatever lies
// below. A failure is ignored (the margin then takes them, and the page hides the card).
void limit_input_to_card(const vornix_shell::Window& window, const CardInsets& insets);

// Gives the window the frame `insets`: its size, the input region (the card alone, or the whole
// window without a margin) and, once the card was placed, the position that keeps the card where
// it is. Failures of the window calls are ignored.
void reframe_card(const vornix_shell::AppHandle& app, const vornix_shell::Window& window,
                  const CardInsets& insets);

// The scale factor of the window "main"; 1.0 without it.
double window_scale(const vornix_shell::AppHandle& app);

// The first monitor, in the platform's order, whose bounds hold the point (physical pixels).
std::optional<vornix_shell::Monitor> monitor_at(const vornix_shell::AppHandle& app, double x,
                                                double y);

enum class AnchorOutcome { kNone, kUnusable, kUsable };

struct TrayAnchor {
  AnchorOutcome outcome = AnchorOutcome::kNone;
  Anchor rect;  // physical pixels; meaningful unless the outcome is none
};

// The icon's rectangle in physical pixels, and whether placement can trust it yet.
TrayAnchor tray_anchor(const vornix_shell::AppHandle& app);

// An icon rectangle in physical pixels: logical rectangles are multiplied by `scale`.
Anchor to_physical(const vornix_shell::IconRect& rect, double scale);

// Positions the window under the anchor (or at the work area's top-right corner), shows it and
// gives it the focus. Failures of the window calls are ignored.
void place_popover(const vornix_shell::AppHandle& app, const vornix_shell::Window& window,
                   std::optional<Anchor> anchor);

// Shows the popover under the icon (menu "open", launch reveal) and switches the meter on.
void show_popover(const vornix_shell::AppHandle& app);

// The icon's event handler: a released primary click shows or hides the popover.
void handle_tray_event(const vornix_shell::AppHandle& app,
                       const vornix_shell::TrayIconEvent& event);

// The window-event handler: a close request or a focus loss while shown hides the popover; only
// that focus loss starts the reopen guard (the toolkit reports a focus loss for every hide).
void handle_window_event(const vornix_shell::AppHandle& app, const vornix_shell::Window& window,
                         vornix_shell::WindowEvent& event);

// One launch attempt on the main thread: shows the popover when the icon's position is usable or
// cannot be had, or at the last attempt; answers whether it did.
void try_place_popover(const vornix_shell::AppHandle& app, int attempt,
                       const vornix_base::Sender<bool>& answer);

// The launch thread's body: up to 40 attempts, 50 ms apart.
void reveal_at_launch(vornix_shell::AppHandle app);

}  // namespace vornix::popover
