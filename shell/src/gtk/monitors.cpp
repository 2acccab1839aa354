// Monitors as GDK reports them, in physical pixels, and the scale at a point.

#include "gtk_backend.hpp"

namespace vornix_shell::gtk {

namespace {

// GDK gives geometry and work area in logical units; both are multiplied by the integer monitor
// scale, so a 1920x1080 area at (1920, 0) with scale 2 becomes 3840x2160 at (3840, 0).
Monitor describe(GdkMonitor* monitor) {
  GdkRectangle geometry;
  GdkRectangle workarea;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &workarea);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const auto physical = [scale](const GdkRectangle& r) {
    return PhysicalRect{r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
                        static_cast<std::uint32_t>(r.height * scale)};
  };
  Monitor result;
  const char* model = gdk_monitor_get_model(monitor);
  // GDK may report no model; the name is then empty.
  result.name = model != nullptr ? model : "";
  result.bounds = physical(geometry);
  result.work_area = physical(workarea);
  result.scale_factor = scale;
  return result;
}

}  // namespace

std::expected<std::vector<Monitor>, Error> GtkBackend::monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(make_error("no display"));
  std::vector<Monitor> list;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) list.push_back(describe(monitor));
  }
  return list;
}

std::expected<std::optional<Monitor>, Error> GtkBackend::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(make_error("no display"));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Without a primary monitor the first one stands in; a display with no monitors yields an empty
  // optional, not an error.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return std::optional<Monitor>{};
  return std::optional<Monitor>(describe(monitor));
}

double GtkBackend::scale_at(PhysicalPosition position, GtkWidget* window) {
  if (auto list = monitors()) {
    for (const Monitor& monitor : *list) {
      const auto& b = monitor.bounds;
      // Bounds are half-open and summed in 64 bits so x plus width cannot overflow; a monitor at x
      // 0, width 1920 holds x 0 to 1919. Monitors with a zero scale are skipped.
      if (position.x >= b.x && position.y >= b.y &&
          std::int64_t{position.x} < std::int64_t{b.x} + b.width &&
          std::int64_t{position.y} < std::int64_t{b.y} + b.height && monitor.scale_factor > 0) {
        return monitor.scale_factor;
      }
    }
  }
  // Used when no monitor holds the point or listing failed; a non-positive widget scale falls back
  // to 1.
  const int scale = gtk_widget_get_scale_factor(window);
  return scale > 0 ? scale : 1.0;
}

}  // namespace vornix_shell::gtk
