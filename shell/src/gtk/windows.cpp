// Windows of the gtk backend: a GTK toplevel holding a WebKit view with the page scripts and the
// page bridge, its settings, its events, showing, hiding, placing and focusing it.

#include <gdk/gdkx.h>

#include <cmath>

#include "gtk_backend.hpp"
#include "vornix/shell/page_api.hpp"

namespace vornix_shell::gtk {

namespace {

void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void set_window_icon(GtkWindow* window, const Image& image) {
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4) return;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4)));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf.get());
}

// Window managers refuse focus requests that carry no time (focus-stealing prevention); a
// click on the icon reaches us over D-Bus without an X event, so take the server's time.
void focus_now(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  guint32 time = gtk_get_current_event_time();
  if (time == GDK_CURRENT_TIME && gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
    time = gdk_x11_get_server_time(gdk);
  }
  gtk_window_present_with_time(GTK_WINDOW(window), time);
  if (gdk != nullptr) gdk_window_focus(gdk, time);
}

// The window manager's functions: moving and closing, resizing, minimising and maximising as
// the window allows.
void on_realize(GtkWidget* widget, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  if (g_object_get_data(G_OBJECT(widget), "vornix-resizable") != nullptr) {
    functions |= GDK_FUNC_RESIZE;
  }
  if (g_object_get_data(G_OBJECT(widget), "vornix-minimizable") != nullptr) {
    functions |= GDK_FUNC_MINIMIZE;
  }
  if (g_object_get_data(G_OBJECT(widget), "vornix-maximizable") != nullptr) {
    functions |= GDK_FUNC_MAXIMIZE;
  }
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
}

// Whether a compositing manager runs, so that a window with an RGBA visual is see-through.
bool desktop_composites() {
  GdkScreen* screen = gdk_screen_get_default();
  return screen != nullptr && gdk_screen_is_composited(screen);
}

// Limits the window's pointer input to `region` (logical points; none: the whole window). GDK
// converts the region to pixels with the window's scale when it is applied, so a scale change
// needs it applied again.
void apply_input_region(GtkWidget* window, const std::optional<LogicalRect>& region) {
  if (!region) {
    gtk_widget_input_shape_combine_region(window, nullptr);
    return;
  }
  const cairo_rectangle_int_t rect{
      static_cast<int>(std::lround(region->x)), static_cast<int>(std::lround(region->y)),
      static_cast<int>(std::lround(region->width)), static_cast<int>(std::lround(region->height))};
  cairo_region_t* shape = cairo_region_create_rectangle(&rect);
  gtk_widget_input_shape_combine_region(window, shape);
  cairo_region_destroy(shape);
}

// "index.html" or "/index.html" is a page of the asset provider; a full URL stays as it is.
std::string page_url(const std::string& url) {
  if (url.find("://") != std::string::npos || url.starts_with("about:")) return url;
  return std::string(kAssetOrigin) + "/" + (url.starts_with("/") ? url.substr(1) : url);
}

}  // namespace

std::expected<void, Error> GtkBackend::create_window(const WindowAttributes& attributes) {
  auto entry = std::make_unique<WindowEntry>();
  entry->backend = this;
  entry->label = attributes.label;

  entry->content.reset(webkit_user_content_manager_new());
  const Context& context = core_->context();
  for (const std::string& script : context.global_scripts) add_script(entry->content.get(), script);
  if (!attributes.initialization_script.empty()) {
    add_script(entry->content.get(), attributes.initialization_script);
  }
  entry->signals.emplace_back(
      entry->content.get(), (std::string("script-message-received::") + kMessageHandler).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* entry = static_cast<WindowEntry*>(data);
        entry->backend->on_page_message(*entry, result);
      }),
      entry.get());
  entry->message_handler.emplace(entry->content.get());
  if (!entry->message_handler->registered()) {
    return std::unexpected(make_error("cannot register the page bridge"));
  }

  entry->view = keep(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                  resources_->web_context.get(),
                                                  "user-content-manager", entry->content.get(),
                                                  nullptr)));
  GtkWidget* view = GTK_WIDGET(entry->view.get());
  WebKitSettings* settings = webkit_web_view_get_settings(entry->view.get());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  entry->window = WindowPtr(GTK_WIDGET(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
  GtkWidget* window = entry->window.get();
  GtkWindow* gtk_window = GTK_WINDOW(window);
  gtk_window_set_title(gtk_window, attributes.title.c_str());
  const int width = static_cast<int>(std::lround(attributes.inner_size.width));
  const int height = static_cast<int>(std::lround(attributes.inner_size.height));
  gtk_window_set_default_size(gtk_window, width, height);
  if (!attributes.resizable) gtk_widget_set_size_request(view, width, height);
  gtk_window_set_resizable(gtk_window, attributes.resizable);
  entry->fixed_size = !attributes.resizable;
  gtk_window_set_decorated(gtk_window, attributes.decorations);
  gtk_window_set_keep_above(gtk_window, attributes.always_on_top);
  if (attributes.visible_on_all_workspaces) gtk_window_stick(gtk_window);
  gtk_window_set_accept_focus(gtk_window, TRUE);
  gtk_window_set_focus_on_map(gtk_window, attributes.focused);
  if (!context.window_icon.rgba.empty()) set_window_icon(gtk_window, context.window_icon);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_set_can_focus(view, TRUE);
  if (attributes.focused) gtk_widget_grab_focus(view);
  apply_policy(*entry);

  g_object_set_data(G_OBJECT(window), "vornix-resizable",
                    GINT_TO_POINTER(attributes.resizable ? 1 : 0));
  g_object_set_data(G_OBJECT(window), "vornix-minimizable",
                    GINT_TO_POINTER(attributes.minimizable ? 1 : 0));
  g_object_set_data(G_OBJECT(window), "vornix-maximizable",
                    GINT_TO_POINTER(attributes.maximizable ? 1 : 0));
  g_signal_connect(window, "realize", G_CALLBACK(&on_realize), nullptr);
  connect_window_signals(*entry);

  gtk_widget_show(view);
  const std::string url = page_url(attributes.url);
  WindowEntry* raw = entry.get();
  resources_->windows[attributes.label] = std::move(entry);
  if (!url.empty()) webkit_web_view_load_uri(raw->view.get(), url.c_str());
  if (attributes.visible) {
    gtk_widget_show(window);
    if (attributes.focused) raw->focus_on_map = true;
  }
  return {};
}

void GtkBackend::connect_window_signals(WindowEntry& entry) {
  WebKitWebView* view = entry.view.get();
  GtkWidget* window = entry.window.get();
  auto& signals = entry.signals;
  signals.emplace_back(view, "decide-policy", G_CALLBACK(&decide_policy), &entry);
  signals.emplace_back(view, "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* entry = static_cast<WindowEntry*>(data);
                         if (event == WEBKIT_LOAD_COMMITTED) {
                           // A new document: the old page's calls and listeners are gone.
                           ++entry->page;
                           entry->backend->core_->forget_listeners(entry->label);
                           // Judged once, for the document as served: a later change of its
                           // address (history.pushState) leaves it the page it was.
                           const char* uri = webkit_web_view_get_uri(entry->view.get());
                           entry->asset_page =
                               uri != nullptr && entry->backend->serves_asset_page(uri);
                         }
                       }),
                       &entry);
  signals.emplace_back(window, "delete-event",
                       G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* entry = static_cast<WindowEntry*>(data);
                         WindowEvent event(WindowEventKind::kCloseRequested);
                         entry->backend->core_->window_event(entry->label, event);
                         return event.close_prevented() ? TRUE : FALSE;
                       }),
                       &entry);
  signals.emplace_back(window, "notify::is-active",
                       G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                         auto* entry = static_cast<WindowEntry*>(data);
                         if (gtk_window_is_active(GTK_WINDOW(object))) {
                           entry->backend->report_focus(entry->label);
                         } else {
                           entry->backend->report_focus_loss_when_settled(entry->label);
                         }
                       }),
                       &entry);
  signals.emplace_back(window, "notify::scale-factor",
                       G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer data) {
                         auto* entry = static_cast<WindowEntry*>(data);
                         if (entry->input_region) {
                           apply_input_region(GTK_WIDGET(window), entry->input_region);
                         }
                       }),
                       &entry);
  signals.emplace_back(window, "map-event",
                       G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                         auto* entry = static_cast<WindowEntry*>(data);
                         if (entry->focus_on_map) {
                           entry->focus_on_map = false;
                           focus_now(widget);
                         }
                         return FALSE;
                       }),
                       &entry);
  signals.emplace_back(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* entry = static_cast<WindowEntry*>(data);
                         entry->backend->on_window_destroyed(entry);
                       }),
                       &entry);
}

bool GtkBackend::has_window(std::string_view label) { return find_window(label) != nullptr; }

std::expected<void, Error> GtkBackend::show_window(std::string_view label) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr) return std::unexpected(make_error("no such window"));
  gtk_widget_show(entry->window.get());
  return {};
}

std::expected<void, Error> GtkBackend::hide_window(std::string_view label) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr) return std::unexpected(make_error("no such window"));
  entry->focus_on_map = false;
  gtk_widget_hide(entry->window.get());
  return {};
}

std::expected<void, Error> GtkBackend::focus_window(std::string_view label) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr) return std::unexpected(make_error("no such window"));
  GtkWidget* window = entry->window.get();
  gtk_widget_grab_focus(GTK_WIDGET(entry->view.get()));
  if (gtk_widget_get_mapped(window)) {
    focus_now(window);
  } else if (gtk_widget_get_visible(window)) {
    // The X server refuses the focus to a window that is not viewable yet.
    entry->focus_on_map = true;
  } else {
    return std::unexpected(make_error("the window is hidden"));
  }
  return {};
}

std::expected<void, Error> GtkBackend::set_window_position(std::string_view label,
                                                           PhysicalPosition position) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr) return std::unexpected(make_error("no such window"));
  const double scale = scale_at(position, entry->window.get());
  gtk_window_move(GTK_WINDOW(entry->window.get()), static_cast<int>(std::lround(position.x / scale)),
                  static_cast<int>(std::lround(position.y / scale)));
  return {};
}

std::expected<bool, Error> GtkBackend::window_visible(std::string_view label) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr) return std::unexpected(make_error("no such window"));
  return static_cast<bool>(gtk_widget_get_visible(entry->window.get()));
}

std::expected<double, Error> GtkBackend::window_scale_factor(std::string_view label) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr) return std::unexpected(make_error("no such window"));
  return static_cast<double>(gtk_widget_get_scale_factor(entry->window.get()));
}

std::expected<void, Error> GtkBackend::set_window_input_region(
    std::string_view label, const std::optional<LogicalRect>& region) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr) return std::unexpected(make_error("no such window"));
  entry->input_region = region;
  apply_input_region(entry->window.get(), region);
  return {};
}

std::expected<void, Error> GtkBackend::set_window_inner_size(std::string_view label,
                                                             LogicalSize size) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr) return std::unexpected(make_error("no such window"));
  GtkWindow* window = GTK_WINDOW(entry->window.get());
  const int width = static_cast<int>(std::lround(size.width));
  const int height = static_cast<int>(std::lround(size.height));
  if (entry->fixed_size) {
    // GTK gives a window that is not resizable its content's natural size, which a web view takes
    // from the page it shows, laid out at the old size. Such a window is made resizable for GTK,
    // so that it takes the size asked for, and kept at that size for the window manager by its
    // geometry hints.
    gtk_widget_set_size_request(GTK_WIDGET(entry->view.get()), width, height);
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = width;
    fixed.min_height = fixed.max_height = height;
    gtk_window_set_geometry_hints(
        window, nullptr, &fixed,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_resizable(window, TRUE);
  }
  gtk_window_set_default_size(window, width, height);
  gtk_window_resize(window, width, height);
  return {};
}

bool GtkBackend::compositing() { return desktop_composites(); }

void GtkBackend::on_compositing_changed() {
  if (released_) return;
  std::vector<std::string> labels;
  for (const auto& [label, entry] : resources_->windows) labels.push_back(label);
  // A handler may close windows: each label is looked up again.
  for (const std::string& label : labels) {
    if (find_window(label) == nullptr) continue;
    WindowEvent event(WindowEventKind::kCompositingChanged);
    core_->window_event(label, event);
  }
}

std::expected<void*, Error> GtkBackend::native_window(std::string_view label) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr) return std::unexpected(make_error("no such window"));
  return static_cast<void*>(entry->window.get());
}

WindowEntry* GtkBackend::find_window(std::string_view label) {
  const auto found = resources_->windows.find(label);
  return found == resources_->windows.end() ? nullptr : found->second.get();
}

void GtkBackend::apply_policy(WindowEntry& entry) {
  const bool accessory = policy_ != ActivationPolicy::kRegular;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(entry.window.get()), accessory);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(entry.window.get()), accessory);
}

void GtkBackend::report_focus(const std::string& label) {
  WindowEntry* entry = find_window(label);
  if (entry == nullptr || released_) return;
  const bool active = gtk_window_is_active(GTK_WINDOW(entry->window.get()));
  if (active == entry->active) return;
  entry->active = active;
  WindowEvent event(WindowEventKind::kFocused, active);
  core_->window_event(entry->label, event);
}

// A focus loss that the next X events undo is none: without a window manager the focus follows
// the pointer, so a window that maps under the pointer and then asks for the focus loses the
// pointer's focus and at once gets its own. Losses are told once the queued events have run.
void GtkBackend::report_focus_loss_when_settled(const std::string& label) {
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  post_idle(
      [weak, label] {
        if (auto self = weak.lock()) self->report_focus(label);
      },
      G_PRIORITY_DEFAULT_IDLE);
}

// The window goes (closed, or destroyed by someone else): its entry and everything it holds go
// with it, before the view is disposed.
void GtkBackend::on_window_destroyed(WindowEntry* entry) {
  const std::string label = entry->label;
  std::unique_ptr<WindowEntry> owned;
  auto& windows = resources_->windows;
  if (const auto found = windows.find(label); found != windows.end() && found->second.get() == entry) {
    owned = std::move(found->second);
    windows.erase(found);
  }
  WindowEvent event(WindowEventKind::kDestroyed);
  core_->window_event(label, event);
}

}  // namespace vornix_shell::gtk
