#pragma once

// What the X server of a test desktop holds, read over a connection of the test's own (kept
// apart from the test's code, since Xlib's macros clash with common names).

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vornix_test {

struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XRect&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const XRect& r) {
    return out << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
  }
};

// Whether a compositing manager holds the screen (owns its _NET_WM_CM_S0 selection).
bool compositing_manager_runs(const std::string& display);

// The rectangles of the window's input shape, in pixels from its corner; none when the window
// or the display cannot be read.
std::optional<std::vector<XRect>> input_shape(const std::string& display, unsigned long window);

// Presses that reach the root window: those that no window above it took (nothing else on a
// screen without a window manager asks the root for them).
class RootPresses {
 public:
  explicit RootPresses(const std::string& display);
  ~RootPresses();
  RootPresses(const RootPresses&) = delete;
  RootPresses& operator=(const RootPresses&) = delete;
  // Whether a press reached the root window, waiting up to `limit` for one.
  bool pressed(std::chrono::milliseconds limit);

 private:
  void* x_ = nullptr;
};

}  // namespace vornix_test
