/*
 * Answers questions about a test X server, each over a fresh Xlib connection that closes when the
 * call returns: whether a compositing manager holds screen 0, and which input-shape rectangles a
 * window has. RootPresses is the exception. It opens its connection in the constructor and keeps
 * it until destruction, so a button press on the root after construction waits in the queue until
 * pressed() polls it.
 */
#include "x_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <memory>
#include <thread>

namespace vornix_test {
namespace {

using Connection = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

// When XOpenDisplay fails, the result holds null, and unique_ptr does not call the deleter on
// null; callers test it with !x.
Connection connect(const std::string& display) {
  return Connection(XOpenDisplay(display.c_str()), &XCloseDisplay);
}

// Window errors end the request, not the test program.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool compositing_manager_runs(const std::string& display) {
  const Connection x = connect(display);
  if (!x) return false;
  const Atom selection = XInternAtom(x.get(), "_NET_WM_CM_S0", False);
  return XGetSelectionOwner(x.get(), selection) != None;
}

std::optional<std::vector<XRect>> input_shape(const std::string& display, unsigned long window) {
  const Connection x = connect(display);
  if (!x) return std::nullopt;
  // A bad window id then fails only this request. XSync makes its error arrive before the previous
  // handler is restored.
  const auto previous = XSetErrorHandler(&ignore_error);
  int count = 0;
  int ordering = 0;
  XRectangle* shape = XShapeGetRectangles(x.get(), window, ShapeInput, &count, &ordering);
  XSync(x.get(), False);
  XSetErrorHandler(previous);
  if (shape == nullptr) return std::nullopt;
  std::vector<XRect> rects;
  for (int i = 0; i < count; ++i) {
    rects.push_back(XRect{shape[i].x, shape[i].y, shape[i].width, shape[i].height});
  }
  XFree(shape);
  return rects;
}

RootPresses::RootPresses(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
  if (x_ == nullptr) return;
  auto* x = static_cast<Display*>(x_);
  // XSync makes the selection take effect before the constructor returns, so presses made right
  // after it are counted.
  XSelectInput(x, DefaultRootWindow(x), ButtonPressMask);
  XSync(x, False);
}

RootPresses::~RootPresses() {
  if (x_ != nullptr) XCloseDisplay(static_cast<Display*>(x_));
}

bool RootPresses::pressed(std::chrono::milliseconds limit) {
  if (x_ == nullptr) return false;
  auto* x = static_cast<Display*>(x_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    XEvent event;
    // XCheckWindowEvent does not block and takes one press off the queue. A zero limit checks
    // once, and each later check comes about 5 ms after the previous one.
    if (XCheckWindowEvent(x, DefaultRootWindow(x), ButtonPressMask, &event)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vornix_test
