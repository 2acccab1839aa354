// The popover's native look on Linux. With a compositing window manager, an RGBA visual for the
// window and a transparent web-view background let the card's rounded corners and shadow show
// over the desktop. Without one the window is the card and its web view paints the card's surface
// colour from the start, where WebKit would otherwise paint white until the page's first frame.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "vornix/startup/startup.hpp"

namespace vornix::startup {
namespace {

// The page's card surface (style.css, --surface: #141413).
constexpr GdkRGBA kCardSurface{0x14 / 255.0, 0x14 / 255.0, 0x13 / 255.0, 1.0};
constexpr GdkRGBA kClear{0.0, 0.0, 0.0, 0.0};

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_web_view(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

}  // namespace

void apply_native_look(const vornix_shell::Window& window, bool composited) {
  const auto native = window.native_window();
  if (!native || *native == nullptr || !GTK_IS_WINDOW(*native)) return;
  GtkWidget* widget = GTK_WIDGET(*native);
  // A visual only takes effect before the window is realized; the one chosen then serves both
  // forms. Without a compositor the server shows its pixels as opaque, which the card fills.
  if (!gtk_widget_get_realized(widget)) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (GdkVisual* visual = screen != nullptr ? gdk_screen_get_rgba_visual(screen) : nullptr) {
      gtk_widget_set_visual(widget, visual);
    }
    // The web view paints the whole window: the toolkit's own background would only flash.
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  if (WebKitWebView* view = find_web_view(widget)) {
    webkit_web_view_set_background_color(view, composited ? &kClear : &kCardSurface);
  }
}

}  // namespace vornix::startup
