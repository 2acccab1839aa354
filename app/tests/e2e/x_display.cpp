#include "x_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <memory>

namespace vornix_test {
namespace {

using Connection = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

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

}  // namespace vornix_test
