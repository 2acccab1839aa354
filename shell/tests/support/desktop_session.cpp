/*
 * Makes the X server at display_name look as if it runs an EWMH window manager that publishes a
 * work area. A 1x1 off-screen check window is named by _NET_SUPPORTING_WM_CHECK on both the root
 * and itself. _NET_SUPPORTED lists the work area, and the root carries _NET_WORKAREA and one
 * desktop. The connection comes back open as void* and must be closed with close_x_connection,
 * which destroys the check window.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdexcept>

#include "support/desktop_session.hpp"

namespace vornix_test {

void* announce_work_area_on(const std::string& display_name, const long (&work_area)[4]) {
  Display* x = XOpenDisplay(display_name.c_str());
  if (x == nullptr) throw std::runtime_error("cannot open " + display_name);
  const ::Window root = DefaultRootWindow(x);
  const ::Window check = XCreateSimpleWindow(x, root, -10, -10, 1, 1, 0, 0, 0);
  const auto atom = [&](const char* name) { return XInternAtom(x, name, False); };
  const Atom supporting = atom("_NET_SUPPORTING_WM_CHECK");
  // Xlib passes format-32 data as arrays of long, which is why work_area and desktops are long.
  XChangeProperty(x, root, supporting, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  XChangeProperty(x, check, supporting, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  const char name[] = "vornix-test-wm";
  XChangeProperty(x, check, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), sizeof(name) - 1);
  const Atom supported[] = {atom("_NET_WORKAREA"), atom("_NET_SUPPORTING_WM_CHECK")};
  XChangeProperty(x, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported), 2);
  XChangeProperty(x, root, atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(work_area), 4);
  const long desktops = 1;
  XChangeProperty(x, root, atom("_NET_NUMBER_OF_DESKTOPS"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&desktops), 1);
  // XSync flushes and waits, so the properties exist before the caller continues.
  XSync(x, False);
  return x;
}

void close_x_connection(void* connection) { XCloseDisplay(static_cast<Display*>(connection)); }

}  // namespace vornix_test
