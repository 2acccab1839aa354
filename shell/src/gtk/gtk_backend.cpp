// The gtk backend: GTK 3 windows holding WebKitGTK views, GDK monitors, the page bridge over a
// WebKit script message handler, the asset scheme, GIO's URI launcher, and the status-bar icon
// as a StatusNotifierItem (status_notifier.cpp).

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>

#include "glib_util.hpp"
#include "page_assets.hpp"
#include "status_notifier.hpp"
#include "vornix/shell/backend.hpp"
#include "vornix/shell/page_api.hpp"

namespace vornix_shell {

namespace gtk {
namespace {

// Name under which the page bridge is registered as a WebKit script message handler; it also forms
// the detail of the "script-message-received" signal, so both must use the same string.
constexpr const char* kMessageHandler = "__vornix_shell";
// Page calls larger than this are refused unread.
constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;

// Builds this backend's Error from a GError's message, through the same take_message helper used
// for the bus failure.
Error error_from(GError* error) { return make_error(take_message(error)); }

std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Whether a compositing manager runs, so that a window with an RGBA visual is see-through.
bool desktop_composites() {
  // There is no default screen before a display has been opened, so this reports false then.
  GdkScreen* screen = gdk_screen_get_default();
  return screen != nullptr && gdk_screen_is_composited(screen);
}

// Limits the window's pointer input to `region` (logical points; none: the whole window). GDK
// converts the region to pixels with the window's scale when it is applied, so a scale change
// needs it applied again.
void apply_input_region(GtkWidget* window, const std::optional<LogicalRect>& region) {
  // No region removes the shape, so the whole window takes pointer input again.
  if (!region) {
    gtk_widget_input_shape_combine_region(window, nullptr);
    return;
  }
  // Each coordinate is rounded on its own with lround, half away from zero: {10.4, 0.6, 99.5,
  // 20.0} becomes {10, 1, 100, 20}.
  const cairo_rectangle_int_t rect{
      static_cast<int>(std::lround(region->x)), static_cast<int>(std::lround(region->y)),
      static_cast<int>(std::lround(region->width)), static_cast<int>(std::lround(region->height))};
  // The region only lives for this call; it is destroyed as soon as it has been applied.
  cairo_region_t* shape = cairo_region_create_rectangle(&rect);
  gtk_widget_input_shape_combine_region(window, shape);
  cairo_region_destroy(shape);
}

// Declared ahead so WindowEntry can point back to the backend that owns it.
class GtkBackend;

// Per-window state. Its address is the user data of the GTK and WebKit handlers connected in
// create_window, so each entry lives in a unique_ptr in windows_ and stays put until
// on_window_destroyed erases it.
struct WindowEntry {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::uint64_t page = 0;  // counts committed loads: replies go to the page that asked
  // Set when focus was asked for before the window was viewable; the map-event handler consumes it
  // once.
  bool focus_on_map = false;
  // Last focus state sent to the core; report_focus sends an event only when the live state
  // differs from it.
  bool active = false;
  // Handler id on `content`; on_window_destroyed disconnects it before dropping the content
  // manager.
  gulong message_signal = 0;
  // Kept so the scale-change handler can re-apply the latest region without being told it again.
  std::optional<LogicalRect> input_region;
  gulong scale_signal = 0;  // re-applies `input_region`
};

// One dbusmenu item per handle. Separators carry no id and no activation handler. in_menu marks an
// entry already attached to a root, which create_menu refuses to reuse.
struct MenuEntryState {
  std::string id;
  DbusmenuMenuitem* item = nullptr;
  bool separator = false;
  bool in_menu = false;
  gulong signal = 0;
};

// Keeps the icon and its template flag together, so that each setter can resend both to the
// StatusNotifierItem.
struct TrayState {
  std::unique_ptr<StatusNotifierItem> item;
  std::optional<Image> icon;
  bool icon_as_template = false;
};

using MenuPair = std::pair<GtkBackend*, MenuEntryState*>;

// Must be owned by a shared_ptr, as make_gtk_backend does, because every idle callback holds a
// weak_from_this() and does nothing once the backend is gone or released.
class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  // release() is guarded by released_, so an explicit shutdown() followed by destruction tears
  // down only once.
  ~GtkBackend() override { release(); }

  // ---- Loop ------------------------------------------------------------------------------------

  std::expected<void, Error> initialize(detail::Core& core) override {
    // Every later callback reaches the core through this pointer.
    core_ = &core;
    // A Wayland client cannot place its own windows; the popover must go under the icon, so
    // X11 (XWayland on Wayland sessions) comes first.
    gdk_set_allowed_backends("x11,*");
    // No argv is passed; this fails when no display can be opened, e.g. when DISPLAY is unset.
    if (!gtk_init_check(nullptr, nullptr)) {
      return std::unexpected(make_error("cannot open the display"));
    }
    const Context& context = core.context();
    // GLib takes the application name once per process.
    static const bool named = [&] {
      if (!context.product_name.empty()) g_set_application_name(context.product_name.c_str());
      return true;
    }();
    (void)named;

    // Ephemeral: cookies, storage and caches stay in memory only. Every view shares this one
    // context.
    GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    // The sandbox is turned on unless this environment variable is set to anything at all.
    if (std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS") == nullptr) {
      webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    }
    // Marking the asset scheme secure lets its pages count as a secure context, and enabling CORS
    // lets them fetch from it.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    const std::string scheme(kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // `this` is handed over with no destroy notify, so the context must go before the backend
    // does; release() resets context_ for that reason.
    webkit_web_context_register_uri_scheme(
        context_.get(), scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          static_cast<GtkBackend*>(data)->serve_asset(request);
        },
        this, nullptr);

    GError* error = nullptr;
    // A missing bus is not fatal: bus_ stays null, windows work, and build_tray passes the null
    // bus to StatusNotifierItem.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      std::fprintf(stderr, "vornix: no session bus (%s); the status-bar icon is not shown\n",
                   take_message(error).c_str());
    }
    return {};
  }

  void run_loop() override {
    // A fresh loop for each run; g_main_loop_run below blocks until something quits it.
    loop_ = g_main_loop_new(nullptr, FALSE);
    std::weak_ptr<GtkBackend> weak = weak_from_this();
    // The start hook runs at high priority as soon as the loop spins. If quit_loop ran earlier,
    // its own idle found loop_ null or started_ false and did nothing, so quit_requested_ is
    // checked here after start(). Trace: quit_loop, then run_loop, then start(), then the loop
    // quits.
    post_idle(
        [weak] {
          auto self = weak.lock();
          if (!self || self->released_) return;
          self->started_ = true;
          self->core_->start();
          if (self->quit_requested_.load()) g_main_loop_quit(self->loop_);
        },
        G_PRIORITY_HIGH);
    g_main_loop_run(loop_);
    // loop_ is reset to null so quit idles still queued after the loop returns do nothing.
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }

  void quit_loop() override {
    // Stored before posting, so the start hook sees the request even when this idle is not the one
    // that ends the loop.
    quit_requested_.store(true);
    std::weak_ptr<GtkBackend> weak = weak_from_this();
    post_idle(
        [weak] {
          auto self = weak.lock();
          // Before the start-up hook ran, the start itself ends the loop.
          if (self && self->loop_ != nullptr && self->started_) g_main_loop_quit(self->loop_);
        },
        G_PRIORITY_HIGH);
  }

  void wake_main() override {
    // Coalesces wakes: while one drain idle is pending, further calls post nothing. The flag is
    // cleared before draining, so a wake that arrives mid-drain posts a new idle. Once released,
    // the flag stays set and no idle is posted again.
    if (wake_pending_.exchange(true)) return;
    std::weak_ptr<GtkBackend> weak = weak_from_this();
    post_idle([weak] {
      auto self = weak.lock();
      if (!self || self->released_) return;
      self->wake_pending_.store(false);
      self->core_->drain_main_queue();
    });
  }

  void shutdown() override { release(); }

  std::expected<void, Error> set_activation_policy(ActivationPolicy policy) override {
    // Accessory: no task-bar or pager entry, the nearest Linux has to "no Dock icon".
    policy_ = policy;
    // Applied to the existing windows here; create_window applies it to later ones.
    for (auto& [label, entry] : windows_) apply_policy(*entry);
    return {};
  }

  // ---- Windows -----------------------------------------------------------------------------

  std::expected<void, Error> create_window(const WindowAttributes& attributes) override {
    // The entry is allocated first because its address is the user data for every handler
    // connected below.
    auto entry = std::make_unique<WindowEntry>();
    entry->backend = this;
    entry->label = attributes.label;

    // The entry owns this reference. The failure path below and on_window_destroyed drop it.
    entry->content = webkit_user_content_manager_new();
    const Context& context = core_->context();
    // The product-wide scripts come before the window's own script; all of them are injected at
    // document start, in the top frame only.
    for (const std::string& script : context.global_scripts) add_script(entry->content, script);
    if (!attributes.initialization_script.empty()) {
      add_script(entry->content, attributes.initialization_script);
    }
    entry->message_signal = g_signal_connect(
        entry->content, (std::string("script-message-received::") + kMessageHandler).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          auto* entry = static_cast<WindowEntry*>(data);
          entry->backend->on_page_message(*entry, result);
        }),
        entry.get());
    // On failure the content manager is dropped, taking its signal handler with it; the entry
    // frees itself as the unique_ptr leaves scope.
    if (!webkit_user_content_manager_register_script_message_handler(entry->content,
                                                                     kMessageHandler)) {
      g_object_unref(entry->content);
      return std::unexpected(make_error("cannot register the page bridge"));
    }

    // The view is a floating GtkWidget; gtk_container_add below takes ownership of it, so it is
    // destroyed together with the window.
    entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                               "user-content-manager", entry->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
    // window.open without a user gesture is refused, and the developer extras (the inspector) are
    // turned off.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(entry->view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy),
                     entry.get());
    // The page counter lets late replies be matched to the document that sent the call; see
    // reply_to.
    g_signal_connect(entry->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* entry = static_cast<WindowEntry*>(data);
                       if (event == WEBKIT_LOAD_COMMITTED) {
                         // A new document: the old page's calls and listeners are gone.
                         ++entry->page;
                         entry->backend->core_->forget_listeners(entry->label);
                       }
                     }),
                     entry.get());
    // Returning no widget means WebKit opens no new view for window.open or target links;
    // on_decide_policy also ignores new-window actions.
    g_signal_connect(entry->view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry->window = window;
    GtkWindow* gtk_window = GTK_WINDOW(window);
    gtk_window_set_title(gtk_window, attributes.title.c_str());
    // The inner size is in logical points, rounded: 320.5 becomes 321.
    const int width = static_cast<int>(std::lround(attributes.inner_size.width));
    const int height = static_cast<int>(std::lround(attributes.inner_size.height));
    gtk_window_set_default_size(gtk_window, width, height);
    // For a fixed-size window the view's size request pins the minimum to the requested size, and
    // the resizable flag blocks growth.
    if (!attributes.resizable) gtk_widget_set_size_request(GTK_WIDGET(entry->view), width, height);
    gtk_window_set_resizable(gtk_window, attributes.resizable);
    gtk_window_set_decorated(gtk_window, attributes.decorations);
    gtk_window_set_keep_above(gtk_window, attributes.always_on_top);
    if (attributes.visible_on_all_workspaces) gtk_window_stick(gtk_window);
    gtk_window_set_accept_focus(gtk_window, TRUE);
    // This is only a hint to the window manager; an explicit focus also runs from the map-event
    // handler through focus_on_map.
    gtk_window_set_focus_on_map(gtk_window, attributes.focused);
    // An empty icon leaves the window manager's default in place.
    if (!context.window_icon.rgba.empty()) set_window_icon(gtk_window, context.window_icon);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
    gtk_widget_set_can_focus(GTK_WIDGET(entry->view), TRUE);
    if (attributes.focused) gtk_widget_grab_focus(GTK_WIDGET(entry->view));
    apply_policy(*entry);

    // Stored as object data because the realize handler gets no entry. GINT_TO_POINTER(0) is a
    // null pointer, so false reads back as absent.
    g_object_set_data(G_OBJECT(window), "vornix-minimizable",
                      GINT_TO_POINTER(attributes.minimizable ? 1 : 0));
    g_object_set_data(G_OBJECT(window), "vornix-maximizable",
                      GINT_TO_POINTER(attributes.maximizable ? 1 : 0));
    // The GDK window exists only from realize on. Move and close are always offered, resize only
    // when the window is resizable. For example, fixed size, minimizable, not maximizable gives
    // MOVE | CLOSE | MINIMIZE.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       GdkWindow* gdk = gtk_widget_get_window(widget);
                       int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
                       if (gtk_window_get_resizable(GTK_WINDOW(widget))) functions |= GDK_FUNC_RESIZE;
                       if (g_object_get_data(G_OBJECT(widget), "vornix-minimizable") != nullptr) {
                         functions |= GDK_FUNC_MINIMIZE;
                       }
                       if (g_object_get_data(G_OBJECT(widget), "vornix-maximizable") != nullptr) {
                         functions |= GDK_FUNC_MAXIMIZE;
                       }
                       gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
                     }),
                     nullptr);
    // The core's handler may prevent the close. Returning TRUE stops GTK's default handling, which
    // would destroy the window.
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* entry = static_cast<WindowEntry*>(data);
                       WindowEvent event(WindowEventKind::kCloseRequested);
                       entry->backend->core_->window_event(entry->label, event);
                       return event.close_prevented() ? TRUE : FALSE;
                     }),
                     entry.get());
    // A gain is reported at once; a loss is only rechecked after the queued events have run (see
    // report_focus_loss_when_settled).
    g_signal_connect(window, "notify::is-active",
                     G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                       auto* entry = static_cast<WindowEntry*>(data);
                       if (gtk_window_is_active(GTK_WINDOW(object))) {
                         entry->backend->report_focus(entry->label);
                       } else {
                         entry->backend->report_focus_loss_when_settled(entry->label);
                       }
                     }),
                     entry.get());
    // The flag is cleared before focusing, so focus is requested only on the first map after a
    // request. Returning FALSE lets other handlers see the event.
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                       auto* entry = static_cast<WindowEntry*>(data);
                       if (entry->focus_on_map) {
                         entry->focus_on_map = false;
                         focus_now(widget);
                       }
                       return FALSE;
                     }),
                     entry.get());
    // on_window_destroyed frees the entry, so no handler may use it after this signal.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* entry = static_cast<WindowEntry*>(data);
                       entry->backend->on_window_destroyed(entry);
                     }),
                     entry.get());

    gtk_widget_show(GTK_WIDGET(entry->view));
    // A URL with no scheme and no about: prefix becomes a path on the asset origin, with at most
    // one leading slash dropped: "index.html" and "/index.html" both give kAssetOrigin +
    // "/index.html", and "" gives kAssetOrigin + "/". Other URLs pass through unchanged.
    const std::string url = attributes.url.find("://") == std::string::npos &&
                                    !attributes.url.starts_with("about:")
                                ? std::string(kAssetOrigin) + "/" +
                                      (attributes.url.starts_with("/") ? attributes.url.substr(1)
                                                                       : attributes.url)
                                : attributes.url;
    // The raw pointer is taken before the move. Loading starts only after the entry is in the map,
    // so that load and message handlers find it there.
    WindowEntry* raw = entry.get();
    windows_[attributes.label] = std::move(entry);
    if (!url.empty()) webkit_web_view_load_uri(raw->view, url.c_str());
    if (attributes.visible) {
      gtk_widget_show(window);
      // The window is not viewable yet, so the focus waits for map-event.
      if (attributes.focused) raw->focus_on_map = true;
    }
    return {};
  }

  bool has_window(std::string_view label) override { return find_window(label) != nullptr; }

  std::expected<void, Error> show_window(std::string_view label) override {
    WindowEntry* entry = find_window(label);
    if (entry == nullptr) return std::unexpected(make_error("no such window"));
    gtk_widget_show(entry->window);
    return {};
  }

  std::expected<void, Error> hide_window(std::string_view label) override {
    WindowEntry* entry = find_window(label);
    if (entry == nullptr) return std::unexpected(make_error("no such window"));
    // Cancels a pending focus, so a later show does not grab focus on its own.
    entry->focus_on_map = false;
    gtk_widget_hide(entry->window);
    return {};
  }

  std::expected<void, Error> focus_window(std::string_view label) override {
    WindowEntry* entry = find_window(label);
    if (entry == nullptr) return std::unexpected(make_error("no such window"));
    // Makes the view the focus widget inside the window; the window itself gets focus only in the
    // cases below.
    gtk_widget_grab_focus(GTK_WIDGET(entry->view));
    if (gtk_widget_get_mapped(entry->window)) {
      focus_now(entry->window);
    } else if (gtk_widget_get_visible(entry->window)) {
      // The X server refuses the focus to a window that is not viewable yet.
      entry->focus_on_map = true;
    } else {
      return std::unexpected(make_error("the window is hidden"));
    }
    return {};
  }

  std::expected<void, Error> set_window_position(std::string_view label,
                                                 PhysicalPosition position) override {
    WindowEntry* entry = find_window(label);
    if (entry == nullptr) return std::unexpected(make_error("no such window"));
    // The position is in physical pixels, but gtk_window_move takes logical points, so it is
    // divided by the scale of the monitor holding the point. For example, (3840, 200) on a scale-2
    // monitor moves the window to (1920, 100).
    const double scale = scale_at(position, entry->window);
    gtk_window_move(GTK_WINDOW(entry->window), static_cast<int>(std::lround(position.x / scale)),
                    static_cast<int>(std::lround(position.y / scale)));
    return {};
  }

  std::expected<bool, Error> window_visible(std::string_view label) override {
    WindowEntry* entry = find_window(label);
    if (entry == nullptr) return std::unexpected(make_error("no such window"));
    // This is GTK's visible flag, set by show and cleared by hide; it does not say whether the
    // window is mapped or on screen.
    return static_cast<bool>(gtk_widget_get_visible(entry->window));
  }

  std::expected<double, Error> window_scale_factor(std::string_view label) override {
    WindowEntry* entry = find_window(label);
    if (entry == nullptr) return std::unexpected(make_error("no such window"));
    // GDK's scale is an integer, so fractional desktop scales are reported as the integer GDK
    // uses.
    return static_cast<double>(gtk_widget_get_scale_factor(entry->window));
  }

  std::expected<void, Error> set_window_input_region(
      std::string_view label, const std::optional<LogicalRect>& region) override {
    WindowEntry* entry = find_window(label);
    if (entry == nullptr) return std::unexpected(make_error("no such window"));
    // The region is stored before the handler is connected, and the handler is connected once only
    // (scale_signal 0 means not yet). Later calls just replace the stored region that the handler
    // reads.
    entry->input_region = region;
    apply_input_region(entry->window, region);
    if (entry->scale_signal == 0) {
      entry->scale_signal = g_signal_connect(
          entry->window, "notify::scale-factor",
          G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer data) {
            apply_input_region(GTK_WIDGET(window), static_cast<WindowEntry*>(data)->input_region);
          }),
          entry);
    }
    return {};
  }

  bool compositing() override { return desktop_composites(); }

  std::expected<void*, Error> native_window(std::string_view label) override {
    WindowEntry* entry = find_window(label);
    if (entry == nullptr) return std::unexpected(make_error("no such window"));
    // The GtkWidget* of the toplevel, not a GdkWindow or an X id.
    return static_cast<void*>(entry->window);
  }

  // ---- Monitors ------------------------------------------------------------------------------

  std::expected<std::vector<Monitor>, Error> monitors() override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::unexpected(make_error("no display"));
    std::vector<Monitor> list;
    // Monitors are listed in GDK's order, and null entries are skipped.
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) list.push_back(describe(monitor));
    }
    return list;
  }

  std::expected<std::optional<Monitor>, Error> primary_monitor() override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::unexpected(make_error("no display"));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // When X reports no primary monitor, the first one stands in; with no monitors at all the
    // result is an empty optional, not an error.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) return std::optional<Monitor>{};
    return std::optional<Monitor>(describe(monitor));
  }

  // ---- Menus ---------------------------------------------------------------------------------

  std::expected<void, Error> create_menu_item(std::uint64_t handle, const std::string& id,
                                              const std::string& text, bool enabled) override {
    // The state below owns this item; release() disconnects its handler and drops it.
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (item == nullptr) return std::unexpected(make_error("cannot create a menu item"));
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    auto state = std::make_unique<MenuEntryState>();
    state->id = id;
    state->item = item;
    MenuEntryState* raw = state.get();
    // The handler needs both the backend and the entry, so it gets a MenuPair kept in pairs_,
    // which lives until release().
    raw->signal = g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
                       auto* pair = static_cast<MenuPair*>(data);
                       pair->first->on_menu_activated(pair->second->id);
                     }),
                     keep_pair(raw));
    menu_entries_[handle] = std::move(state);
    return {};
  }

  std::expected<void, Error> set_menu_item_text(std::uint64_t handle,
                                                const std::string& text) override {
    const auto found = menu_entries_.find(handle);
    // Separators have no label, so text calls on them fail as if the handle were unknown.
    if (found == menu_entries_.end() || found->second->separator) {
      return std::unexpected(make_error("no such menu item"));
    }
    dbusmenu_menuitem_property_set(found->second->item, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
    return {};
  }

  std::expected<std::string, Error> menu_item_text(std::uint64_t handle) override {
    const auto found = menu_entries_.find(handle);
    if (found == menu_entries_.end() || found->second->separator) {
      return std::unexpected(make_error("no such menu item"));
    }
    const char* text =
        dbusmenu_menuitem_property_get(found->second->item, DBUSMENU_MENUITEM_PROP_LABEL);
    // A missing label reads as an empty string.
    return std::string(text != nullptr ? text : "");
  }

  std::expected<void, Error> create_separator(std::uint64_t handle) override {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (item == nullptr) return std::unexpected(make_error("cannot create a separator"));
    // Separators get no id and no activation handler.
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                   "separator");
    auto state = std::make_unique<MenuEntryState>();
    state->item = item;
    state->separator = true;
    menu_entries_[handle] = std::move(state);
    return {};
  }

  std::expected<void, Error> create_menu(std::uint64_t handle,
                                         const std::vector<MenuEntryRef>& entries) override {
    // Every entry is checked before any is attached, so a failing call leaves all entries free.
    // For example, [a, unknown] fails and a stays usable.
    for (const auto& entry : entries) {
      const auto found = menu_entries_.find(entry.handle);
      if (found == menu_entries_.end()) return std::unexpected(make_error("unknown menu entry"));
      if (found->second->in_menu) {
        return std::unexpected(make_error("a menu entry belongs to one menu only"));
      }
    }
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& entry : entries) {
      MenuEntryState& state = *menu_entries_.at(entry.handle);
      dbusmenu_menuitem_child_append(root, state.item);
      state.in_menu = true;
    }
    // The root stays in menus_ until release() drops it.
    menus_[handle] = root;
    return {};
  }

  // ---- Status-bar icon --------------------------------------------------------------------------

  std::expected<void, Error> build_tray(const TrayIconAttributes& attributes) override {
    DbusmenuMenuitem* root = nullptr;
    // An unknown menu handle fails before anything is built.
    if (attributes.menu) {
      const auto found = menus_.find(attributes.menu->handle());
      if (found == menus_.end()) return std::unexpected(make_error("unknown menu"));
      root = found->second;
    }
    const Context& context = core_->context();
    // The bus-facing id is qualified by the context's identifier when there is one: identifier
    // "app" and icon id "main" give "app.main". Events keep the bare id.
    const std::string id = context.identifier.empty() ? attributes.id
                                                      : context.identifier + "." + attributes.id;
    std::string tray_id = attributes.id;
    StatusNotifierItem::Callbacks callbacks;
    // The StatusNotifierItem's Activate maps to a left click, SecondaryActivate to a middle click
    // and ContextMenu to a right click; the x and y it passes become the event position.
    callbacks.activate = [this, tray_id](int x, int y) {
      click(tray_id, x, y, MouseButton::kLeft);
    };
    callbacks.secondary_activate = [this, tray_id](int x, int y) {
      click(tray_id, x, y, MouseButton::kMiddle);
    };
    callbacks.context_menu = [this, tray_id](int x, int y) {
      click(tray_id, x, y, MouseButton::kRight);
    };
    auto state = std::make_unique<TrayState>();
    // The menu opens on a left click only when a menu is attached.
    state->item = std::make_unique<StatusNotifierItem>(
        bus_, id, context.product_name.empty() ? attributes.id : context.product_name,
        attributes.menu_on_left_click && root != nullptr, root, std::move(callbacks));
    state->icon = attributes.icon;
    state->icon_as_template = attributes.icon_as_template;
    state->item->set_icon(state->icon, state->icon_as_template);
    state->item->set_tooltip(attributes.tooltip);
    // An existing icon with the same id is replaced, and its StatusNotifierItem is destroyed with
    // it.
    trays_[attributes.id] = std::move(state);
    return {};
  }

  bool has_tray(std::string_view id) override { return find_tray(id) != nullptr; }

  std::expected<void, Error> set_tray_icon(std::string_view id,
                                           const std::optional<Image>& icon) override {
    TrayState* tray = find_tray(id);
    if (tray == nullptr) return std::unexpected(make_error("no such icon"));
    tray->icon = icon;
    tray->item->set_icon(tray->icon, tray->icon_as_template);
    return {};
  }

  std::expected<void, Error> set_tray_template(std::string_view id, bool is_template) override {
    TrayState* tray = find_tray(id);
    if (tray == nullptr) return std::unexpected(make_error("no such icon"));
    // An unchanged flag does not resend the icon.
    if (tray->icon_as_template == is_template) return {};
    tray->icon_as_template = is_template;
    tray->item->set_icon(tray->icon, tray->icon_as_template);
    return {};
  }

  std::expected<void, Error> set_tray_tooltip(std::string_view id,
                                              const std::optional<std::string>& tip) override {
    TrayState* tray = find_tray(id);
    if (tray == nullptr) return std::unexpected(make_error("no such icon"));
    tray->item->set_tooltip(tip);
    return {};
  }

  // The status-notifier protocol never says where the icon is.
  std::expected<std::optional<IconRect>, Error> tray_rect(std::string_view id) override {
    if (find_tray(id) == nullptr) return std::unexpected(make_error("no such icon"));
    // An empty optional, not an error, for an icon that exists.
    return std::optional<IconRect>{};
  }

  // ---- Page ----------------------------------------------------------------------------------

  std::expected<void, Error> deliver_event(std::string_view label, std::string_view event,
                                           const std::vector<std::uint64_t>& ids,
                                           const std::string& payload) override {
    WindowEntry* entry = find_window(label);
    if (entry == nullptr) return std::unexpected(make_error("no such window"));
    // Ids are comma-joined: {3, 7} gives "3,7". The script reads
    // window.__SHELL__&&window.__SHELL__.__dispatch([3,7],{event:"x",payload:…}), so a page
    // without the bridge object ignores it.
    std::string list;
    for (const auto id : ids) {
      if (!list.empty()) list.push_back(',');
      list.append(std::to_string(id));
    }
    const std::string script =
        "window.__SHELL__&&window.__SHELL__.__dispatch([" + list + "],{event:" + js_string(event) +
        ",payload:" + reencode(payload) + "});";
    evaluate(entry->view, script);
    return {};
  }

  std::expected<void, Error> open_url(std::string_view url) override {
    GError* error = nullptr;
    const std::string text(url);
    // GIO picks the default handler for the URI's scheme; no launch context is given.
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
      return std::unexpected(error_from(error));
    }
    return {};
  }

  std::optional<std::filesystem::path> config_home() override {
    // Only an absolute XDG_CONFIG_HOME is used: "cfg" is ignored in favour of $HOME/.config. With
    // neither variable usable, there is no config home.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".config";
    return std::nullopt;
  }

  std::vector<std::string> preferred_languages() override {
    std::vector<std::string> languages;
    // GLib derives these from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, most preferred first,
    // including shorter variants of each locale, and ends the list with "C"; the C and POSIX
    // entries are dropped.
    for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
      const std::string_view text(*name);
      if (text == "C" || text == "POSIX" || text.starts_with("C.")) continue;
      languages.emplace_back(text);
    }
    return languages;
  }

 private:
  // ---- Helpers -------------------------------------------------------------------------------

  static void add_script(WebKitUserContentManager* content, const std::string& source) {
    // Top frame only and at document start, so the scripts run before any page script and never in
    // iframes.
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  static void set_window_icon(GtkWindow* window, const Image& image) {
    // Exactly width * height * 4 bytes are required (16 x 16 needs 1024), else no icon is set. The
    // product is computed in size_t.
    if (image.rgba.size() != std::size_t{image.width} * image.height * 4) return;
    // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to the bytes, so the
    // local one can be dropped.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                  static_cast<int>(image.width),
                                                  static_cast<int>(image.height),
                                                  static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  // Window managers refuse focus requests that carry no time (focus-stealing prevention); a
  // click on the icon reaches us over D-Bus without an X event, so take the server's time.
  static void focus_now(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    // Outside an event handler this is GDK_CURRENT_TIME (0), which is why the X server time is
    // asked for.
    guint32 time = gtk_get_current_event_time();
    if (time == GDK_CURRENT_TIME && gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
      time = gdk_x11_get_server_time(gdk);
    }
    gtk_window_present_with_time(GTK_WINDOW(window), time);
    // The window is presented and then focused, each with the same timestamp.
    if (gdk != nullptr) gdk_window_focus(gdk, time);
  }

  void apply_policy(WindowEntry& entry) {
    // Any policy other than regular counts as accessory here.
    const bool accessory = policy_ != ActivationPolicy::kRegular;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(entry.window), accessory);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(entry.window), accessory);
  }

  // GDK geometry is in logical points and is multiplied by the integer scale: {1280, 0, 1280, 800}
  // at scale 2 gives {2560, 0, 2560, 1600}. The name is the model string, or empty.
  static Monitor describe(GdkMonitor* monitor) {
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
    result.name = model != nullptr ? model : "";
    result.bounds = physical(geometry);
    result.work_area = physical(workarea);
    result.scale_factor = scale;
    return result;
  }

  // The scale of the monitor holding `position`, else the window's.
  double scale_at(PhysicalPosition position, GtkWidget* window) {
    if (auto list = monitors()) {
      for (const Monitor& monitor : *list) {
        const auto& b = monitor.bounds;
        // Bounds are half-open, so x == b.x + width belongs to the next monitor. The sums are
        // taken in 64 bits so that x + width cannot overflow, and monitors with scale 0 are
        // skipped.
        if (position.x >= b.x && position.y >= b.y &&
            std::int64_t{position.x} < std::int64_t{b.x} + b.width &&
            std::int64_t{position.y} < std::int64_t{b.y} + b.height && monitor.scale_factor > 0) {
          return monitor.scale_factor;
        }
      }
    }
    // If no monitor holds the point, the window's scale is used, and 1 if that is not positive.
    const int scale = gtk_widget_get_scale_factor(window);
    return scale > 0 ? scale : 1.0;
  }

  WindowEntry* find_window(std::string_view label) {
    const auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
  }

  TrayState* find_tray(std::string_view id) {
    const auto found = trays_.find(id);
    return found == trays_.end() ? nullptr : found->second.get();
  }

  // pairs_ keeps each pair at a fixed address for its signal handler until release().
  MenuPair* keep_pair(MenuEntryState* state) {
    pairs_.push_back(std::make_unique<MenuPair>(this, state));
    return pairs_.back().get();
  }

  void on_menu_activated(const std::string& id) {
    if (released_) return;
    core_->menu_event(id);
  }

  // Only one release event is sent, with the button up; no press precedes it.
  void click(const std::string& tray_id, int x, int y, MouseButton button) {
    if (released_) return;
    TrayIconEvent event;
    event.kind = TrayIconEventKind::kClick;
    event.id = tray_id;
    event.x = x;
    event.y = y;
    // No icon rectangle on this protocol: a zero-size one at the click point, in the host's
    // screen coordinates, which are physical pixels on X11.
    event.rect = PhysicalRect{x, y, 0, 0};
    event.button = button;
    event.button_state = MouseButtonState::kUp;
    core_->tray_event(event);
  }

  // Tells the window's handler when its focus differs from what it was last told.
  void report_focus(const std::string& label) {
    WindowEntry* entry = find_window(label);
    // A window destroyed before a deferred check runs is skipped.
    if (entry == nullptr || released_) return;
    const bool active = gtk_window_is_active(GTK_WINDOW(entry->window));
    // Sends nothing when the state has not changed. Gain, loss, gain in one batch: the deferred
    // loss check finds the window active and sends nothing.
    if (active == entry->active) return;
    entry->active = active;
    WindowEvent event(WindowEventKind::kFocused, active);
    core_->window_event(entry->label, event);
  }

  // A focus loss that the next X events undo is none: without a window manager the focus follows
  // the pointer, so a window that maps under the pointer and then asks for the focus loses the
  // pointer's focus and at once gets its own. Losses are told once the queued events have run.
  void report_focus_loss_when_settled(const std::string& label) {
    // The label is copied, since the entry may be gone by then. DEFAULT_IDLE is lower than GDK's
    // event priority, so the queued X events run first.
    std::weak_ptr<GtkBackend> weak = weak_from_this();
    post_idle(
        [weak, label] {
          if (auto self = weak.lock()) self->report_focus(label);
        },
        G_PRIORITY_DEFAULT_IDLE);
  }

  void on_window_destroyed(WindowEntry* entry) {
    // The label is copied because the entry is freed when `owned` goes out of scope.
    const std::string label = entry->label;
    // The window is still alive during "destroy", so its handler can still be disconnected.
    if (entry->scale_signal != 0) g_signal_handler_disconnect(entry->window, entry->scale_signal);
    if (entry->message_signal != 0) {
      g_signal_handler_disconnect(entry->content, entry->message_signal);
      webkit_user_content_manager_unregister_script_message_handler(entry->content, kMessageHandler);
    }
    g_object_unref(entry->content);
    const auto found = windows_.find(label);
    std::unique_ptr<WindowEntry> owned;
    // Erased only when the map still holds this very entry, so a newer window under the same label
    // is left alone.
    if (found != windows_.end() && found->second.get() == entry) {
      owned = std::move(found->second);
      windows_.erase(found);
    }
    // During release() the core is not sent destroyed events; it is only told to drop the page's
    // listeners.
    if (!released_) {
      WindowEvent event(WindowEventKind::kDestroyed);
      core_->window_event(label, event);
    } else {
      core_->forget_listeners(label);
    }
  }

  // ---- Navigation and assets -----------------------------------------------------------------

  static bool is_asset_uri(std::string_view uri) {
    // The origin must be followed by "/": kAssetOrigin + "/app.js" matches, kAssetOrigin + "x"
    // does not.
    return uri.starts_with(std::string(kAssetOrigin) + "/");
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Links never open a window of their own from the popover.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string_view text = uri != nullptr ? uri : "";
      // Only asset pages and about:blank may be loaded; every other navigation, link clicks
      // included, is ignored here and not handed to open_url. Returning FALSE lets WebKit proceed
      // with its default.
      if (is_asset_uri(text) || text == "about:blank") return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Response and other decisions keep WebKit's default.
    return FALSE;
  }

  // Every path finishes the request exactly once, either through `fail` or with the asset.
  void serve_asset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view text = uri != nullptr ? uri : "";
    // The body is copied into GLib memory, which the stream frees with g_free, and is sent as
    // text/plain with the given status.
    const auto fail = [&](guint status, const char* reason) {
      const std::string body = std::string(reason) + "\n";
      GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(body.c_str()),
                                                                 static_cast<gssize>(body.size()), g_free);
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
      webkit_uri_scheme_response_set_status(response, status, reason);
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
    };
    const std::shared_ptr<const AssetProvider>& provider = core_->context().assets;
    // Wrong prefix, or no asset provider configured: 404.
    if (!is_asset_uri(text) || !provider) {
      fail(404, "Not Found");
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A path for which key_for_path yields no key, or a key the provider lacks, gives a 404.
    const auto key = assets::key_for_path(path != nullptr ? path : "");
    std::optional<std::vector<std::uint8_t>> bytes;
    if (key) bytes = provider->get(*key);
    if (!bytes) {
      fail(404, "Not Found");
      return;
    }
    const std::size_t size = bytes->size();
    // At least one byte is allocated because g_malloc(0) returns null, so an empty asset still
    // gets a real buffer.
    auto* data = static_cast<std::uint8_t*>(g_malloc(size == 0 ? 1 : size));
    std::copy(bytes->begin(), bytes->end(), data);
    GInputStream* stream =
        g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    const std::string mime = assets::mime_type_for(*key);
    // Text-like types get a UTF-8 charset: "text/html" becomes "text/html; charset=utf-8", while
    // "image/png" is unchanged.
    const bool text_type = mime.starts_with("text/") || mime == "application/json" ||
                           mime == "image/svg+xml";
    const std::string content_type = text_type ? mime + "; charset=utf-8" : mime;
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    const Context& context = core_->context();
    if (!context.csp.empty()) {
      // HTML pages get the configured policy extended with the hashes the provider reports for
      // that key; other assets get the policy as configured. Without a configured policy, no CSP
      // header is sent.
      const std::string policy = assets::is_html(*key)
                                     ? assets::policy_with_hashes(context.csp, provider->csp_hashes(*key))
                                     : context.csp;
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only the local references are dropped here.
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- Page bridge ---------------------------------------------------------------------------

  static void evaluate(WebKitWebView* view, const std::string& script) {
    // The script runs in the page's main world, and no callback is given, so results and script
    // errors are dropped.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Valid JSON written back in ASCII, so that no character of it can end the script early.
  static std::string reencode(const std::string& json_text) {
    try {
      return nlohmann::json::parse(json_text).dump(-1, ' ', true,
                                                   nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
      return "null";
    }
  }

  void reply_to(const std::string& label, std::uint64_t page, std::uint64_t call,
                std::expected<std::string, std::string> answer) {
    WindowEntry* entry = find_window(label);
    if (entry == nullptr || entry->page != page) return;  // the page that asked is gone
    // Call 5 answered with {"ok":1} gives __reply(5,true,{"ok":1}); a rejection "denied" gives
    // __reply(5,false,"denied").
    std::string script = "window.__SHELL__&&window.__SHELL__.__reply(";
    script.append(std::to_string(call));
    if (answer) {
      script.append(",true,");
      script.append(reencode(*answer));
    } else {
      script.append(",false,");
      script.append(js_string(answer.error()));
    }
    script.append(");");
    evaluate(entry->view, script);
  }

  // The label and page counter are captured when the call arrives. If the user navigates (page 2
  // becomes 3) before the answer comes back, reply_to drops the answer.
  Reply make_page_reply(const WindowEntry& entry, std::uint64_t call) {
    std::weak_ptr<GtkBackend> weak = weak_from_this();
    return detail::make_reply([weak, label = entry.label, page = entry.page,
                               call](std::expected<std::string, std::string> answer) {
      // Replies may come from any thread; the view is touched on the main thread only.
      post_idle([weak, label, page, call, answer = std::move(answer)]() mutable {
        auto self = weak.lock();
        if (!self || self->released_) return;
        self->reply_to(label, page, call, std::move(answer));
      });
    });
  }

  void on_page_message(WindowEntry& entry, WebKitJavascriptResult* result) {
    if (released_) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Values that are not strings get no reply.
    if (value == nullptr || !jsc_value_is_string(value)) return;  // not from the bridge
    GCharPtr owned(jsc_value_to_string(value));
    const std::string_view text = owned ? owned.get() : "";

    // Without a call id there is nobody to answer; with one, every fault gets an error reply.
    if (text.size() > kMaxRequestBytes) {
      // Only the first 40 characters are examined. The id must open the object exactly as {"id":N,
      // with at most 15 digits, so stoull cannot overflow. Text that starts {"id":42,"cmd"… and
      // exceeds the limit gets a rejection for call 42; any other shape is dropped silently.
      static const std::regex id_prefix(R"(^\{"id":(\d{1,15}),)");
      std::cmatch match;
      const std::string head(text.substr(0, 40));
      if (std::regex_search(head.c_str(), match, id_prefix)) {
        make_page_reply(entry, std::stoull(match[1].str())).reject("the request is too large");
      }
      return;
    }
    // Parsing with exceptions off yields a discarded value on bad input.
    nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return;
    const auto id = request.find("id");
    // The id must be a non-negative integer; otherwise there is no reply.
    if (id == request.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0) return;
    Reply reply = make_page_reply(entry, id->get<std::uint64_t>());
    const auto command = request.find("cmd");
    // From here on every fault is rejected through `reply`.
    if (command == request.end() || !command->is_string()) {
      reply.reject("the request names no command");
      return;
    }
    // Missing args become an empty object; args that are present are passed on whatever their JSON
    // type.
    nlohmann::json args = nlohmann::json::object();
    if (const auto found = request.find("args"); found != request.end()) args = std::move(*found);
    const char* uri = webkit_web_view_get_uri(entry.view);
    // This tells invoke whether the document that sent the call is currently on the asset origin.
    const bool from_asset_page = uri != nullptr && is_asset_uri(uri);
    core_->invoke(Invoke{command->get<std::string>(), entry.label, std::move(args)},
                  from_asset_page, std::move(reply));
  }

  // ---- Exit ---------------------------------------------------------------------------------

  void release() {
    // released_ is set first, so the destroy handlers that fire below take the release path and
    // the idle callbacks do nothing.
    if (released_) return;
    released_ = true;
    // The icons go first, before the menu roots they may show are dropped.
    trays_.clear();
    // The pointers are copied first because each gtk_widget_destroy runs on_window_destroyed,
    // which erases from windows_.
    std::vector<GtkWidget*> windows;
    for (auto& [label, entry] : windows_) windows.push_back(entry->window);
    for (GtkWidget* window : windows) gtk_widget_destroy(window);
    windows_.clear();
    for (auto& [handle, root] : menus_) g_object_unref(root);
    menus_.clear();
    // The activation handlers are disconnected before pairs_ is freed, so no handler keeps a
    // pointer into a freed pair.
    for (auto& [handle, state] : menu_entries_) {
      if (state->signal != 0) g_signal_handler_disconnect(state->item, state->signal);
      g_object_unref(state->item);
    }
    menu_entries_.clear();
    pairs_.clear();
    // The context goes only after all views are destroyed; the scheme handler's pointer to this
    // backend goes with it.
    context_.reset();
    if (bus_ != nullptr) {
      // Pending outgoing D-Bus messages are sent before the connection is dropped.
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
  }

  detail::Core* core_ = nullptr;
  // Non-null only while run_loop is running.
  GMainLoop* loop_ = nullptr;
  // Atomic because quit_loop and wake_main may be called from threads other than the loop's.
  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> wake_pending_{false};
  bool released_ = false;
  // Set by the start hook; until then quit_loop's idle leaves the ending of the loop to the start
  // hook.
  bool started_ = false;
  ActivationPolicy policy_ = ActivationPolicy::kRegular;
  GObjectPtr<WebKitWebContext> context_;
  GDBusConnection* bus_ = nullptr;
  // std::less<> allows lookup by string_view in find_window without building a string.
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
  // Keyed by the caller's handle; separators and items share this map.
  std::map<std::uint64_t, std::unique_ptr<MenuEntryState>> menu_entries_;
  // Menu roots built by create_menu, dropped in release().
  std::map<std::uint64_t, DbusmenuMenuitem*> menus_;
  std::map<std::string, std::unique_ptr<TrayState>, std::less<>> trays_;
  // Each pair is user data for one menu item's activation handler.
  std::vector<std::unique_ptr<MenuPair>> pairs_;
};

}  // namespace
}  // namespace gtk

// The backend must live in a shared_ptr because of weak_from_this.
std::shared_ptr<Backend> make_gtk_backend() { return std::make_shared<gtk::GtkBackend>(); }

}  // namespace vornix_shell
