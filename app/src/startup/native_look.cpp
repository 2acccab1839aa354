// The popover's native look on Linux: with a compositing window manager, an RGBA visual for the
// window and a transparent web-view background let the card's rounded corners and shadow show
// over the desktop. Without one, or without a GTK window, the window keeps the toolkit's opaque
// square look.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "vornix/startup/startup.hpp"

namespace vornix::startup {
namespace {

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

void apply_native_look(const vornix_shell::Window& window) {
  const auto native = window.native_window();
  if (!native || *native == nullptr || !GTK_IS_WINDOW(*native)) return;
  GtkWidget* widget = GTK_WIDGET(*native);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (screen == nullptr || !gdk_screen_is_composited(screen)) return;
  GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
  // A visual only takes effect before the window is realized.
  if (visual == nullptr || gtk_widget_get_realized(widget)) return;
  gtk_widget_set_visual(widget, visual);
  gtk_widget_set_app_paintable(widget, TRUE);
  if (WebKitWebView* view = find_web_view(widget)) {
    const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(view, &clear);
  }
}

}  // namespace vornix::startup
